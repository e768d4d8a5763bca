#include "TestDriverControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

CTestDriverControl::CTestDriverControl(const std::wstring& controlDevicePath)
    : device(controlDevicePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
             OPEN_EXISTING, 0) {}

DWORD CTestDriverControl::send(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                               DWORD* returned) {
    DWORD count = 0;
    BOOL ok = DeviceIoControl(device.get(), code, const_cast<void*>(input), inputLength, output, outputLength, &count,
                              nullptr);
    if (returned) *returned = count;
    return ok ? 0 : GetLastError();
}

void CTestDriverControl::require(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength) {
    DWORD error = send(code, input, inputLength, output, outputLength);
    if (error != 0) throw std::runtime_error("test driver control 0x" + std::to_string(code) + " failed: " + std::to_string(error));
}

std::vector<unsigned char> CTestDriverControl::getLastCreateRecord() {
    KVTD_CREATE_RECORD_COPY copy{};
    require(KVTD_IOCTL_GET_LAST_CREATE_RECORD, nullptr, 0, &copy, sizeof copy);
    if (copy.storedLength != copy.length) throw std::runtime_error("create record longer than the driver keeps");
    return std::vector<unsigned char>(copy.bytes, copy.bytes + copy.storedLength);
}

void CTestDriverControl::failNext(DWORD code, int status) {
    KVTD_STATUS_INPUT input{status};
    require(code, &input, sizeof input, nullptr, 0);
}

void CTestDriverControl::failNextCreate(int status) { failNext(KVTD_IOCTL_FAIL_NEXT_CREATE, status); }

void CTestDriverControl::setCreateReplySize(unsigned int size) {
    KVTD_REPLY_SIZE_INPUT input{size};
    require(KVTD_IOCTL_SET_CREATE_REPLY_SIZE, &input, sizeof input, nullptr, 0);
}

void CTestDriverControl::setQuerySchedule(unsigned int letterFirst, unsigned int letterLast, unsigned int nameFirst,
                                          unsigned int nameLast, bool unterminatedName, wchar_t reportedLetter) {
    KVTD_QUERY_SCHEDULE schedule{letterFirst, letterLast, nameFirst, nameLast, unterminatedName ? 1u : 0u,
                                 static_cast<unsigned int>(reportedLetter)};
    require(KVTD_IOCTL_SET_QUERY_SCHEDULE, &schedule, sizeof schedule, nullptr, 0);
}

void CTestDriverControl::failNextQuery(int status) { failNext(KVTD_IOCTL_FAIL_NEXT_QUERY, status); }

void CTestDriverControl::failNextRemove(int status) { failNext(KVTD_IOCTL_FAIL_NEXT_REMOVE, status); }

void CTestDriverControl::failNextDismount(int status) { failNext(KVTD_IOCTL_FAIL_NEXT_DISMOUNT, status); }

std::vector<KVTD_VOLUME_EVENT> CTestDriverControl::getVolumeEvents() {
    KVTD_VOLUME_EVENTS events{};
    require(KVTD_IOCTL_GET_VOLUME_EVENTS, nullptr, 0, &events, sizeof events);
    return std::vector<KVTD_VOLUME_EVENT>(events.events, events.events + std::min(events.count, KVTD_MAX_VOLUME_EVENTS));
}

std::vector<unsigned int> CTestDriverControl::getVolumeEventKinds(unsigned int deviceNumber) {
    std::vector<unsigned int> kinds;
    for (const KVTD_VOLUME_EVENT& event : getVolumeEvents())
        if (event.deviceNumber == deviceNumber) kinds.push_back(event.kind);
    return kinds;
}

void CTestDriverControl::forgetDisk(unsigned int deviceNumber) {
    KVTD_NUMBER_INPUT input{deviceNumber};
    require(KVTD_IOCTL_FORGET_DISK, &input, sizeof input, nullptr, 0);
}

DWORD CTestDriverControl::setDriveLinks(unsigned int letterMask, bool create) {
    KVTD_DRIVE_LINKS_INPUT input{letterMask, create ? 1u : 0u};
    KVTD_DRIVE_LINKS_OUTPUT output{};
    return send(KVTD_IOCTL_SET_DRIVE_LINKS, &input, sizeof input, &output, sizeof output);
}

KVTD_DISK_STATE CTestDriverControl::getDiskState(unsigned int deviceNumber) {
    KVTD_NUMBER_INPUT input{deviceNumber};
    KVTD_DISK_STATE state{};
    require(KVTD_IOCTL_GET_DISK_STATE, &input, sizeof input, &state, sizeof state);
    return state;
}

KVTD_COUNTERS CTestDriverControl::getCounters() {
    KVTD_COUNTERS counters{};
    require(KVTD_IOCTL_GET_COUNTERS, nullptr, 0, &counters, sizeof counters);
    return counters;
}

void CTestDriverControl::resetTestSettings() { require(KVTD_IOCTL_RESET_TEST_SETTINGS, nullptr, 0, nullptr, 0); }

CTestDriverControl::CExchange CTestDriverControl::exchange(unsigned int deviceNumber,
                                                           const std::vector<unsigned char>& bytes,
                                                           unsigned int expectLength, unsigned int timeoutMs) {
    if (bytes.size() > KVTD_MAX_RAW_BYTES || expectLength > KVTD_MAX_RAW_BYTES)
        throw std::runtime_error("raw exchange too long");
    auto input = std::make_unique<KVTD_RAW_EXCHANGE_INPUT>();
    std::memset(input.get(), 0, sizeof *input);
    input->deviceNumber = deviceNumber;
    input->sendLength = static_cast<unsigned int>(bytes.size());
    input->expectLength = expectLength;
    input->timeoutMs = timeoutMs;
    if (!bytes.empty()) std::memcpy(input->bytes, bytes.data(), bytes.size());
    auto output = std::make_unique<KVTD_RAW_EXCHANGE_OUTPUT>();
    std::memset(output.get(), 0, sizeof *output);
    require(KVTD_IOCTL_RAW_EXCHANGE, input.get(), KVTD_RAW_EXCHANGE_HEADER_SIZE + input->sendLength, output.get(),
            KVTD_RAW_EXCHANGE_HEADER_SIZE + (expectLength > 0 ? expectLength : 1));
    CExchange result{output->status, output->pipeBroken != 0,
                     std::vector<unsigned char>(output->bytes, output->bytes + output->receivedLength)};
    return result;
}

KVTD_SECOND_CONNECTION_OUTPUT CTestDriverControl::openSecondConnection(unsigned int deviceNumber, unsigned int waitMs) {
    KVTD_SECOND_CONNECTION_INPUT input{deviceNumber, waitMs};
    KVTD_SECOND_CONNECTION_OUTPUT output{};
    require(KVTD_IOCTL_SECOND_CONNECTION, &input, sizeof input, &output, sizeof output);
    return output;
}
