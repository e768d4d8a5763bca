#pragma once

#include "KalvimoApi.h"

#include <vesk/String.h>

#include <string>

namespace klv {

// An NBD server address as a URI: "nbd://HOST[:PORT]/EXPORT", TCP, port 10809 by default,
// an IPv6 literal in brackets, the export name being the path without its first "/",
// percent-decoded ("nbd://h" and "nbd://h/" name the empty export, "nbd://h//disk" names
// "/disk"). "nbds://" is the same over TLS: TLS or nothing.
class KALVIMO_API CNbdUri {
public:
    // Whether text is meant as an NBD URI (its scheme starts with "nbd"), whether or not it is a
    // valid one: such a text is never an image file path.
    static bool isNbdUri(const vesk::String& text);
    // Throws a CError of category "arg" (code 87) whose message says in one sentence what is
    // wrong, for "nbd+unix://" (no Unix sockets here) and a pre-shared TLS key (Schannel has
    // none) as for a malformed URI.
    static CNbdUri parse(const vesk::String& text);

    const vesk::String& getHost() const { return host; }
    // "nbds://": the connection is TLS from STARTTLS on, or there is none.
    bool isTls() const { return tls; }
    unsigned short getPort() const { return port; }
    // The UTF-8 bytes the server is given.
    const std::string& getExportName() const { return exportName; }
    // "HOST:PORT" ("[::1]:PORT" for IPv6), for messages.
    vesk::String getServer() const;
    // "HOST:PORT/EXPORT" ("nbds://HOST:PORT/EXPORT" over TLS), for messages.
    vesk::String getDescription() const;

private:
    vesk::String host;
    unsigned short port = 10809;
    bool ipv6 = false;
    bool tls = false;
    std::string exportName;
};

}  // namespace klv
