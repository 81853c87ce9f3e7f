// The in-memory side of the open attribute table: each entry's stream and name.
//
// An entry can outlive its SCB, because the log may still name it, so it keeps a copy of the name for itself.
// Everything here but NtfsDetachOpenAttribute needs the table's resource.
#pragma once

#include "core/forward.h"
#include "logging/tables.h"

// The stream of an entry in use, or null when it has none (any more).
SCB* NtfsOpenAttributeScb(const VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry);

// For an SCB that is being deleted: its entry, if any, forgets it. Takes the table's resource. The SCB's name buffer
// stays the caller's to free.
void NtfsDetachOpenAttribute(SCB* Scb);

// Empty for an unnamed attribute.
UNICODE_STRING NtfsOpenAttributeName(const VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry);

// Gives the entry a copy of the name and no stream. Raises when pool runs out.
void NtfsNameOpenAttribute(VCB* Vcb, OPEN_ATTRIBUTE_ENTRY* Entry, const void* Name, uint16_t NameLength);

// Ties a named entry and a stream to each other.
void NtfsBindOpenAttribute(VCB* Vcb, const OPEN_ATTRIBUTE_ENTRY* Entry, SCB* Scb);

// Frees the entry and its name. Its stream will get a new entry when it is next logged.
void NtfsFreeOpenAttribute(VCB* Vcb, OPEN_ATTRIBUTE_ENTRY* Entry);

// Frees the holder's links and their names, without touching any stream.
void NtfsFreeOpenAttributeLinks(RESTART_TABLE_HOLDER* Holder);
