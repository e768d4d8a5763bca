// kalvimo-mount's command line as a person types it: the values it takes (times with their
// units, sizes with theirs, -r), the sentence of each refusal, with the option meant where a
// letter slipped, and one action at a time.
#include "CatchError.h"

#include "MountCommandLine.h"

#include <vesk/Error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the arguments by value because argv needs writable characters: each pointer leads into a
// string of this local vector. The program's name has to go in before the pointers are taken,
// since an insertion moves the strings. The pointers end with this call, so the result must not
// keep one.
CMountCommandLine parse(std::vector<std::wstring> arguments) {
    arguments.insert(arguments.begin(), L"kalvimo-mount");
    std::vector<wchar_t*> argv;
    for (std::wstring& argument : arguments) argv.push_back(&argument[0]);
    return CMountCommandLine::parse(static_cast<int>(argv.size()), argv.data());
}

// Runs the parse for its error alone. The category check is not fatal, so a wrong category and a
// wrong sentence show up in the same run.
std::string refusalOf(const std::vector<std::wstring>& arguments) {
    const vesk::CError error = catchError([&] { parse(arguments); });
    EXPECT_EQ(error.getCategory(), L"usage");
    return error.getMessage().toUtf8();
}

// Puts the arguments on one line with spaces between them, so that a failed row of a table can be
// told from its neighbours.
std::string joined(const std::vector<std::wstring>& arguments) {
    std::string text;
    for (const std::wstring& argument : arguments) text += (text.empty() ? "" : " ") + vesk::String(argument).toUtf8();
    return text;
}

}  // namespace

TEST(MountCommandLine, TimesTakeUnitsAndAPlainNumberIsMilliseconds) {
    // The last row is the upper end: 576h is 24 days, 576 * 3600 * 1000 = 2073600000 ms, which
    // still fits a 32-bit int.
    const struct {
        const wchar_t* text;
        int ms;
    } times[] = {{L"500", 500},      {L"500ms", 500},     {L"10s", 10000},  {L"1.5s", 1500},   {L"0.25s", 250},
                 {L"2min", 120000},  {L"1h", 3600000},    {L"10S", 10000},  {L"24h", 86400000}, {L"1", 1},
                 {L"576h", 2073600000}};
    for (const auto& item : times) {
        // One text goes through three options and both spellings, the value as an argument of its
        // own and the value after "=", so they have to agree on what a time is.
        const CMountCommandLine line =
            parse({L"nbd://host/x", L"--nbd-timeout", item.text, L"--nbd-give-up=" + std::wstring(item.text),
                   L"--flush-interval", item.text});
        EXPECT_EQ(line.nbd.timeoutMs, item.ms) << vesk::String(item.text).toUtf8();
        EXPECT_EQ(line.nbd.giveUpMs, item.ms);
        EXPECT_EQ(line.nbd.flushIntervalMs, item.ms);
    }
    // The word never has no length in milliseconds; -1 stands for it, a value no accepted time can
    // give.
    EXPECT_EQ(parse({L"nbd://host/x", L"--nbd-give-up", L"never"}).nbd.giveUpMs, -1);

    // The part both refusals share; --nbd-give-up adds "or never" after it, because it alone of
    // the two takes that word.
    const std::string range = " takes a time from 1 ms to 24 days, such as 10s, 500ms or 2min (a plain number is "
                              "milliseconds)";
    // 1.5ms and 0.0001s (0.1 ms) are no whole number of milliseconds. 577h would fit an int but is
    // past 24 days, and the row of nines is past 64 bits, so it must be refused and not wrapped.
    for (const wchar_t* bad : {L"0", L"0s", L"1.5ms", L"0.0001s", L"577h", L"10 s", L"s", L".s", L"1.s", L"-5", L"5d",
                               L"99999999999999999999"}) {
        const std::wstring text = bad;
        EXPECT_EQ(refusalOf({L"nbd://host/x", L"--nbd-timeout", text}),
                  "--nbd-timeout" + range + ", not \"" + vesk::String(text).toUtf8() + "\".");
        EXPECT_EQ(refusalOf({L"nbd://host/x", L"--nbd-give-up", text}),
                  "--nbd-give-up" + range + ", or never, not \"" + vesk::String(text).toUtf8() + "\".");
    }
}

TEST(MountCommandLine, SizesTakeBinaryAndDecimalUnitsAndDecimals) {
    // A fraction is taken when it comes to whole bytes: 1.5G is 3 * 2^29 = 1610612736. The decimal
    // rows are whole sectors too: 1000MB is 1953125 * 512. 0.5K is exactly one sector, the least
    // size taken.
    const struct {
        const wchar_t* text;
        long long bytes;
    } sizes[] = {{L"4096", 4096},
                 {L"4096B", 4096},
                 {L"4K", 4096},
                 {L"64M", 64LL << 20},
                 {L"64m", 64LL << 20},
                 {L"512MiB", 512LL << 20},
                 {L"1.5G", 3LL << 29},
                 {L"1.5GiB", 3LL << 29},
                 {L"1000MB", 1000000000},
                 {L"2GB", 2000000000},
                 {L"0.5K", 512},
                 {L"1T", 1LL << 40},
                 {L"8TB", 8000000000000LL}};
    for (const auto& item : sizes)
        EXPECT_EQ(parse({L"new.img", L"--create", item.text}).createSize, item.bytes) << vesk::String(item.text).toUtf8();

    const std::string sentence = "--create takes a size of at least one sector, such as 64M, 1.5G, 512MiB or 4GB (K, "
                                 "M, G and T count in 1024s, KB, MB, GB and TB in 1000s), not \"";
    // 0.3K would be 307.2 bytes, neither whole nor a sector. 9999999T is about 1.1 * 10^19 bytes,
    // more than a signed 64-bit size holds.
    for (const wchar_t* bad : {L"0", L"12Q", L"1.5", L"0.3K", L"1..5G", L"G", L"9999999T", L"1.5 G", L"-1M", L"1MiBs"})
        EXPECT_EQ(refusalOf({L"new.img", L"--create", bad}), sentence + vesk::String(bad).toUtf8() + "\".");
    // A size above one sector that does not divide has a sentence of its own: 1000 is 512 + 488.
    EXPECT_EQ(refusalOf({L"new.img", L"--create", L"1000"}),
              "--create needs a whole number of sectors; the sector size is 512 bytes.");
}

TEST(MountCommandLine, AnOptionMistypedByALetterOrTwoIsNamedInTheRefusal) {
    // The nearest option wins: --partiton is one letter from --partition and two from
    // --partitions. Swapped letters, a lost dash and capitals count as slips. -x gets no
    // suggestion, though it is one letter from -r.
    const struct {
        const wchar_t* typed;
        const char* meant;  // "" when nothing is near enough
    } slips[] = {{L"--partiton", "--partition"},
                 {L"--partitons", "--partitions"},
                 {L"--readonly", "--read-only"},
                 {L"--read-onyl", "--read-only"},
                 {L"-read-only", "--read-only"},
                 {L"--LIST", "--list"},
                 {L"--verbos", "--verbose"},
                 {L"--nbd-timout", "--nbd-timeout"},
                 {L"--overlya", "--overlay"},
                 {L"--tls-server", ""},
                 {L"--bogus", ""},
                 {L"--rm", ""},
                 {L"-x", ""}};
    for (const auto& slip : slips) {
        const std::string typed = vesk::String(slip.typed).toUtf8(), meant = slip.meant;
        // The option is repeated as it was typed, capitals included; only the suggestion has the
        // right spelling.
        EXPECT_EQ(refusalOf({L"disk.img", slip.typed}),
                  "Unknown option " + typed + (meant.empty() ? "." : "; did you mean " + meant + "?"));
    }
}

TEST(MountCommandLine, DashRIsReadOnlyAndAReadOnlyDiskTakesNoOverlay) {
    const CMountCommandLine line = parse({L"disk.img", L"-r"});
    EXPECT_TRUE(line.readOnly);
    // An image without an action means mount, and -r does not change that.
    EXPECT_EQ(line.mode, CMountCommandLine::EMode::mount);
    EXPECT_TRUE(parse({L"disk.img", L"--read-only", L"--partition", L"2"}).readOnly);

    // The first two rows give the same pair in both orders and with both spellings of the option,
    // and the sentence stays the same.
    const struct {
        std::vector<std::wstring> arguments;
        const char* sentence;
    } refusals[] = {
        {{L"disk.img", L"-r", L"--overlay", L"disk.kvo"},
         "--read-only and --overlay go one at a time: an overlay keeps a writable disk's writes."},
        {{L"disk.img", L"--overlay=disk.kvo", L"--read-only"},
         "--read-only and --overlay go one at a time: an overlay keeps a writable disk's writes."},
        {{L"disk.img", L"--temporary", L"-r"},
         "--read-only and --temporary go one at a time: a temporary overlay takes a writable disk's writes."},
        {{L"--list", L"-r"}, "Mount options go with an image, not with --list or --remove."},
    };
    for (const auto& item : refusals) EXPECT_EQ(refusalOf(item.arguments), item.sentence) << joined(item.arguments);
}

TEST(MountCommandLine, OneActionAtATime) {
    // Where two actions meet, the sentence names them in the order they were typed, so the first
    // two rows differ. The last two rows are about the image: one too many for --list, none for
    // --partitions.
    const struct {
        std::vector<std::wstring> arguments;
        const char* sentence;
    } refusals[] = {
        {{L"--list", L"--remove", L"3"}, "--list and --remove go one at a time: each is an action of its own."},
        {{L"--remove=M:", L"--list"}, "--remove and --list go one at a time: each is an action of its own."},
        {{L"disk.img", L"--partitions", L"--list"}, "--partitions and --list go one at a time: each is an action of its own."},
        {{L"--remove", L"2", L"--partitions", L"disk.img"},
         "--remove and --partitions go one at a time: each is an action of its own."},
        {{L"--list", L"disk.img"}, "--list and --remove take no image."},
        {{L"--partitions"}, "--partitions lists the partitions of an image: name one."},
    };
    for (const auto& item : refusals) EXPECT_EQ(refusalOf(item.arguments), item.sentence) << joined(item.arguments);

    // One action named twice is still one.
    EXPECT_EQ(parse({L"--list", L"--list"}).mode, CMountCommandLine::EMode::list);
    EXPECT_EQ(parse({L"disk.img", L"--partitions"}).mode, CMountCommandLine::EMode::partitions);
    // --help does not count as a second action: after --list it gives the help and no refusal.
    EXPECT_EQ(parse({L"--list", L"--help"}).mode, CMountCommandLine::EMode::help);
}
