// The NBD protocol's rules that need no connection: the error mapping, the block-size rules,
// and URIs.
#include "CatchError.h"

#include "nbd/NbdProtocol.h"
#include "nbd/NbdUri.h"

#include <gtest/gtest.h>

#include <string>

using namespace klv::nbd;

// The read-only flag matters for value 1 (EPERM): a read-only disk gives 19 (write protect), a
// writable one 5 (access denied), while 5 (EIO) gives 1117 either way. Values outside the
// protocol's list, here 2, 0xffffffff and 1117, fall back to 87. The 1117 row shows that a
// server's number is not passed through just because it happens to be a valid Win32 code.
TEST(NbdProtocolTest, EveryServerErrorHasAWin32NumberOfItsOwnNeverItsRawValue) {
    struct Case {
        uint32_t nbdError;
        bool readOnly;
        int win32;
    } cases[] = {
        {1, true, 19},     {1, false, 5},      {5, false, 1117},  {5, true, 1117},  {12, false, 8},
        {22, false, 87},   {28, false, 112},   {75, false, 87},   {95, false, 50},  {108, false, 21},
        {2, false, 87},    {0xffffffffu, false, 87}, {1117, false, 87},
    };
    for (const Case& c : cases) EXPECT_EQ(mapErrorToWin32(c.nbdError, c.readOnly), c.win32) << c.nbdError << " " << c.readOnly;
}

// The value 0xffffffff stands apart from the multiple rule: it is no multiple of 512 (the
// remainder is 511) and still valid, because it means that the server sets no limit. The last row,
// 3 * 4096 + 512 = 12800, is refused by that same rule.
TEST(NbdProtocolTest, AdvertisedBlockSizesAreCheckedAndTheMaximumCutTo32MiB) {
    struct Case {
        uint32_t minimum, preferred, maximum;
        bool valid;
        uint32_t obeyedMaximum;
    } cases[] = {
        {1, 4096, 32u << 20, true, 32u << 20},          // qemu-nbd
        {512, 4096, 0xffffffffu, true, 32u << 20},      // no limit
        {4096, 4096, 64u << 20, true, 32u << 20},
        {512, 512, 1u << 20, true, 1u << 20},
        {65536, 65536, 65536, true, 65536},
        {0, 4096, 1u << 20, false, 0},                  // not a power of two
        {3, 4096, 1u << 20, false, 0},
        {131072, 131072, 1u << 20, false, 0},           // minimum above 64 KiB
        {4096, 512, 1u << 20, false, 0},                // preferred below minimum
        {4096, 4096, 2048, false, 0},                   // maximum below minimum
        {4096, 4096, 4096 * 3 + 512, false, 0},         // maximum not a multiple
    };
    for (const Case& c : cases) {
        // Validity is asked first, and fromAdvertisement is called for accepted rows alone, so the
        // test claims nothing of what it returns for sizes that break the rules.
        EXPECT_EQ(CBlockSizes::isValidAdvertisement(c.minimum, c.preferred, c.maximum), c.valid) << c.minimum << " " << c.maximum;
        if (c.valid) {
            EXPECT_EQ(CBlockSizes::fromAdvertisement(c.minimum, c.preferred, c.maximum).maximum, c.obeyedMaximum);
        }
    }
    // A default-constructed object stands for a server that advertises nothing: blocks of 512
    // bytes and the same 32 MiB limit that larger advertisements are cut to.
    const CBlockSizes unadvertised;
    EXPECT_EQ(unadvertised.minimum, 512u);
    EXPECT_EQ(unadvertised.maximum, 32u << 20);
}

// The header is 28 bytes: magic (4), flags (2), command (2), cookie (8), offset (8), length (4).
// The cookie and the offset have a different value in each of their bytes, so a swapped byte or a
// swapped field shows.
TEST(NbdProtocolTest, ARequestHeaderIsBigEndianInTheProtocolsOrder) {
    unsigned char header[requestHeaderSize];
    encodeRequest(header, cmdFlagFua, cmdWrite, 0x0102030405060708ULL, 0x1122334455667788ULL, 0x00100000);
    const unsigned char expected[requestHeaderSize] = {0x25, 0x60, 0x95, 0x13, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6,
                                                       7, 8, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0x10, 0, 0};
    // Both arrays are compared as vectors because plain arrays would compare by address; a failure
    // then prints the bytes as well.
    EXPECT_EQ(std::vector<unsigned char>(header, header + sizeof header),
              std::vector<unsigned char>(expected, expected + sizeof expected));
}

// One slash after the server is the separator and anything beyond it belongs to the export name,
// so "//disk" gives "/disk". Escapes are decoded after that split, which lets %2F put a slash into
// a name. Characters outside ASCII become UTF-8: U+00E9 gives the bytes C3 A9.
TEST(NbdProtocolTest, UrisGiveServerPortAndPercentDecodedExport) {
    struct Case {
        const wchar_t* text;
        const wchar_t* host;
        unsigned short port;
        std::string exportName;
        const wchar_t* server;
    } cases[] = {
        {L"nbd://127.0.0.1", L"127.0.0.1", 10809, "", L"127.0.0.1:10809"},
        {L"nbd://127.0.0.1/", L"127.0.0.1", 10809, "", L"127.0.0.1:10809"},
        {L"nbd://localhost:10900/disk", L"localhost", 10900, "disk", L"localhost:10900"},
        {L"nbd://h//disk", L"h", 10809, "/disk", L"h:10809"},
        {L"nbd://h/a%20b%2Fc", L"h", 10809, "a b/c", L"h:10809"},
        {L"NBD://h/x", L"h", 10809, "x", L"h:10809"},
        {L"nbd://[::1]:5000/e", L"::1", 5000, "e", L"[::1]:5000"},
        {L"nbd://[fe80::1]/", L"fe80::1", 10809, "", L"[fe80::1]:10809"},
        {L"nbd://h/\u00e9", L"h", 10809, "\xc3\xa9", L"h:10809"},
        {L"nbds://localhost:10900/disk", L"localhost", 10900, "disk", L"localhost:10900"},
        {L"NBDS://[::1]/", L"::1", 10809, "", L"[::1]:10809"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(klv::CNbdUri::isNbdUri(c.text));
        const klv::CNbdUri uri = klv::CNbdUri::parse(c.text);
        // The host comes without the brackets of an IPv6 address, while getServer puts them back,
        // as the port could not be told from the address otherwise: "::1" and "[::1]:5000".
        EXPECT_EQ(uri.getHost(), vesk::String(c.host));
        EXPECT_EQ(uri.getPort(), c.port);
        EXPECT_EQ(uri.getExportName(), c.exportName);
        EXPECT_EQ(uri.getServer(), vesk::String(c.server));
        // The expectation is derived from the text's prefix, in the two spellings that the table
        // uses. The line after next then also demands that the description spells the scheme in
        // lower case, even for NBDS.
        const bool tls = std::wstring(c.text).rfind(L"nbds", 0) == 0 || std::wstring(c.text).rfind(L"NBDS", 0) == 0;
        EXPECT_EQ(uri.isTls(), tls) << vesk::String(c.text).toUtf8();
        EXPECT_EQ(uri.getDescription().find(L"nbds://") == 0, tls) << uri.getDescription().toUtf8();
    }
}

TEST(NbdProtocolTest, UrisThatAreNoneOrNotBuiltAreRefusedInOneSentence) {
    struct Case {
        const wchar_t* text;
        const wchar_t* reason;
    } cases[] = {
        {L"nbd+unix:///e?socket=/tmp/s", L"names a socket kind other than TCP"},
        {L"nbds+unix:///e?socket=/tmp/s", L"names a socket kind other than TCP"},
        {L"nbds://h/e?tls-psk-file=/tmp/k", L"asks for TLS with a pre-shared key, which Windows' TLS (Schannel) cannot offer"},
        {L"nbd://", L"names no server."},
        {L"nbd:///e", L"names no server."},
        {L"nbd://h:/e", L"has an empty port."},
        {L"nbd://h:0/e", L"has a port that is not a number from 1 to 65535."},
        {L"nbd://h:65536/e", L"has a port that is not a number from 1 to 65535."},
        {L"nbd://h:12x/e", L"has a port that is not a number"},
        {L"nbd://h/e?tls=on", L"has a query or fragment"},
        {L"nbd://u@h/e", L"names a user"},
        {L"nbd://[::1/e", L"never closes it."},
        {L"nbd://h/e%2", L"two hexadecimal digits."},
        {L"nbd://h/e%zz", L"two hexadecimal digits."},
        {L"http://h/e", L"is not of the form nbd://HOST[:PORT]/EXPORT."},
    };
    for (const Case& c : cases) {
        const vesk::CError error = catchError([&] { klv::CNbdUri::parse(c.text); });
        EXPECT_EQ(error.getCategory(), vesk::String(L"arg")) << error.what();
        EXPECT_EQ(error.getCode(), 87);
        // The message must quote the whole URI as it was given, followed by the reason; both are
        // searched for as parts, so the table may give just a piece of the sentence.
        EXPECT_NE(error.getMessage().find(vesk::String(L"The NBD URI \"") + c.text + L"\" "), vesk::String::npos) << error.what();
        EXPECT_NE(error.getMessage().find(c.reason), vesk::String::npos) << error.what();
    }
    // A path whose name merely starts with "nbd" is still an ordinary file, so the scheme test
    // must not stop at those three letters.
    for (const wchar_t* path : {L"C:\\images\\disk.img", L"disk.img", L"nbd.img", L"\\\\server\\share\\nbd", L"nbdisk"})
        EXPECT_FALSE(klv::CNbdUri::isNbdUri(path)) << vesk::String(path).toUtf8();
}
