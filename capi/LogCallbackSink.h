#pragma once

#include "kalvimo.h"

#include <vesk/Log.h>

namespace klv {

// Hands each of the library's log lines to a C host's log callback.
class CLogCallbackSink : public vesk::ILogSink {
public:
    CLogCallbackSink(kalvimo_log_callback callback, void* context);

    void write(const vesk::CLogRecord& record) noexcept override;

    // Makes a sink for callback the process's log sink, or with a null callback puts the
    // default back. The previous sink of this kind is deleted: the framework swaps sinks under
    // the lock it writes under, so none of its writes is still running.
    static void install(kalvimo_log_callback callback, void* context);

private:
    kalvimo_log_callback callback;
    void* context;
};

}  // namespace klv
