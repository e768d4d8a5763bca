#pragma once

#include "tls/TlsOptions.h"

#include <vesk/String.h>

// kalvimo-bench --nbd URI: side by side in one run against the same NBD server (an nbdkit
// memory export of at least 64 MiB), the time per request of
//   - the library's NBD client alone (klv::CNbdStream, no disk),
//   - a disk served from memory (the driver, the pipe and the request server, no network),
//   - the disk served from the NBD export,
// for 4 KiB and 1 MiB reads and writes, and the NBD disk's time as a share of the sum of the
// first two: what the client adds of its own beyond the network and the disk path.
//
// With tlsUri (nbds://, the same export of a server that takes both, nbdkit --tls=on) the client
// alone and the disk are measured over TLS as well, each beside its plain figure as the ratio
// TLS / plain, and so is the time to open the export: connect, (TLS handshake and the check of
// the server's certificate,) NBD_OPT_GO and its acknowledgement; over TLS it includes the
// export's credentials (Schannel's, and the CA file read), which its reconnects share.
void runNbdBenchmark(const vesk::String& controlDevicePath, const vesk::String& uri, unsigned long long mib,
                     const vesk::String& tlsUri = vesk::String(), const klv::CTlsOptions& tls = klv::CTlsOptions());
