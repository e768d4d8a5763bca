#pragma once

#include <vesk/String.h>

namespace klv {

// How a TLS connection to a server is made and checked. The server is always verified: its
// certificate chain must reach a trust anchor, its own status and the SSL policy must hold, and
// it must be issued for the server's name.
struct CTlsOptions {
    // A file of PEM (or DER) certificates that are then the only trust anchors; empty: the
    // system's root store.
    vesk::String caFile;
    // The name the server's certificate must be issued for, also sent as the server name
    // indication; empty: the URI's host.
    vesk::String serverName;
    // A client certificate with its key from a PFX (PKCS #12) file, whose password is the first
    // line of passwordFile (empty: none); or, instead, the thumbprint (SHA-1, 40 hexadecimal
    // digits, spaces and colons ignored) of a certificate with its key in the user's "My" store.
    vesk::String clientCertificateFile;
    vesk::String clientCertificatePasswordFile;
    vesk::String clientCertificateThumbprint;

    bool hasClientCertificate() const {
        return !clientCertificateFile.isEmpty() || !clientCertificateThumbprint.isEmpty();
    }
};

}  // namespace klv
