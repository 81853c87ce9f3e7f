// One system call on a handle: the referenced file object, the check of rights, and the request that it sends.
#pragma once

#include "io/irp.h"
#include "io/objects.h"
#include "platform/syscalls.h"

KPROCESSOR_MODE IopCallerMode();

// A call's steps follow one another without tests between them: after the first failure the rest do nothing,
// and sending reports that failure.
class CALL : NOT_COPYABLE {
public:
    // The handle needs all of Access. A synchronous handle is locked until the call ends.
    CALL(HANDLE Handle, ACCESS_MASK Access, IO_REPLY Reply = {});
    ~CALL();

    bool Failed() const { return !NT_SUCCESS(Status); }
    void Check(NTSTATUS Outcome) {
        if (!Failed()) Status = Outcome;
    }
    void Require(bool Condition, NTSTATUS Otherwise) { Check(Condition ? STATUS_SUCCESS : Otherwise); }
    void RequireAnyOf(ACCESS_MASK Access) {
        Require(Mode == KernelMode || FlagOn(Handle.GrantedAccess, Access), STATUS_ACCESS_DENIED);
    }

    // These four only while the call has not failed.
    FILE_BODY* File() const { return Handle.File; }
    ACCESS_MASK GrantedAccess() const { return Handle.GrantedAccess; }
    bool IsSynchronous() const { return FlagOn(File()->Flags, FO_SYNCHRONOUS_IO); }
    const FAST_IO_DISPATCH& FastIo() const;

    // Starts the request and gives its stack location, or null once the call has failed.
    IO_STACK_LOCATION* Begin(uint8_t MajorFunction, uint8_t MinorFunction = 0);

    // Both end the call and give its status. Without an event to set, a request is waited for.
    NTSTATUS Send();
    NTSTATUS Answer(IO_STATUS_BLOCK Outcome);

    IRP* Irp = nullptr;

private:
    HANDLE_STATE Handle{};
    const IO_REPLY Reply;
    const KPROCESSOR_MODE Mode = IopCallerMode();
    NTSTATUS Status = STATUS_SUCCESS;
};
