#include "ProxyClient.h"

#define HUNDRED_NS_PER_MS 10000ULL

/* A cancelled pipe request finishes at once in practice; past this the handle
 * is closed under it, which ends whatever a cancel could not. */
#define CANCEL_GRACE_MS 5000

NTSTATUS ProxyClientOpen(PPROXY_CLIENT client, PCUNICODE_STRING pipePath, HANDLE stopEvent)
{
    OBJECT_ATTRIBUTES attributes;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status;

    RtlZeroMemory(client, sizeof *client);
    client->stopEvent = stopEvent;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwCreateEvent(&client->ioEvent, EVENT_ALL_ACCESS, &attributes, NotificationEvent, FALSE);
    if (!NT_SUCCESS(status)) {
        client->ioEvent = NULL;
        return status;
    }

    InitializeObjectAttributes(&attributes, (PUNICODE_STRING)pipePath,
                               OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    /* No FILE_SYNCHRONOUS_IO_* option: a synchronous request on a silent
     * server could only be ended by closing the handle from another thread. */
    status = ZwCreateFile(&client->pipe, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &attributes,
                          &iosb, NULL, 0, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (!NT_SUCCESS(status)) {
        client->pipe = NULL;
        ZwClose(client->ioEvent);
        client->ioEvent = NULL;
    }
    return status;
}

VOID ProxyClientClose(PPROXY_CLIENT client)
{
    if (client->pipe != NULL) {
        ZwClose(client->pipe);
        client->pipe = NULL;
    }
    if (client->ioEvent != NULL) {
        ZwClose(client->ioEvent);
        client->ioEvent = NULL;
    }
}

BOOLEAN ProxyClientIsPipeFailure(NTSTATUS status)
{
    return !NT_SUCCESS(status) && status != STATUS_IO_TIMEOUT && status != STATUS_CANCELLED;
}

ULONG ProxyClientRemainingMs(ULONGLONG start, ULONG limitMs)
{
    ULONGLONG elapsedMs;

    if (limitMs == PROXY_NO_TIME_LIMIT)
        return PROXY_NO_TIME_LIMIT;
    elapsedMs = (KeQueryInterruptTime() - start) / HUNDRED_NS_PER_MS;
    return elapsedMs >= limitMs ? 0 : limitMs - (ULONG)elapsedMs;
}

/* The buffer and the IO_STATUS_BLOCK of an abandoned request belong to the
 * caller's frame, so the request must be over before we return, however long
 * that takes: a request that wrote into a frame already gone would corrupt
 * whatever lives there by then. */
static VOID CancelOwnRequest(PPROXY_CLIENT client)
{
    IO_STATUS_BLOCK cancelIosb;
    LARGE_INTEGER grace;

    grace.QuadPart = -(LONGLONG)(CANCEL_GRACE_MS * HUNDRED_NS_PER_MS);
    ZwCancelIoFile(client->pipe, &cancelIosb);
    if (ZwWaitForSingleObject(client->ioEvent, FALSE, &grace) == STATUS_WAIT_0)
        return;
    ZwClose(client->pipe);
    client->pipe = NULL;
    ZwWaitForSingleObject(client->ioEvent, FALSE, NULL);
}

static NTSTATUS WaitForRequest(PPROXY_CLIENT client, PIO_STATUS_BLOCK iosb, ULONGLONG deadline)
{
    HANDLE events[2];
    LARGE_INTEGER timeout;
    PLARGE_INTEGER limit = NULL;
    NTSTATUS wait;
    NTSTATUS reason;

    events[0] = client->ioEvent;
    events[1] = client->stopEvent;
    /* Past the deadline the wait still looks once, so that bytes already
     * there are taken rather than reported as a timeout. */
    if (deadline != 0) {
        ULONGLONG now = KeQueryInterruptTime();
        timeout.QuadPart = now < deadline ? -(LONGLONG)(deadline - now) : 0;
        limit = &timeout;
    }

    wait = ZwWaitForMultipleObjects(client->stopEvent != NULL ? 2 : 1, events, WaitAny, FALSE, limit);
    if (wait == STATUS_WAIT_0)
        return iosb->Status;

    if (wait == STATUS_WAIT_1) {
        client->stopped = TRUE;
        reason = STATUS_CANCELLED;
    } else if (wait == STATUS_TIMEOUT) {
        reason = STATUS_IO_TIMEOUT;
    } else {
        reason = NT_SUCCESS(wait) ? STATUS_UNSUCCESSFUL : wait;
    }

    CancelOwnRequest(client);
    /* It may have finished just before the cancel: its bytes still count, and
     * the caller's loop sees the stop or the deadline on its next turn. */
    if (NT_SUCCESS(iosb->Status) || iosb->Status == STATUS_BUFFER_OVERFLOW)
        return iosb->Status;
    return reason;
}

static NTSTATUS Transfer(PPROXY_CLIENT client, BOOLEAN write, PUCHAR data, ULONG length,
                         ULONG timeoutMs, PULONG transferred)
{
    ULONGLONG deadline = 0;
    ULONG done = 0;
    NTSTATUS status = STATUS_SUCCESS;

    if (timeoutMs != PROXY_NO_TIME_LIMIT)
        deadline = KeQueryInterruptTime() + timeoutMs * HUNDRED_NS_PER_MS;

    while (done < length) {
        IO_STATUS_BLOCK iosb;

        if (client->pipe == NULL) {
            status = STATUS_PIPE_BROKEN;
            break;
        }
        if (client->stopped) {
            status = STATUS_CANCELLED;
            break;
        }

        iosb.Status = STATUS_PENDING;
        iosb.Information = 0;
        if (write)
            status = ZwWriteFile(client->pipe, client->ioEvent, NULL, NULL, &iosb, data + done,
                                 length - done, NULL, NULL);
        else
            status = ZwReadFile(client->pipe, client->ioEvent, NULL, NULL, &iosb, data + done,
                                length - done, NULL, NULL);
        if (status == STATUS_PENDING)
            status = WaitForRequest(client, &iosb, deadline);

        /* A byte-mode pipe hands out what has arrived so far; a message-mode
         * one may report the rest of a message as an overflow. */
        if (status == STATUS_BUFFER_OVERFLOW)
            status = STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
            break;
        done += (ULONG)iosb.Information;
    }

    if (transferred != NULL)
        *transferred = done;
    return status;
}

NTSTATUS ProxyClientSend(PPROXY_CLIENT client, const VOID *data, ULONG length,
                         ULONG timeoutMs, PULONG transferred)
{
    return Transfer(client, TRUE, (PUCHAR)data, length, timeoutMs, transferred);
}

NTSTATUS ProxyClientReceive(PPROXY_CLIENT client, VOID *data, ULONG length,
                            ULONG timeoutMs, PULONG transferred)
{
    return Transfer(client, FALSE, (PUCHAR)data, length, timeoutMs, transferred);
}
