// The name of a create. FullName is always the path as the walk sees it, with at most one stream suffix, at its end.
#include "requests/create/names.h"

#include "core/switches.h"
#include "ondisk/attrsup/definitions.h"
#include "ondisk/namesup.h"

namespace {

// Turns the caller's name into the path that the walk follows and picks the attribute to open.
// NtfsTrimCreateName strips the outer backslashes, NtfsBuildCreateName joins what is left to the
// start path, and NtfsParseCreateName takes the stream syntax apart in place. GivenPath, AttrName
// and AttrCodeName point into the buffer of FullName, so an edit through one of them changes the
// full name too. ExactCaseName keeps the caller's spelling at the same offsets as GivenPath.
// NtfsCheckValidAttributeAccess needs the parse to be done, since it judges the stream and type
// names found there.
bool IsNamed(const VCB* Vcb, const UNICODE_STRING& Name, const UNICODE_STRING& Expected) {
    return FsRtlAreNamesEqual(Name, Expected, true, Vcb->UpcaseTable);
}

UNICODE_STRING PartOf(const NTFS_NAME_DESCRIPTOR& Component, uint32_t Field, const UNICODE_STRING& Part) {
    return FlagOn(Component.FieldsPresent, Field) ? Part : UNICODE_STRING{};
}

UNICODE_STRING Between(const char16_t* Begin, const char16_t* End) { return CountedString({Begin, End}); }
char16_t* EndOf(const UNICODE_STRING& Name) { return Name.Buffer + Name.Characters(); }

// Start is taken to have no closing backslash unless it is the root, so "\a" and "b" give "\a\b"
// while "\" and "b" give "\b". A given name that begins with a colon is a stream of the start
// itself and gets no separator: "\a" and ":s" give "\a:s".
NTSTATUS JoinNames(CREATE_REQUEST& Create, std::u16string_view Start, std::u16string_view Given) {
    const bool Separator = !Start.empty() && Start != u"\\" && !Given.empty() && Given.front() != u':';
    const size_t Bytes = (Start.size() + (Separator ? 1 : 0) + Given.size()) * sizeof(char16_t);
    if (Bytes > UNICODE_STRING_MAX_BYTES) return STATUS_OBJECT_NAME_INVALID;
    if (Bytes == 0) return STATUS_SUCCESS;

    char16_t* const Buffer = FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Bytes, CREATE_NAME_TAG);
    char16_t* Next = Buffer + Start.copy(Buffer, Start.size());
    if (Separator) *Next++ = u'\\';
    Create.GivenPath = Between(Next, Next + Given.copy(Next, Given.size()));
    Create.FullName = Between(Buffer, EndOf(Create.GivenPath));
    Create.FullPathNameLength = Create.FullName.Length;
    return STATUS_SUCCESS;
}

NTSTATUS ApplyStreamSyntax(CREATE_REQUEST& Create) {
    if (!NtfsParseCreateName(Create) || Create.AttrName.Characters() > NTFS_MAX_ATTRIBUTE_NAME_LENGTH)
        return STATUS_OBJECT_NAME_INVALID;

    const UNICODE_STRING& Path = Create.GivenPath;
    // The two lengths start out equal, and the parse shortens Length when it cuts a suffix out of
    // the middle. While they agree, the caller's own text still matches GivenPath by position and
    // needs just the same end. Otherwise the offsets have shifted and GivenPath is copied, which
    // must happen before NtfsBuildCreateName upcases it.
    if (Create.FullName.Length == Create.FullName.MaximumLength) {
        Create.ExactCaseName.Length = Path.Length;
    } else {
        Create.ExactCaseBuffer.Reset(FsRtlAllocatePoolWithTag<char16_t>(PagedPool, Path.Length, CREATE_NAME_TAG));
        RtlCopyMemory(Create.ExactCaseBuffer.Get(), Path.Buffer, Path.Length);
        Create.ExactCaseName = {Path.Length, Path.Length, Create.ExactCaseBuffer.Get()};
    }
    return STATUS_SUCCESS;
}

NTSTATUS ResolveTypeName(CREATE_REQUEST& Create, ATTRIBUTE_TYPE_CODE* TypeCode) {
    *TypeCode = $UNUSED;
    // $UNUSED with success means that no type was given; from the lookup below it means an unknown
    // type.
    if (Create.AttrCodeName.Length == 0) return STATUS_SUCCESS;

    *TypeCode = NtfsLookupAttributeTypeByName(Create.Vcb, Create.AttrCodeName);
    if (*TypeCode == $UNUSED) return STATUS_INVALID_PARAMETER;
    // The index of names may be given with its name or without. Clearing the name makes both forms
    // look alike to NtfsCheckValidAttributeAccess.
    if (*TypeCode == $INDEX_ALLOCATION && Create.AttrName.Length != 0) {
        if (!IsNamed(Create.Vcb, Create.AttrName, NtfsFileNameIndex)) return STATUS_INVALID_PARAMETER;
        Create.AttrName = {};
    }
    return STATUS_SUCCESS;
}

bool MayOpenAsStream(ATTRIBUTE_TYPE_CODE TypeCode) {
    // An index has none of the state that reads, locks and oplocks count on, whatever the switch says.
    if (TypeCode == $INDEX_ALLOCATION) return false;
    return TypeCode == $DATA || TypeCode >= $FIRST_USER_DEFINED_ATTRIBUTE || !NtfsProtectSystemAttributes;
}

}  // namespace

// Given points into OriginalName, whose characters stay as they were, so it can serve as the
// exact-case name later.
NTSTATUS NtfsTrimCreateName(CREATE_REQUEST& Create, UNICODE_STRING* Given) {
    const bool Relative = Create.FileObject->RelatedFileObject != nullptr;
    std::u16string_view Name = Create.OriginalName.View();

    // One extra leading backslash is forgiven: two become one, but three leave two, which the next
    // line refuses.
    if (Name.starts_with(u"\\\\")) Name.remove_prefix(1);
    if (Name.starts_with(u"\\\\")) return STATUS_OBJECT_NAME_INVALID;
    if (Relative && Name.starts_with(u'\\')) return STATUS_INVALID_PARAMETER;

    // The length test spares a lone "\", which is the root and not a name with a trailing
    // backslash.
    if (Name.size() > 1 && Name.ends_with(u'\\')) {
        Create.TrailingBackslash = true;
        Name.remove_suffix(1);
        if (Name.ends_with(u'\\')) return STATUS_OBJECT_NAME_INVALID;
    }
    if (!Relative && !Name.empty()) {
        if (!Name.starts_with(u'\\')) return STATUS_INVALID_PARAMETER;
        Name.remove_prefix(1);
    }
    *Given = CountedString(Name);
    return STATUS_SUCCESS;
}

NTSTATUS NtfsBuildCreateName(CREATE_REQUEST& Create, const CCB* RelatedCcb, const UNICODE_STRING& Given) {
    NTSTATUS Status = JoinNames(Create, RelatedCcb != nullptr ? RelatedCcb->FullFileName.View() : u"\\", Given.View());
    // Set before ApplyStreamSyntax, which shortens or replaces it.
    Create.ExactCaseName = Given;
    if (NT_SUCCESS(Status) && Given.View().find(u':') != std::u16string_view::npos) Status = ApplyStreamSyntax(Create);
    if (!NT_SUCCESS(Status)) return Status;

    // The walk steps over a doubled separator, but no watcher would know its directory by such a path.
    if (Create.GivenPath.View().find(u"\\\\") != std::u16string_view::npos) Create.DosOnlyComponent = true;

    // The stream name keeps its case, since a new stream is stored under it.
    if (Create.IgnoreCase) {
        const VCB* const Vcb = Create.Vcb;
        NtfsUpcaseName(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Create.GivenPath);
        NtfsUpcaseName(Vcb->UpcaseTable, Vcb->UpcaseTableSize, Create.AttrCodeName);
    }
    Create.FileObject->FileName = Create.FullName;
    return STATUS_SUCCESS;
}

// Each pass finds the next component with a stream suffix. One in the middle is cut out; the last
// stays in FullName, beyond FullPathNameLength. With "\a::$INDEX_ALLOCATION\b:s" as the full name,
// FullName becomes "\a\b:s", GivenPath "a\b", AttrName "s" and FullPathNameLength 8 bytes.
bool NtfsParseCreateName(CREATE_REQUEST& Create) {
    UNICODE_STRING Rest = Create.GivenPath;
    if (Rest.View().ends_with(u':')) return false;

    char16_t* PathEnd;
    while (true) {
        UNICODE_STRING PlainPart, Following;
        NTFS_NAME_DESCRIPTOR Component;
        const NTFS_PARSE_RESULT Result = NtfsParseName(Rest, false, &PlainPart, &Component, &Following);
        if (Result == ParsePathEnd) {
            PathEnd = EndOf(Rest);
            break;
        }

        // A suffix without a file name is accepted when it is the whole of GivenPath, as in ":s".
        // NameEnd is then the start of GivenPath, which ends up empty.
        const bool StreamOfStart =
            Result == ParseStreamOnly && Following.Length == 0 && Create.GivenPath.Buffer[0] == u':';
        if (Result != ParseStreamSuffix && !StreamOfStart) return false;

        char16_t* const NameEnd = StreamOfStart ? Rest.Buffer : EndOf(Component.FileName);
        const UNICODE_STRING Stream = PartOf(Component, ATTRIBUTE_NAME_PRESENT_FLAG, Component.AttributeName);
        const UNICODE_STRING Type = PartOf(Component, ATTRIBUTE_TYPE_PRESENT_FLAG, Component.AttributeType);
        if (Following.Length == 0) {
            Create.AttrName = Stream;
            Create.AttrCodeName = Type;
            PathEnd = NameEnd;
            break;
        }

        // A path can lead on only through a directory's index of names.
        if ((Stream.Length != 0 && !IsNamed(Create.Vcb, Stream, NtfsFileNameIndex)) ||
            (Type.Length != 0 && !IsNamed(Create.Vcb, Type, NtfsIndexAllocationName))) {
            return false;
        }
        *NameEnd = u'\\';
        // Source and target can overlap, since the text moves down within one buffer.
        RtlMoveMemory(NameEnd + 1, Following.Buffer, Following.Length);
        Rest = {Following.Length, Following.Length, NameEnd + 1};
    }

    // Rest ends with the last suffix, PathEnd before it.
    Create.FullName.Length = Between(Create.FullName.Buffer, EndOf(Rest)).Length;
    Create.FullPathNameLength = Between(Create.FullName.Buffer, PathEnd).Length;
    Create.GivenPath = Between(Create.GivenPath.Buffer, PathEnd);
    return true;
}

// Part must lie within GivenPath, because its distance from the start of GivenPath finds the same
// characters in ExactCaseName.
void NtfsRestoreExactCase(CREATE_REQUEST& Create, const UNICODE_STRING& Part) {
    RtlCopyMemory(Part.Buffer, Create.ExactCaseName.Buffer + (Part.Buffer - Create.GivenPath.Buffer), Part.Length);
}

// "\a\b" gives 6, the byte offset of "b"; a path without a backslash gives 0.
uint16_t NtfsLastComponentOffset(std::u16string_view Path) {
    const size_t Separator = Path.rfind(u'\\');
    if (Separator == std::u16string_view::npos || Path.size() == 1) return 0;
    return static_cast<uint16_t>((Separator + 1) * sizeof(char16_t));
}

NTSTATUS NtfsCheckValidAttributeAccess(CREATE_REQUEST& Create, const DUPLICATED_INFORMATION* Info) {
    ATTRIBUTE_TYPE_CODE TypeCode;
    if (const NTSTATUS Status = ResolveTypeName(Create, &TypeCode); !NT_SUCCESS(Status)) return Status;

    const bool Named = Create.AttrName.Length != 0;
    const bool IsDirectory = Info != nullptr && FlagOn(Info->FileAttributes, DUP_ATTRIBUTE_DIRECTORY);
    bool Indexed = Create.HasOption(FILE_DIRECTORY_FILE);
    // With neither option and no stream name, the given type decides, or else what the file is. An
    // unknown file without a type counts as a plain file.
    if (!Create.HasOption(FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE) && !Named)
        Indexed = TypeCode == $UNUSED ? IsDirectory : TypeCode == $INDEX_ALLOCATION;
    if (TypeCode == $UNUSED) TypeCode = Indexed && !Named ? $INDEX_ALLOCATION : $DATA;

    const bool WholeFile = Indexed || (TypeCode == $DATA && !Named);
    if (Indexed) {
        // A directory option together with a stream name ends here, since the type above became
        // $DATA.
        if (TypeCode != $INDEX_ALLOCATION || Named) return STATUS_NOT_A_DIRECTORY;
        if (Info != nullptr && !IsDirectory)
            return Create.Disposition == FILE_CREATE ? STATUS_OBJECT_NAME_COLLISION : STATUS_NOT_A_DIRECTORY;
    } else {
        // The unnamed data stream is refused on a directory; a named one passes.
        if (WholeFile && IsDirectory) return STATUS_FILE_IS_A_DIRECTORY;
        if (!MayOpenAsStream(TypeCode)) return STATUS_ACCESS_DENIED;
        if (Create.TrailingBackslash) return STATUS_OBJECT_NAME_INVALID;
    }

    Create.AttrTypeCode = TypeCode;
    Create.IndexedAttribute = Indexed;
    if (WholeFile) SetFlag(Create.CcbFlags, CCB_FLAG_WHOLE_FILE_OPEN);
    return STATUS_SUCCESS;
}
