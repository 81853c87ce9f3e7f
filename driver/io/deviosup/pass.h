// What a non-cached transfer keeps from one pass to the next. A pass is as much of the transfer as is sent at once.
#pragma once

#include "core/records.h"
#include "io/deviosup/buffers.h"
#include "io/deviosup/context.h"

// A pass starts nothing new once it has this many runs, but it does finish the unit or structure that it is in.
constexpr uint32_t MAX_PARALLEL_RUNS = 8;

constexpr uint32_t MIN_COMPRESSION_UNIT = 0x400;  // two of the smallest clusters
constexpr uint32_t MAX_UNITS_PER_PASS = LARGE_BUFFER_SIZE / MIN_COMPRESSION_UNIT;

// Lives on the stack of NtfsTransferNonCached, whether or not the stream is compressed.
struct COMPRESSION_CONTEXT : NOT_COPYABLE {
    // The size of the units by which the transfer goes, or 0 if it moves the stream's bytes as they are stored.
    uint32_t CompressionUnit = 0;

    // The caller's buffer, and where the pass starts in it.
    void* SystemBuffer = nullptr;
    uint32_t SystemBufferOffset = 0;

    IO_RUN* IoRuns = FirstRuns;
    uint32_t NumberRuns = 0;
    uint32_t AllocatedRuns = MAX_PARALLEL_RUNS;

    // While there is a compression buffer, the IRP describes it in place of the caller's.
    void* CompressionBuffer = nullptr;
    uint32_t CompressionBufferLength = 0;
    MDL* SavedMdl = nullptr;
    void* SavedUserBuffer = nullptr;

    void* WorkSpace = nullptr;
    bool ScbAcquired = false;

    // For a read: how much of each unit of the pass is stored. They lie packed in the compression buffer.
    uint32_t StoredBytes[MAX_UNITS_PER_PASS];

    IO_RUN FirstRuns[MAX_PARALLEL_RUNS];
};

// A stretch of a stream that is either one hole or lies on contiguous clusters.
struct STREAM_EXTENT {
    bool Allocated;
    int64_t Lbo;
    uint32_t ByteCount;
};

// The extent that starts at Vbo, cut to MaxBytes. An empty one is raised as corruption.
STREAM_EXTENT NtfsLookupExtent(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t Vbo, uint32_t MaxBytes);

// Adds a run to the pass. A full array is replaced by one from pool, with room to finish a unit of UnitClusters.
void NtfsAppendRun(COMPRESSION_CONTEXT* Context, const IO_RUN& Run, uint32_t UnitClusters);
