#pragma once

#include <vesk/Log.h>

#include <mutex>
#include <vector>

// Collects every log line while it exists; the lines keep their order.
class CLogCapture : public vesk::ILogSink {
public:
    CLogCapture();
    ~CLogCapture() override;

    void write(const vesk::CLogRecord& record) noexcept override;

    std::vector<vesk::CLogRecord> getRecords() const;
    // The text of each line, in order; with levels, prefixed "I ", "W " or "E ".
    std::vector<std::wstring> getTexts(bool withLevels = false) const;
    // How many lines contain part (in their text, detail or error text).
    size_t count(const std::wstring& part) const;
    size_t countErrors() const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<vesk::CLogRecord> records;
    vesk::ILogSink* previous;
};
