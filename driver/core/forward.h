// The driver's in-memory records by name, for headers that only pass pointers to them.
#pragma once

struct CCB;
struct FCB;
struct IRP_CONTEXT;
struct LCB;
struct SCB;
struct SCB_SNAPSHOT;
struct VCB;
struct VOLUME_DEVICE_OBJECT;
