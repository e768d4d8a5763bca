#pragma once

#include "String.h"

#include <exception>

namespace vesk {

enum class ELogLevel { info, warning, error };

// One log line as the sink receives it. For an error line, errorText is the description of the
// error that was logged with it (empty when none was).
struct VESK_API CLogRecord {
    ELogLevel level;
    String text;
    String detail;
    String errorText;

    // The line as the default sink prints it.
    String toLine() const;
};

class VESK_API ILogSink {
public:
    virtual ~ILogSink();
    virtual void write(const CLogRecord& record) noexcept = 0;
};

// Replaces the process's log sink and returns the previous one; null restores the default sink,
// which writes each line to stderr. The sink is called under a lock, one line at a time.
VESK_API ILogSink* setLogSink(ILogSink* sink);

VESK_API void logInfo(const String& text) noexcept;
VESK_API void logWarning(const String& text) noexcept;
VESK_API void logError(const String& text) noexcept;
VESK_API void logError(const std::exception& error, const String& text, const String& detail) noexcept;

// Destructors never throw: what reaches one is reported here with the class that caught it.
VESK_API void onExceptionInDestructorIgnored(const String& className, const std::exception& error,
                                             bool log) noexcept;

}  // namespace vesk
