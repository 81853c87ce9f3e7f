// The built-in switches. The driver never changes one; a test or a debugger may, before it mounts a volume.
#pragma once

// Checks an index's structure after every change.
inline bool NtfsCheckIndexChanges = true;

// Refuses opens of the system files, and hides them from wildcards.
inline bool NtfsProtectSystemFiles = true;

// Refuses opens of the system attribute types.
inline bool NtfsProtectSystemAttributes = true;

// Makes restart ignore the checkpoint, so that nothing is redone or undone.
inline bool NtfsSkipRestartAnalysis = false;

// Makes a new log a packed one.
inline bool NtfsPackNewLogs = false;

// Answers every mount with STATUS_UNRECOGNIZED_VOLUME.
inline bool NtfsRefuseEveryMount = false;

// Lets checkpoints give the clusters of free MFT records back.
inline bool NtfsMftDefragSwitch = false;

// Prints the progress of bad-cluster handling.
inline bool NtfsHotFixTrace = false;

// Stops on data that does not decompress.
inline bool NtfsStopOnDecompressError = false;
