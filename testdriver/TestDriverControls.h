/*
 * Private control requests of the kalvimo test driver (kvtestdrv.sys).
 *
 * Shared by the driver (kernel-mode C, after ntddk.h/ntifs.h) and by the
 * user-mode tests (C++, after windows.h); it therefore uses plain fixed-size
 * C types only. The three ImDisk requests and their records are deliberately
 * not here: the library and the driver each keep their own copy, so that a
 * wrong offset on either side shows up as a failing test.
 *
 * All codes below go to the control device (\\.\<service id>_ctl), use
 * buffered transfer and need no particular access to the handle. A status
 * argument or result is an NTSTATUS; the caller of DeviceIoControl sees the
 * matching Win32 error for a failing one.
 *
 * Settings marked "next create" are consumed by the next create request that
 * succeeds; "at once" controls act immediately. A create is pending until the
 * disk's worker has opened the pipe and had the information answer; only
 * then can the disk be queried or removed.
 *
 * Driver behaviour the tests may rely on:
 *  - Device numbers count from 0 and are never reused while the driver runs.
 *  - The information answer must arrive within KVTD_INFO_ANSWER_TIMEOUT_MS of
 *    the create request, else the create fails with STATUS_IO_TIMEOUT (121).
 *  - Disk I/O completes with: the mapped proxy error (0 success, 19 write
 *    protected, 5 access denied, 1450 insufficient resources, 31 general
 *    failure, 87 invalid parameter, anything else STATUS_IO_DEVICE_ERROR = 1117); STATUS_DEVICE_NOT_CONNECTED
 *    (1167) once the disk's pipe has failed or the answer broke the protocol;
 *    STATUS_DEVICE_DOES_NOT_EXIST (55) when the disk was removed meanwhile.
 *  - IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES with the trim action on a disk
 *    device goes to the pipe as one unmap request with the request's ranges
 *    (one range of the whole disk for DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE)
 *    and completes with the answer's mapped error, but only when bit 1 of the
 *    information flags was set (else STATUS_INVALID_DEVICE_REQUEST = 1). A
 *    request that is no trim, or whose ranges do not lie within its input or
 *    are not whole 16-byte records, fails with STATUS_INVALID_PARAMETER (87).
 *  - A drive letter that cannot be linked (already in use, not a letter)
 *    leaves the disk without a letter; the create still succeeds.
 */
#ifndef KALVIMO_TESTDRIVER_CONTROLS_H
#define KALVIMO_TESTDRIVER_CONTROLS_H

/* Device type 0x8372, functions from 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS. */
#define KVTD_CONTROL_CODE(function) ((0x8372u << 16) | ((unsigned int)(function) << 2))

#define KVTD_INFO_ANSWER_TIMEOUT_MS 10000u
#define KVTD_NO_DEVICE_NUMBER 0xFFFFFFFFu

/* At once. Output: KVTD_CREATE_RECORD_COPY, the last create record received
 * (valid or not) as it arrived. */
#define KVTD_IOCTL_GET_LAST_CREATE_RECORD KVTD_CONTROL_CODE(0xA00) /* 0x83722800 */

/* The next create request, valid or not, fails with the status given;
 * nothing is created and no device number is used up. The status must be a
 * warning or an error (else STATUS_INVALID_PARAMETER), as for the other
 * FAIL_NEXT controls. Input: KVTD_STATUS_INPUT. */
#define KVTD_IOCTL_FAIL_NEXT_CREATE KVTD_CONTROL_CODE(0xA01) /* 0x83722804 */

/* Next create: its reply is `size` bytes long (Information = size): the
 * device number in the first min(size, 4) bytes, zeros after. The size is
 * capped at the request's system buffer, max(input length, output length);
 * a size larger than the caller's output buffer is reported as such while
 * only what fits is copied. Input: KVTD_REPLY_SIZE_INPUT. */
#define KVTD_IOCTL_SET_CREATE_REPLY_SIZE KVTD_CONTROL_CODE(0xA02) /* 0x83722808 */

/* Next create: which of the disk's queries report the drive letter and the
 * volume name. Input: KVTD_QUERY_SCHEDULE. */
#define KVTD_IOCTL_SET_QUERY_SCHEDULE KVTD_CONTROL_CODE(0xA03) /* 0x8372280C */

/* Next query request fails with the status given; it is counted in the
 * totals but not as a query of any disk. Input: KVTD_STATUS_INPUT. */
#define KVTD_IOCTL_FAIL_NEXT_QUERY KVTD_CONTROL_CODE(0xA04) /* 0x83722810 */

/* Next remove request fails with the status given and removes nothing.
 * Input: KVTD_STATUS_INPUT. */
#define KVTD_IOCTL_FAIL_NEXT_REMOVE KVTD_CONTROL_CODE(0xA05) /* 0x83722814 */

/* At once: the disk disappears as if the driver had dropped it on its own
 * (links, device, worker, pipe connection); a later remove of it fails with
 * ERROR_FILE_NOT_FOUND. Not counted as a remove request. KVTD_NO_DEVICE_NUMBER
 * forgets every disk. Input: KVTD_NUMBER_INPUT; unknown number:
 * STATUS_OBJECT_NAME_NOT_FOUND. */
#define KVTD_IOCTL_FORGET_DISK KVTD_CONTROL_CODE(0xA06) /* 0x83722818 */

/* At once: creates (create != 0) or deletes \DosDevices\X: links for each
 * letter of the mask (bit 0 = A), so that GetLogicalDrives() shows or hides
 * them. Deleting touches only links this control made; the driver's unload
 * deletes the rest. Stops at the first letter that fails and returns its
 * status; letters done before it stay done. Input: KVTD_DRIVE_LINKS_INPUT;
 * optional output: KVTD_DRIVE_LINKS_OUTPUT. */
#define KVTD_IOCTL_SET_DRIVE_LINKS KVTD_CONTROL_CODE(0xA07) /* 0x8372281C */

/* At once. Input: KVTD_NUMBER_INPUT; output: KVTD_DISK_STATE (exists = 0 and
 * everything else 0 for a number that names no disk). */
#define KVTD_IOCTL_GET_DISK_STATE KVTD_CONTROL_CODE(0xA08) /* 0x83722820 */

/* At once. Output: KVTD_COUNTERS. */
#define KVTD_IOCTL_GET_COUNTERS KVTD_CONTROL_CODE(0xA09) /* 0x83722824 */

/* Served by the disk's worker in turn with the disk's reads and writes:
 * sends the bytes on the disk's pipe, then reads until expectLength bytes
 * have come back, the pipe fails or timeoutMs has passed (the limit covers
 * sending and reading; 0 = no limit). expectLength 0: send only, answer as
 * soon as the bytes are out. A pipe failure marks the disk's pipe broken, as
 * for disk I/O. Unknown number: STATUS_OBJECT_NAME_NOT_FOUND; disk removed
 * meanwhile: STATUS_DEVICE_DOES_NOT_EXIST. Input: KVTD_RAW_EXCHANGE_INPUT,
 * 16 + sendLength bytes; output: KVTD_RAW_EXCHANGE_OUTPUT, at least
 * 16 + expectLength bytes (Information = 16 + receivedLength). */
#define KVTD_IOCTL_RAW_EXCHANGE KVTD_CONTROL_CODE(0xA0A) /* 0x83722828 */

/* On a short-lived thread of its own: opens a second client connection to
 * the disk's pipe and watches it for up to waitMs; bytes that arrive are
 * read and counted. Reports whether the server closed it, then closes it.
 * Input: KVTD_SECOND_CONNECTION_INPUT; output: KVTD_SECOND_CONNECTION_OUTPUT. */
#define KVTD_IOCTL_SECOND_CONNECTION KVTD_CONTROL_CODE(0xA0B) /* 0x8372282C */

/* At once: drops every pending "next ..." setting (failures, reply size,
 * query schedule), so that one test cannot leak into the next. No input. */
#define KVTD_IOCTL_RESET_TEST_SETTINGS KVTD_CONTROL_CODE(0xA0C) /* 0x83722830 */

/* At once. Output: KVTD_VOLUME_EVENTS, the flushes and dismounts of every
 * disk and the removals the driver accepted, in the order they came, since
 * the driver started or the last RESET_TEST_SETTINGS. */
#define KVTD_IOCTL_GET_VOLUME_EVENTS KVTD_CONTROL_CODE(0xA20) /* 0x83722880 */

/* The next FSCTL_DISMOUNT_VOLUME on a disk fails with the status given and is
 * not recorded. Wine shows its caller 66 whatever the driver answered. Input:
 * KVTD_STATUS_INPUT. */
#define KVTD_IOCTL_FAIL_NEXT_DISMOUNT KVTD_CONTROL_CODE(0xA21) /* 0x83722884 */

#define KVTD_MAX_RECORD_COPY 512u
#define KVTD_MAX_RAW_BYTES 4096u

typedef struct KVTD_CREATE_RECORD_COPY {
    unsigned int length;       /* bytes of the record as received; 0 before the first */
    unsigned int storedLength; /* how many of them follow: min(length, KVTD_MAX_RECORD_COPY) */
    unsigned char bytes[KVTD_MAX_RECORD_COPY];
} KVTD_CREATE_RECORD_COPY;

typedef struct KVTD_STATUS_INPUT {
    int status; /* NTSTATUS */
} KVTD_STATUS_INPUT;

typedef struct KVTD_REPLY_SIZE_INPUT {
    unsigned int size;
} KVTD_REPLY_SIZE_INPUT;

/* Query numbers count per disk from 1. The letter is reported in queries
 * letterFirst..letterLast, the name in nameFirst..nameLast; First = 0 means
 * never, Last = 0 means no end. unterminatedName != 0 fills all 64 units of
 * the name field (the name, then '#') without a terminating NUL. Without a
 * schedule both are reported from query 1 on (the letter if the disk has one).
 * reportedLetter != 0 is a letter the driver reports in the letter queries as
 * if it were the disk's, without linking it: a driver that misreports, and a
 * way for tests running side by side to get a quick mount without competing
 * for the prefix's real drive letters. */
typedef struct KVTD_QUERY_SCHEDULE {
    unsigned int letterFirst;
    unsigned int letterLast;
    unsigned int nameFirst;
    unsigned int nameLast;
    unsigned int unterminatedName;
    unsigned int reportedLetter;
} KVTD_QUERY_SCHEDULE;

typedef struct KVTD_NUMBER_INPUT {
    unsigned int deviceNumber;
} KVTD_NUMBER_INPUT;

typedef struct KVTD_DRIVE_LINKS_INPUT {
    unsigned int letterMask; /* bit 0 = A ... bit 25 = Z */
    unsigned int create;     /* 1 create, 0 delete */
} KVTD_DRIVE_LINKS_INPUT;

typedef struct KVTD_DRIVE_LINKS_OUTPUT {
    unsigned int ownedMask; /* letters whose links this control holds afterwards */
} KVTD_DRIVE_LINKS_OUTPUT;

typedef struct KVTD_DISK_STATE {
    unsigned int exists;
    unsigned int deviceNumber;
    unsigned int createFlags;        /* flags of the create record: 0x310 or 0x311 */
    unsigned int readOnly;           /* bit 0 of createFlags */
    unsigned long long size;         /* information answer: size */
    unsigned long long alignment;    /* information answer: alignment */
    unsigned long long infoFlags;    /* information answer: flags */
    unsigned int pipeOpen;           /* 1 while the pipe connection is open and sound */
    unsigned int queryCount;         /* query requests for this disk so far */
    unsigned long long readRequests;  /* read requests answered on the pipe */
    unsigned long long writeRequests; /* write requests answered on the pipe */
    unsigned short driveLetter;      /* letter the disk got, 0 when none */
    unsigned short requestedLetter;  /* letter of the create record, upper-cased; 0 when none */
    int driveLetterStatus;           /* NTSTATUS of linking the requested letter (0 when none asked) */
    unsigned int bytesPerSector;     /* from the create record */
    int pipeStatus;                  /* NTSTATUS that broke the pipe, 0 while sound */
    unsigned int reserved;
    unsigned long long unmapRequests; /* unmap requests answered on the pipe */
} KVTD_DISK_STATE;

typedef struct KVTD_COUNTERS {
    unsigned int createRequests; /* since load, whatever their outcome */
    unsigned int queryRequests;
    unsigned int removeRequests;
    unsigned int disksPresent;
    unsigned int nextDeviceNumber;  /* the number the next disk will get */
    unsigned int lastCreatedNumber; /* last disk created successfully, KVTD_NO_DEVICE_NUMBER when none */
    unsigned int createsSucceeded;
    unsigned int removesSucceeded;
} KVTD_COUNTERS;

typedef struct KVTD_RAW_EXCHANGE_INPUT {
    unsigned int deviceNumber;
    unsigned int sendLength;   /* at most KVTD_MAX_RAW_BYTES */
    unsigned int expectLength; /* at most KVTD_MAX_RAW_BYTES */
    unsigned int timeoutMs;
    unsigned char bytes[KVTD_MAX_RAW_BYTES];
} KVTD_RAW_EXCHANGE_INPUT;

typedef struct KVTD_RAW_EXCHANGE_OUTPUT {
    int status;                  /* 0 all bytes in; STATUS_IO_TIMEOUT; or the pipe's failure */
    unsigned int receivedLength;
    unsigned int pipeBroken;     /* 1 when the disk's pipe is broken afterwards */
    unsigned int reserved;
    unsigned char bytes[KVTD_MAX_RAW_BYTES];
} KVTD_RAW_EXCHANGE_OUTPUT;

#define KVTD_RAW_EXCHANGE_HEADER_SIZE 16u

#define KVTD_VOLUME_EVENT_FLUSH 1u
#define KVTD_VOLUME_EVENT_DISMOUNT 2u
#define KVTD_VOLUME_EVENT_REMOVE 3u
#define KVTD_MAX_VOLUME_EVENTS 64u

typedef struct KVTD_VOLUME_EVENT {
    unsigned int kind;         /* KVTD_VOLUME_EVENT_... */
    unsigned int deviceNumber;
} KVTD_VOLUME_EVENT;

typedef struct KVTD_VOLUME_EVENTS {
    unsigned int count; /* may exceed KVTD_MAX_VOLUME_EVENTS: the later ones are not kept */
    KVTD_VOLUME_EVENT events[KVTD_MAX_VOLUME_EVENTS];
} KVTD_VOLUME_EVENTS;

typedef struct KVTD_SECOND_CONNECTION_INPUT {
    unsigned int deviceNumber;
    unsigned int waitMs;
} KVTD_SECOND_CONNECTION_INPUT;

typedef struct KVTD_SECOND_CONNECTION_OUTPUT {
    int openStatus;              /* NTSTATUS of opening the pipe; the rest is 0 when it failed */
    unsigned int closedByServer; /* 1 when the server ended the connection within waitMs */
    int endStatus;               /* the pipe's failure, or STATUS_IO_TIMEOUT when it stayed open */
    unsigned int bytesReceived;
} KVTD_SECOND_CONNECTION_OUTPUT;

#endif
