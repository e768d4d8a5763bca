/*
 * Completes requests, builds counted names in pool, and creates events and threads. A name from
 * KvMakeName owns its buffer until KvFreeName releases it, and handles are the caller's to close.
 * A failed creation leaves a zeroed name or a NULL handle, so cleanup can test for either.
 */
#include "KernelSupport.h"

NTSTATUS KvCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    /* NT_ERROR matches error severity only, so a warning such as STATUS_BUFFER_OVERFLOW keeps its
       byte count. */
    irp->IoStatus.Information = NT_ERROR(status) ? 0 : information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    /* The IRP may be freed once completed, so the status comes from the parameter. */
    return status;
}

ULONG KvReadU32(const UCHAR *bytes, ULONG offset)
{
    ULONG value;

    /* Copied bytewise because the offset may be unaligned; the caller must have checked that four
       bytes are there. */
    RtlCopyMemory(&value, bytes + offset, sizeof value);
    return value;
}

static SIZE_T StringBytes(PCWSTR text)
{
    SIZE_T units = 0;

    while (text[units] != 0)
        units++;
    return units * sizeof(WCHAR);
}

NTSTATUS KvMakeName(PUNICODE_STRING name, PCWSTR prefix, PCUNICODE_STRING middle, PCWSTR suffix)
{
    SIZE_T prefixBytes = StringBytes(prefix);
    SIZE_T middleBytes = middle != NULL ? middle->Length : 0;
    SIZE_T suffixBytes = StringBytes(suffix);
    SIZE_T total = prefixBytes + middleBytes + suffixBytes;
    PUCHAR buffer;

    /* Overwrites without freeing, so name must not own a buffer, nor be the same string as middle. */
    RtlZeroMemory(name, sizeof *name);
    /* Lengths are USHORT byte counts, so at most 65532 bytes of text fit beside the terminator. */
    if (total + sizeof(WCHAR) > MAXUSHORT)
        return STATUS_NAME_TOO_LONG;
    buffer = ExAllocatePoolWithTag(NonPagedPool, total + sizeof(WCHAR), KV_POOL_TAG);
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(buffer, prefix, prefixBytes);
    if (middleBytes != 0)
        RtlCopyMemory(buffer + prefixBytes, middle->Buffer, middleBytes);
    RtlCopyMemory(buffer + prefixBytes + middleBytes, suffix, suffixBytes);
    *(PWCHAR)(buffer + total) = 0;
    name->Buffer = (PWCH)buffer;
    name->Length = (USHORT)total;
    name->MaximumLength = (USHORT)(total + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

VOID KvFreeName(PUNICODE_STRING name)
{
    if (name->Buffer != NULL)
        ExFreePoolWithTag(name->Buffer, KV_POOL_TAG);
    RtlZeroMemory(name, sizeof *name);
}

VOID KvFormatHex8(PWCHAR digits, ULONG value)
{
    static const WCHAR hex[] = L"0123456789abcdef";
    int i;

    /* Fills from the lowest digit backwards: 0x1A gives 0000001a. No terminator is written. */
    for (i = 7; i >= 0; i--) {
        digits[i] = hex[value & 0xF];
        value >>= 4;
    }
}

NTSTATUS KvCreateEvent(PHANDLE event, EVENT_TYPE type)
{
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = ZwCreateEvent(event, EVENT_ALL_ACCESS, &attributes, type, FALSE);
    if (!NT_SUCCESS(status))
        *event = NULL;
    return status;
}

NTSTATUS KvCreateThread(PHANDLE thread, PKSTART_ROUTINE routine, PVOID context)
{
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(thread, THREAD_ALL_ACCESS, &attributes, NULL, NULL, routine, context);
    if (!NT_SUCCESS(status))
        *thread = NULL;
    return status;
}
