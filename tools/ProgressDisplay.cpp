#include "ProgressDisplay.h"

#include "ToolSupport.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr double barRedrawSeconds = 0.1;
constexpr double lineAtLeastSeconds = 30;
constexpr int barWidth = 16;

// "0:42", "12:05", "2:03:00".
std::wstring durationText(double seconds) {
    const long long whole = static_cast<long long>(seconds + 0.5);
    wchar_t text[32];
    if (whole >= 3600)
        std::swprintf(text, 32, L"%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::swprintf(text, 32, L"%lld:%02lld", whole / 60, whole % 60);
    return text;
}

}  // namespace

CProgressDisplay::CProgressDisplay(const std::wstring& unit, long long unitCount, long long byteCount)
    : unit(unit), unitCount(unitCount), byteCount(byteCount), start(secondsNow()), lastShown(start) {
    DWORD mode = 0;
    console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (console && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen))
        columns = static_cast<size_t>(std::max(screen.srWindow.Right - screen.srWindow.Left + 1, 20));
}

std::wstring CProgressDisplay::sizeText(long long bytes) {
    wchar_t text[32];
    const double kib = static_cast<double>(bytes) / 1024;
    if (kib < 1024) std::swprintf(text, 32, L"%.0f KiB", kib);
    else if (kib < 1024 * 1024) std::swprintf(text, 32, L"%.1f MiB", kib / 1024);
    else std::swprintf(text, 32, L"%.2f GiB", kib / 1024 / 1024);
    return text;
}

// "480 of 1200 blocks, 30.0 MiB of 75.0 MiB, 120.5 MiB/s, 0:01 left"; short, for the bar:
// "480/1200 blocks  30.0/75.0 MiB  120.5 MiB/s  0:01 left".
std::wstring CProgressDisplay::describe(long long unitsDone, long long bytesDone, double elapsed, bool brief) const {
    const std::wstring of = brief ? L"/" : L" of ", comma = brief ? L"  " : L", ";
    std::wstring doneText = sizeText(bytesDone);
    const std::wstring countText = sizeText(byteCount);
    // "30.0/75.0 MiB" when both have the same unit.
    if (brief && doneText.size() > 4 && countText.size() > 4 &&
        doneText.compare(doneText.size() - 4, 4, countText, countText.size() - 4, 4) == 0)
        doneText.resize(doneText.size() - 4);
    std::wstring text = std::to_wstring(unitsDone) + of + std::to_wstring(unitCount) + L" " + unit + comma + doneText +
                        of + countText;
    // A rate needs some time behind it to mean anything.
    if (elapsed >= 0.05 && bytesDone > 0) {
        const double rate = static_cast<double>(bytesDone) / elapsed;
        text += comma + sizeText(static_cast<long long>(rate)) + L"/s" + comma +
                durationText(static_cast<double>(byteCount - bytesDone) / rate) + L" left";
    }
    return text;
}

void CProgressDisplay::show(long long unitsDone, long long bytesDone) {
    const double now = secondsNow();
    const int percent = byteCount > 0 ? static_cast<int>(bytesDone * 100 / byteCount) : 100;
    if (console) {
        if (now - lastShown < barRedrawSeconds && bytesDone < byteCount && barShown) return;
        const int filled = percent * barWidth / 100;
        std::wstring line = L"\r[" + std::wstring(static_cast<size_t>(filled), L'#') +
                            std::wstring(static_cast<size_t>(barWidth - filled), L'.') + L"] " +
                            std::to_wstring(percent) + L"%  " + describe(unitsDone, bytesDone, now - start, true);
        // Within one line of the console, whose last column would wrap it, so that "\r" returns to
        // its start; spaces over what a longer line before left.
        if (line.size() > columns) line.resize(columns);
        const size_t length = line.size();
        if (length < barLength) line += std::wstring(barLength - length, L' ');
        barLength = length;
        std::printf("%ls", line.c_str());
        barShown = true;
    } else {
        const int tenths = percent / 10;
        if (bytesDone >= byteCount || (tenths <= tenthsShown && now - lastShown < lineAtLeastSeconds)) return;
        tenthsShown = std::max(tenths, tenthsShown);
        std::printf("kalvimo-mount: %d%% done: %ls\n", percent, describe(unitsDone, bytesDone, now - start, false).c_str());
    }
    std::fflush(stdout);
    lastShown = now;
}

void CProgressDisplay::finish() {
    if (!barShown) return;
    std::printf("\n");
    std::fflush(stdout);
    barShown = false;
}
