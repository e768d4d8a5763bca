#include "LogCapture.h"

CLogCapture::CLogCapture() : previous(vesk::setLogSink(this)) {}

CLogCapture::~CLogCapture() { vesk::setLogSink(previous); }

void CLogCapture::write(const vesk::CLogRecord& record) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
}

std::vector<vesk::CLogRecord> CLogCapture::getRecords() const {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
}

std::vector<std::wstring> CLogCapture::getTexts(bool withLevels) const {
    std::vector<std::wstring> texts;
    for (const auto& record : getRecords()) {
        std::wstring text;
        if (withLevels)
            text = record.level == vesk::ELogLevel::info ? L"I " : record.level == vesk::ELogLevel::warning ? L"W " : L"E ";
        text += record.text.toStdWString();
        texts.push_back(text);
    }
    return texts;
}

size_t CLogCapture::count(const std::wstring& part) const {
    size_t n = 0;
    for (const auto& record : getRecords()) {
        if (record.text.toStdWString().find(part) != std::wstring::npos ||
            record.detail.toStdWString().find(part) != std::wstring::npos ||
            record.errorText.toStdWString().find(part) != std::wstring::npos)
            ++n;
    }
    return n;
}

size_t CLogCapture::countErrors() const {
    size_t n = 0;
    for (const auto& record : getRecords())
        if (record.level == vesk::ELogLevel::error) ++n;
    return n;
}

void CLogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    records.clear();
}
