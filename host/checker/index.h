// A directory's B-tree. A walk that returns has seen a sound tree: every buffer once, all leaves at one depth, the
// keys in strictly rising order, and the bitmap marking exactly the buffers that were met.
#pragma once

#include "values.h"

namespace orvane::checker {

// Stands for the root node where a buffer's number is expected.
constexpr int64_t IndexRootNode = -1;

struct IndexEntry {
    Reference File;
    FileName Key;
    int64_t Buffer;   // counted in buffers, as the bitmap does
    uint32_t Offset;  // within the buffer, or within the value of $INDEX_ROOT
};

struct IndexShape {
    uint32_t BufferSize;
    int Depth;                     // 1 when the root holds all the entries
    std::vector<int64_t> Buffers;  // those in use, each before its children
};

// Visits the entries in order. Throws Damage, possibly after some visits.
IndexShape WalkIndex(const Store& Volume, const StoredFile& Directory, const std::function<void(IndexEntry&&)>& Visit);

}  // namespace orvane::checker
