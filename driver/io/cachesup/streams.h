// Internal stream file objects, and the map and pin routines through which all metadata is reached.
//
// Every routine here gives the same two guarantees: a range beyond the stream's allocation raises
// STATUS_FILE_CORRUPT_ERROR naming the file, and a call that would block a request that may not wait
// raises STATUS_CANT_WAIT.
#pragma once

#include "core/forward.h"
#include "platform/base.h"
#include "platform/cache.h"

// Gives up a map or a pin, if there is one, and forgets it.
inline void NtfsUnpinBcb(BCB** Bcb) {
    if (*Bcb == nullptr) return;
    CcUnpinData(*Bcb);
    *Bcb = nullptr;
}

// Holds a map or a pin until the end of the scope. `&Pin` is the `BCB**` that the routines below fill
// in, and `Pin` itself converts to the `BCB*`.
class PINNED {
public:
    PINNED() = default;
    explicit PINNED(BCB* Held) : Bcb(Held) {}
    PINNED(const PINNED&) = delete;
    PINNED& operator=(const PINNED&) = delete;
    ~PINNED() { Unpin(); }

    BCB** operator&() { return &Bcb; }
    operator BCB*() const { return Bcb; }

    void Unpin() { NtfsUnpinBcb(&Bcb); }

    // Hands the pin to the caller, who must then unpin it.
    [[nodiscard]] BCB* Detach() {
        BCB* const Held = Bcb;
        Bcb = nullptr;
        return Held;
    }

private:
    BCB* Bcb = nullptr;
};

// Prepares the mutex that serialises the creation and deletion of stream file objects. Start-up only.
void NtfsInitializeInternalStreams();

// Makes sure that the stream has the file object, with a cache map, of its normal or its compressed view.
// With UpdateScb a stream whose header is not loaded yet is loaded from its attribute. A failure raises
// and leaves the stream without the file object.
void NtfsCreateInternalStream(IRP_CONTEXT* IrpContext, SCB* Scb, bool UpdateScb, bool CompressedStream = false);

// Releases both stream file objects; Truncate discards their cached pages. Returns false if there was none,
// or if another thread holds the paging resource. The close of a file object may run inside this call.
bool NtfsDeleteInternalStreams(SCB* Scb, bool Truncate);

// The four routines below need the stream file object of the normal view, and a Length that is not zero.

// Maps a range for reading. Always waits, whatever the request allows.
bool NtfsMapStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb,
                       void** Buffer);

// Turns the map in *Bcb into a pin, so that the range may be changed. Its address stays the same.
void NtfsPinMappedStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb);

// Reads a range and pins it.
bool NtfsPinStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb,
                       void** Buffer);

// Pins a range that the caller will overwrite, without reading it; Zero clears it.
void NtfsPreparePinWriteStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, bool Zero,
                                   BCB** Bcb, void** Buffer);

// The same for a typed pointer, which spares each caller a cast.
template <typename T>
bool NtfsMapStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb, T** Buffer) {
    void* Address = nullptr;
    NtfsMapStreamData(IrpContext, Scb, FileOffset, Length, Bcb, &Address);
    *Buffer = static_cast<T*>(Address);
    return true;
}

template <typename T>
bool NtfsPinStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, BCB** Bcb, T** Buffer) {
    void* Address = nullptr;
    NtfsPinStreamData(IrpContext, Scb, FileOffset, Length, Bcb, &Address);
    *Buffer = static_cast<T*>(Address);
    return true;
}

template <typename T>
void NtfsPreparePinWriteStreamData(IRP_CONTEXT* IrpContext, SCB* Scb, int64_t FileOffset, uint32_t Length, bool Zero,
                                   BCB** Bcb, T** Buffer) {
    void* Address = nullptr;
    NtfsPreparePinWriteStreamData(IrpContext, Scb, FileOffset, Length, Zero, Bcb, &Address);
    *Buffer = static_cast<T*>(Address);
}

// Serves IRP_MN_COMPLETE: gives an MDL chain back to the cache, then completes the request.
NTSTATUS NtfsCompleteMdlRequest(IRP_CONTEXT* IrpContext, IRP* Irp);

// Makes a range read as zeros, from the first sector boundary at or after StartingOffset. Whole units of
// a compressed stream are deallocated. Returns false if the caller must come again for the rest: either
// the cache would have had to wait, or one long step was made, which raised the valid data length and
// committed the request. Zeros that go out through a write-through FileObject take with them what a mapping
// has put in their pages; for a compressed stream, the valid data length then covers the first piece, to no
// more than MappedEnd, before the rest of the range is touched.
bool NtfsZeroStreamRange(IRP_CONTEXT* IrpContext, SCB* Scb, FILE_OBJECT* FileObject, int64_t StartingOffset,
                         int64_t ByteCount, int64_t MappedEnd);
