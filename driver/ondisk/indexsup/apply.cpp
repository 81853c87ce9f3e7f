// The byte-level changes of index nodes. A root is exactly as large as its entries; a buffer has a fixed size.
#include "ondisk/indexsup/apply.h"

#include "ondisk/attrsup/apply.h"

namespace {

void InsertEntry(INDEX_HEADER* Header, const INDEX_ENTRY* Entry, INDEX_ENTRY* InsertPoint) {
    RtlMoveMemory(Add2Ptr(InsertPoint, Entry->Length), InsertPoint,
                  Header->BytesInUse - PtrOffset(Header, InsertPoint));
    RtlCopyMemory(InsertPoint, Entry, Entry->Length);
    Header->BytesInUse += Entry->Length;
}

void DeleteEntry(INDEX_HEADER* Header, INDEX_ENTRY* Entry) {
    Header->BytesInUse -= Entry->Length;
    RtlMoveMemory(Entry, NtfsNextIndexEntry(Entry), Header->BytesInUse - PtrOffset(Header, Entry));
}

INDEX_HEADER* HeaderOf(ATTRIBUTE_RECORD_HEADER* RootAttribute) {
    return &NtfsAttributeValue<INDEX_ROOT>(RootAttribute)->IndexHeader;
}

void ResizeRoot(FILE_RECORD_HEADER* FileRecord, ATTRIBUTE_RECORD_HEADER* RootAttribute, int32_t Change) {
    NtfsApplyAttributeResize(FileRecord, RootAttribute, RootAttribute->RecordLength + Change);
    RootAttribute->Form.Resident.ValueLength += Change;
    HeaderOf(RootAttribute)->BytesAllocated += Change;
}

}  // namespace

void NtfsApplyRootEntryInsert(IRP_CONTEXT*, const INDEX_ENTRY* Entry, FILE_RECORD_HEADER* FileRecord,
                              ATTRIBUTE_RECORD_HEADER* RootAttribute, INDEX_ENTRY* InsertPoint) {
    ResizeRoot(FileRecord, RootAttribute, Entry->Length);
    InsertEntry(HeaderOf(RootAttribute), Entry, InsertPoint);
}

void NtfsApplyRootEntryDelete(IRP_CONTEXT*, INDEX_ENTRY* Entry, FILE_RECORD_HEADER* FileRecord,
                              ATTRIBUTE_RECORD_HEADER* RootAttribute) {
    const int32_t Length = Entry->Length;
    DeleteEntry(HeaderOf(RootAttribute), Entry);
    ResizeRoot(FileRecord, RootAttribute, -Length);
}

void NtfsApplyBufferEntryInsert(const INDEX_ENTRY* Entry, INDEX_BUFFER* IndexBuffer, INDEX_ENTRY* InsertPoint) {
    InsertEntry(&IndexBuffer->IndexHeader, Entry, InsertPoint);
}

void NtfsApplyBufferEntryDelete(INDEX_ENTRY* Entry, INDEX_BUFFER* IndexBuffer) {
    DeleteEntry(&IndexBuffer->IndexHeader, Entry);
}

void NtfsApplyIndexBufferTail(INDEX_HEADER* Header, INDEX_ENTRY* Position, const void* Data, uint32_t Length) {
    RtlMoveMemory(Position, Data, Length);
    Header->BytesInUse = PtrOffset(Header, Position) + Length;
}

void NtfsApplyIndexEntryBlock(INDEX_ENTRY* Entry, int64_t BlockNumber) {
    WriteUnaligned(Add2Ptr(Entry, Entry->Length - INDEX_CHILD_POINTER_SIZE), BlockNumber);
}

void NtfsApplyFileNameInfo(INDEX_ENTRY* Entry, const DUPLICATED_INFORMATION* Info) {
    RtlCopyMemory(Add2Ptr(NtfsIndexEntryFileName(Entry), offsetof(FILE_NAME, Info)), Info, sizeof(*Info));
}

void NtfsApplyIndexEntries(INDEX_HEADER* Header, const void* Data, uint32_t Length) {
    RtlMoveMemory(NtfsFirstIndexEntry(Header), Data, Length);
}
