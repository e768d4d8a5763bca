/*
 * Client end of a proxy pipe, used from one system thread at a time.
 *
 * The pipe is opened for asynchronous I/O: every read and write waits on its
 * own event together with the owner's stop event and an optional deadline,
 * and an abandoned request is cancelled, and waited for, by the thread that
 * issued it. A stop or a removal therefore ends every wait on a live pipe.
 */
#ifndef KALVIMO_TESTDRIVER_PROXYCLIENT_H
#define KALVIMO_TESTDRIVER_PROXYCLIENT_H

#include <ntifs.h>

/* Time limit meaning "until the pipe fails or the owner stops us". */
#define PROXY_NO_TIME_LIMIT 0xFFFFFFFFu

typedef struct _PROXY_CLIENT {
    HANDLE pipe;      /* NULL once closed */
    HANDLE ioEvent;
    HANDLE stopEvent; /* the owner's; not closed here */
    BOOLEAN stopped;  /* the stop event has been seen */
} PROXY_CLIENT, *PPROXY_CLIENT;

NTSTATUS ProxyClientOpen(PPROXY_CLIENT client, PCUNICODE_STRING pipePath, HANDLE stopEvent);
VOID ProxyClientClose(PPROXY_CLIENT client);

/*
 * Both return STATUS_SUCCESS when all bytes went through, STATUS_IO_TIMEOUT
 * when the limit passed first, STATUS_CANCELLED when the owner stopped us,
 * or the pipe's own failure. *transferred (optional) tells how far they got.
 */
NTSTATUS ProxyClientSend(PPROXY_CLIENT client, const VOID *data, ULONG length,
                         ULONG timeoutMs, PULONG transferred);
NTSTATUS ProxyClientReceive(PPROXY_CLIENT client, VOID *data, ULONG length,
                            ULONG timeoutMs, PULONG transferred);

/* What is left of limitMs since start (a KeQueryInterruptTime value);
 * PROXY_NO_TIME_LIMIT stays so. */
ULONG ProxyClientRemainingMs(ULONGLONG start, ULONG limitMs);

/* True for the results that mean the conversation on the pipe is over. */
BOOLEAN ProxyClientIsPipeFailure(NTSTATUS status);

#endif
