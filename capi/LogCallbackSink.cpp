#include "LogCallbackSink.h"

#include <memory>
#include <mutex>

namespace klv {

namespace {

// The installed sink. The framework's DLL can outlive this one, so the default sink is put
// back before this sink's code and object go.
struct CInstalledSink {
    std::mutex mutex;
    std::unique_ptr<CLogCallbackSink> sink;

    ~CInstalledSink() {
        if (sink) vesk::setLogSink(nullptr);
    }
};

CInstalledSink installed;

kalvimo_log_level levelOf(vesk::ELogLevel level) {
    switch (level) {
    case vesk::ELogLevel::info: return KALVIMO_LOG_INFO;
    case vesk::ELogLevel::warning: return KALVIMO_LOG_WARNING;
    case vesk::ELogLevel::error: break;
    }
    return KALVIMO_LOG_ERROR;
}

}  // namespace

CLogCallbackSink::CLogCallbackSink(kalvimo_log_callback callback, void* context) : callback(callback), context(context) {}

void CLogCallbackSink::write(const vesk::CLogRecord& record) noexcept {
    try {
        const vesk::String line = record.toLine(false);
        callback(context, levelOf(record.level), line.toWChar());
    } catch (...) {
        // A line that cannot be built is lost, as with the default sink.
    }
}

void CLogCallbackSink::install(kalvimo_log_callback callback, void* context) {
    std::unique_ptr<CLogCallbackSink> sink(callback ? new CLogCallbackSink(callback, context) : nullptr);
    std::lock_guard<std::mutex> lock(installed.mutex);
    vesk::setLogSink(sink.get());
    installed.sink = std::move(sink);
}

}  // namespace klv
