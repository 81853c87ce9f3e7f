// The driver's in-memory records. All are plain data, zeroed when they are made, and open with a node type code.
//
//   VCB --table--> FCB --ScbQueue--> SCB <--FsContext-- file object --FsContext2--> CCB
//                   ^                 |  (a directory's index)                        |
//                   +------ LCB <-----+                      LCB <--------------------+
//
// Locks are taken in this order: the global resource, the volume's, a file's paging resource, its main resource,
// the bitmap file's, the restart tables', the log's. Fast mutexes go inside resources, and spin locks inside those.
#pragma once

#include "core/records/file.h"
#include "core/records/global.h"
#include "core/records/handle.h"
#include "core/records/node.h"
#include "core/records/request.h"
#include "core/records/stream.h"
#include "core/records/volume.h"
