// Paths, short names and stream lists for callers. Nothing is written beyond the room that the caller gave, and a
// length in an answer counts only the bytes that are there.
#include "requests/fileinfo/names.h"

#include <initializer_list>

#include "core/ntfsdata/exception.h"
#include "core/strucsup/fullname.h"
#include "ondisk/attrsup/definitions.h"

namespace {

constexpr uint32_t NAME_OFFSET = offsetof(FILE_NAME_INFORMATION, FileName);
constexpr uint32_t SMALLEST_NAME_ANSWER = NAME_OFFSET + sizeof(char16_t);
constexpr uint32_t STREAM_NAME_OFFSET = offsetof(FILE_STREAM_INFORMATION, StreamName);
constexpr UNICODE_STRING Colon = CountedString(u":");

using NAME_PARTS = std::initializer_list<UNICODE_STRING>;

uint32_t LengthOf(NAME_PARTS Parts) {
    uint32_t Length = 0;
    for (const UNICODE_STRING& Part : Parts) Length += Part.Length;
    return Length;
}

// Returns the bytes that fitted.
uint32_t CopyParts(NAME_PARTS Parts, void* Buffer, uint32_t Room) {
    uint32_t Copied = 0;
    for (const UNICODE_STRING& Part : Parts) {
        const uint32_t Bytes = Min(Part.Length, Room - Copied);
        RtlCopyMemory(Add2Ptr(Buffer, Copied), Part.Buffer, Bytes);
        Copied += Bytes;
    }
    return Copied;
}

NTSTATUS AnswerWithName(NAME_PARTS Parts, FILE_NAME_INFORMATION* Buffer, uint32_t* Length) {
    RtlZeroMemory(Buffer, SMALLEST_NAME_ANSWER);
    Buffer->FileNameLength = CopyParts(Parts, Add2Ptr(Buffer, NAME_OFFSET), *Length - NAME_OFFSET);
    *Length -= NAME_OFFSET + Buffer->FileNameLength;
    return Buffer->FileNameLength == LengthOf(Parts) ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

void FillStreamSizes(const ATTRIBUTE_RECORD_HEADER* Attribute, FILE_STREAM_INFORMATION* Entry) {
    if (NtfsIsAttributeResident(Attribute)) {
        Entry->StreamSize = Attribute->Form.Resident.ValueLength;
        Entry->StreamAllocationSize = QuadAlign(Entry->StreamSize);
    } else {
        Entry->StreamSize = Attribute->Form.Nonresident.FileSize;
        Entry->StreamAllocationSize = Attribute->Form.Nonresident.AllocatedLength;
    }
}

}  // namespace

void NtfsRequireRoom(IRP_CONTEXT* IrpContext, uint32_t* Length, uint32_t Needed) {
    if (*Length >= Needed) return;
    *Length = 0;
    NtfsRaiseStatus(IrpContext, STATUS_BUFFER_OVERFLOW);
}

NTSTATUS NtfsQueryNameInfo(IRP_CONTEXT* IrpContext, SCB* Scb, const CCB* Ccb, FILE_NAME_INFORMATION* Buffer,
                           uint32_t* Length) {
    PAGED_CODE();
    UNICODE_STRING Path{};
    POOL_BLOCK<char16_t> BuiltPath;
    if (Ccb != nullptr) {
        Path = Ccb->FullFileName;
    } else if (NtfsFileNumber(Scb->Fcb) <= UPCASE_TABLE_NUMBER) {
        Path = NtfsSystemFileName(NtfsFileNumber(Scb->Fcb));
    } else {
        NtfsBuildPathToRoot(IrpContext, Scb, &Path);
        BuiltPath.Reset(Path.Buffer);
    }

    if (Scb->AttributeTypeCode == $DATA && Scb->AttributeName.Length != 0)
        return AnswerWithName({Path, Colon, Scb->AttributeName}, Buffer, Length);
    return AnswerWithName({Path}, Buffer, Length);
}

NTSTATUS NtfsQueryAlternateNameInfo(IRP_CONTEXT* IrpContext, const LCB* Lcb, FILE_NAME_INFORMATION* Buffer,
                                    uint32_t* Length) {
    PAGED_CODE();
    if (Lcb == nullptr || !FlagOn(Lcb->FileName->Flags, FILE_NAME_NTFS | FILE_NAME_DOS))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NtfsRequireRoom(IrpContext, Length, SMALLEST_NAME_ANSWER);
    if (FlagOn(Lcb->FileName->Flags, FILE_NAME_DOS))
        return AnswerWithName({Lcb->ExactCaseLink.LinkName}, Buffer, Length);

    ATTRIBUTE_CURSOR Context;
    const FILE_NAME* const ShortName = NtfsFindShortFileName(IrpContext, Lcb->Fcb, &Context);
    if (ShortName == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return AnswerWithName({NtfsFileNameString(ShortName)}, Buffer, Length);
}

NTSTATUS NtfsQueryStreamInfo(IRP_CONTEXT* IrpContext, FCB* Fcb, FILE_STREAM_INFORMATION* Buffer, uint32_t* Length) {
    PAGED_CODE();
    const uint32_t Room = *Length;
    RtlZeroMemory(Buffer, Room);
    const UNICODE_STRING TypeName = CountedString(NtfsGetAttributeDefinition(Fcb->Vcb, $DATA)->Name);

    FILE_STREAM_INFORMATION* Previous = nullptr;
    ATTRIBUTE_CURSOR Context;
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $DATA, &Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $DATA, &Context)) {
        const ATTRIBUTE_RECORD_HEADER* const Attribute = NtfsFoundAttribute(&Context);
        if (NtfsAttributeLowestVcn(Attribute) != 0) continue;

        const NAME_PARTS Name = {Colon, NtfsAttributeName(Attribute), Colon, TypeName};
        const uint32_t Offset = QuadAlign(Room - *Length);
        const uint32_t End = Offset + STREAM_NAME_OFFSET + LengthOf(Name);
        if (End > Room) return STATUS_BUFFER_OVERFLOW;

        auto* const Entry = Add2Ptr<FILE_STREAM_INFORMATION>(Buffer, Offset);
        FillStreamSizes(Attribute, Entry);
        Entry->StreamNameLength = CopyParts(Name, Add2Ptr(Entry, STREAM_NAME_OFFSET), LengthOf(Name));
        if (Previous != nullptr) Previous->NextEntryOffset = PtrOffset(Previous, Entry);
        Previous = Entry;
        *Length = Room - End;
    }
    return STATUS_SUCCESS;
}

const FILE_NAME* NtfsFindShortFileName(IRP_CONTEXT* IrpContext, FCB* Fcb, ATTRIBUTE_CONTEXT* Context) {
    PAGED_CODE();
    for (bool Found = NtfsFindAttributeByType(IrpContext, Fcb, $FILE_NAME, Context); Found;
         Found = NtfsFindNextAttributeByType(IrpContext, Fcb, $FILE_NAME, Context)) {
        const FILE_NAME* const Name = NtfsFoundFileName(IrpContext, Fcb, Context);
        if (FlagOn(Name->Flags, FILE_NAME_DOS)) return Name;
    }
    return nullptr;
}
