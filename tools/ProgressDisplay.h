#pragma once

#include <string>

// How far a long step has come (a commit's blocks and bytes), for the person who waits: on a
// console one bar redrawn in place with the rate and the time left; otherwise (a pipe, a file, a
// program that reads the output) a line at each further tenth, and one at least every 30 s, so
// that a log gets a dozen lines, not thousands.
class CProgressDisplay {
public:
    CProgressDisplay(const std::wstring& unit, long long unitCount, long long byteCount);

    void show(long long unitsDone, long long bytesDone);
    // Ends the bar's line, so that what follows starts on a line of its own.
    void finish();

    // "768 KiB", "7.5 MiB", "2.25 GiB".
    static std::wstring sizeText(long long bytes);

private:
    std::wstring describe(long long unitsDone, long long bytesDone, double elapsed, bool brief) const;

    std::wstring unit;
    long long unitCount;
    long long byteCount;
    bool console;
    double start;
    double lastShown;
    int tenthsShown = 0;
    bool barShown = false;
    size_t barLength = 0;
    // The console's width: a bar line (with its "\r") of at most this many characters leaves the
    // last column free, which would wrap it.
    size_t columns = 80;
};
