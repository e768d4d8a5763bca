/*
 * Formats log records and hands them to a single process-wide sink, stderr by default. The log
 * functions go through emit, which swallows exceptions so that logging works from destructors and
 * noexcept code. One mutex guards both the sink pointer and the write, so setLogSink waits for a
 * running write, and the old sink gets no more lines once it returns.
 */
#include "Log.h"

#include "Error.h"

#include <cstdio>
#include <mutex>

namespace vesk {

namespace {

class CStderrSink : public ILogSink {
public:
    void write(const CLogRecord& record) noexcept override {
        std::string line = record.toLine().toUtf8();
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
};

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

CStderrSink defaultSink;
ILogSink* currentSink = &defaultSink;

void emit(ELogLevel level, const String& text, const String& detail, const String& errorText) noexcept {
    try {
        CLogRecord record{level, text, detail, errorText};
        std::lock_guard<std::mutex> lock(sinkMutex());
        // The lock is still held here and is not recursive, so a sink must not log or call
        // setLogSink from its write.
        currentSink->write(record);
    } catch (...) {
        // Logging never throws; a line that cannot even be built is lost.
    }
}

}  // namespace

ILogSink::~ILogSink() {}

String CLogRecord::toLine(bool withLevel) const {
    String line;
    if (withLevel) line = level == ELogLevel::info ? L"INFO  " : level == ELogLevel::warning ? L"WARN  " : L"ERROR ";
    line += text;
    if (!detail.isEmpty()) line += L" " + detail;
    if (!errorText.isEmpty()) line += L" | " + errorText;
    return line;
}

ILogSink* setLogSink(ILogSink* sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    // Null stands for the default sink, so handing the result back to setLogSink restores the
    // earlier state.
    ILogSink* previous = currentSink == &defaultSink ? nullptr : currentSink;
    currentSink = sink ? sink : &defaultSink;
    return previous;
}

void logInfo(const String& text) noexcept { emit(ELogLevel::info, text, String(), String()); }

void logWarning(const String& text) noexcept { emit(ELogLevel::warning, text, String(), String()); }

void logError(const String& text) noexcept { emit(ELogLevel::error, text, String(), String()); }

void logError(const std::exception& error, const String& text, const String& detail) noexcept {
    try {
        // describeException runs before emit is entered and may throw, so it needs this try of its
        // own.
        emit(ELogLevel::error, text, detail, describeException(error));
    } catch (...) {
    }
}

void onExceptionInDestructorIgnored(const String& className, const std::exception& error, bool log) noexcept {
    if (!log) return;
    try {
        emit(ELogLevel::error, L"Exception in destructor of " + className + L" ignored.", String(),
             describeException(error));
    } catch (...) {
    }
}

}  // namespace vesk
