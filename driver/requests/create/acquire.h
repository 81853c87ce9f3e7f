// How a create moves from a directory to a file in it, and gives up what it has reached.
//
// Everyone else takes a file before its directory. A create goes the other way, so it only ever tries for the file;
// to wait for it, it lets the directory go, and looks the name up again afterwards.
#pragma once

#include "requests/create/request.h"

// A component of the path, and what its directory says of it. Nothing of the index stays pinned.
struct PATH_COMPONENT : NOT_COPYABLE {
    ~PATH_COMPONENT() { ExFreePool(Key); }

    UNICODE_STRING Name{};     // in FullName
    FILE_NAME* Key = nullptr;  // has Name's length after a lookup
    uint32_t KeySize = 0;

    FILE_REFERENCE FileReference{};
    DUPLICATED_INFORMATION Info{};
    uint8_t NameFlags = 0;
    INDEX_POSITION_HINT QuickIndex{};
};

// Makes the current file, whose index is given, the directory being searched, and releases the one before it.
void NtfsEnterDirectory(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, SCB* IndexScb);

// Stops counting on that directory, which stays held.
void NtfsForgetDirectory(CREATE_REQUEST& Create);

// Looks the name up in that directory. One that is found is rewritten in its stored case.
bool NtfsLookupComponent(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component, bool IgnoreCase);

// Finds or makes the file's FCB, acquires it and makes it the current file, without a link. True if that meant waiting.
bool NtfsAcquireFileForCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, FILE_REFERENCE FileReference,
                              bool IsPagingFile, bool IsDirectory);

// The same for a component that was found. False if its file was deleted meanwhile; any other change to the name
// restarts the create.
bool NtfsAcquireComponent(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create, PATH_COMPONENT& Component,
                          bool IsPagingFile);

// Makes sure of the current file's paging resource, which it may have gained only since it was acquired. It is too
// late to wait for it, so this may restart the create.
void NtfsHoldPagingResource(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);

// Whether the current file, or the link to it, is on its way out.
bool NtfsIsDeletePending(const CREATE_REQUEST& Create);

// Gives a directory its normalized name, if it has none and its link's parent has one.
void NtfsInheritNormalizedName(IRP_CONTEXT* IrpContext, SCB* IndexScb, LCB* Lcb);

// Removes the records that the create has reached and that nothing else uses.
void NtfsTeardownCreate(IRP_CONTEXT* IrpContext, CREATE_REQUEST& Create);
