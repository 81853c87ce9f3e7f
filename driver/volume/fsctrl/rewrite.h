// Rewriting a stream through the cache, which set compression and move file share: a range is dirtied without being
// changed and then flushed, so that the write path stores it anew. The request must be allowed to wait.
#pragma once

#include "core/records.h"
#include "ondisk/layout/attribute.h"
#include "platform/cache.h"
#include "platform/io.h"

// No chunk crosses a multiple of this, which bounds what one request keeps dirty.
constexpr uint32_t REWRITE_CHUNK_SIZE = VACB_MAPPING_GRANULARITY;

// The cursor is the offset from which the stream has yet to be rewritten. It is kept in the IRP's next stack location,
// as two 32-bit words, and so outlasts a retry and a move to a worker.
constexpr int64_t REWRITE_NOT_STARTED = -1;

inline int64_t NtfsRewriteCursor(const IRP* Irp) {
    return ReadUnaligned<int64_t>(&IoGetNextIrpStackLocation(Irp)->Parameters);
}
inline void NtfsSetRewriteCursor(IRP* Irp, int64_t Offset) {
    WriteUnaligned(&IoGetNextIrpStackLocation(Irp)->Parameters, Offset);
}

// Takes the file's paging resource, if the stream has one, and then the stream, both exclusive and until the request
// gives them up. Raises STATUS_VOLUME_DISMOUNTED for a stream that has been cut off.
void NtfsAcquireStreamToRewrite(IRP_CONTEXT* IrpContext, SCB* Scb);

// Loads a data stream so held, and makes its reservations count for the volume. False when the volume cannot bear them.
bool NtfsPrepareStreamToRewrite(IRP_CONTEXT* IrpContext, SCB* Scb);

// For the length of a scope, holds the paging resource and the end-of-file advance of a stream, so that its size stands
// still. It first waits for room in the cache, and the request must hold nothing then. A raise that leaves a
// transaction open leaves the advance with the request, which gives it up once the rollback is done.
class REWRITE_CHUNK : NOT_COPYABLE {
public:
    REWRITE_CHUNK(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, RESOURCE_MODE PagingMode);
    ~REWRITE_CHUNK();

    // The bytes of the chunk that begins at Offset; 0 when the stream is resident or ends before it. Raises when the
    // stream has been deleted or cut off meanwhile.
    uint32_t LengthAt(int64_t Offset) const;

    // Rewrites a range of the chunk. The stream must have a compression unit, and the request must not hold its file.
    void Rewrite(int64_t Offset, uint32_t Length) const;

private:
    IRP_CONTEXT* IrpContext;
    SCB* Scb;
};

// Gives a stream the unit of 16 clusters, or none.
void NtfsSetCompressionUnit(SCB* Scb, bool Compressed);

// Extends a nonresident stream, held exclusive, to the end of the unit that holds the byte before EndOffset. False when
// it reaches that far already.
bool NtfsAllocateWholeUnits(IRP_CONTEXT* IrpContext, FILE_OBJECT* FileObject, SCB* Scb, int64_t EndOffset);

inline uint32_t NtfsCompressionUnitSize(const VCB* Vcb) {
    return Vcb->BytesPerCluster << NTFS_CLUSTERS_PER_COMPRESSION;
}

inline bool NtfsVolumeCanCompress(const VCB* Vcb) {
    return FlagOn(Vcb->AttributeFlagsMask, ATTRIBUTE_FLAG_COMPRESSION_MASK);
}
inline bool NtfsHasCompressionFlag(const SCB* Scb) {
    return FlagOn(Scb->AttributeFlags, ATTRIBUTE_FLAG_COMPRESSION_MASK);
}
inline void NtfsSetCompressionFlag(SCB* Scb, uint16_t CompressionState) {
    Scb->AttributeFlags = (Scb->AttributeFlags & ~ATTRIBUTE_FLAG_COMPRESSION_MASK) | CompressionState;
}

inline bool NtfsCanRewriteStream(const SCB* Scb) {
    return NtfsIsDataScb(Scb) && Scb->AttributeTypeCode == $DATA && Scb->Header.PagingIoResource != nullptr &&
           !FlagOn(Scb->Fcb->FcbState, FCB_STATE_PAGING_FILE);
}
