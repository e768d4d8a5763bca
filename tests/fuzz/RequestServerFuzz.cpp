// The proxy request server fed arbitrary bytes as the driver's side of the pipe, over the
// in-process connection, with memory host streams.
//
// Input: one byte that chooses the host streams, then the bytes the driver sends, as they go on
// the wire. The harness reads those bytes as the server must, keeps a model of the streams, and
// checks every answer against it: no answer claims more than was asked or than the stream
// holds, read data is the stream's bytes, writes and trims touch nothing outside their ranges,
// a request that cannot be answered ends the thread, and tear-down returns.
#include "InProcessConnection.h"
#include "TestStreams.h"

#include "VirtualDiskControllerCallbackHandler.h"

#include <vesk/DataStream.h>
#include <vesk/Log.h>
#include <vesk/MemoryStream.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

struct CAccess : klv::CVirtualDiskController {
    using CHandler = klv::CVirtualDiskController::CCallbackHandler;
};
using CHandler = CAccess::CHandler;
using CRanges = std::vector<std::pair<long long, long long>>;

// Long enough for a loaded machine, short enough that a server that never answers is a finding.
constexpr int answerTimeoutMs = 10000;
constexpr int finishTimeoutMs = 10000;

class CNullLog : public vesk::ILogSink {
public:
    void write(const vesk::CLogRecord&) noexcept override {}
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "RequestServerFuzz: %s\n", what);
    std::abort();
}

void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

std::vector<unsigned char> seeded(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131) ^ (i >> 8) ^ seed);
    return bytes;
}

unsigned long long availableFrom(size_t size, unsigned long long offset) {
    return offset >= size ? 0 : size - offset;
}

// The bytes of the input still to be read as the driver's requests.
class CCursor {
public:
    CCursor(const uint8_t* data, size_t size) : data(data), size(size), position(0) {}
    size_t getRemaining() const { return size - position; }
    size_t getPosition() const { return position; }
    // False when the input ends first; the field is then incomplete.
    bool field(unsigned long long& value) {
        if (getRemaining() < 8) return false;
        value = vesk::CDataInStream::decodeUInt64(data + position);
        position += 8;
        return true;
    }
    bool skip(unsigned long long length) {
        if (getRemaining() < length) return false;
        position += static_cast<size_t>(length);
        return true;
    }
    const uint8_t* at(size_t offset) const { return data + offset; }

private:
    const uint8_t* data;
    size_t size;
    size_t position;
};

// The server's work buffer: data and range lists of total bytes go through it in chunks of at
// most its size, so a request cut short after arrived bytes has had its whole chunks served.
constexpr unsigned long long workBufferSize = 0x100000;

size_t servedBeforeTheCut(unsigned long long total, size_t arrived) {
    unsigned long long served = 0;
    while (served < total) {
        const unsigned long long chunk = std::min(total - served, workBufferSize);
        if (served + chunk > arrived) break;
        served += chunk;
    }
    return static_cast<size_t>(served);
}

// How the last request left the server.
enum class EEnd { quiet, endsThread, truncated };

class CHarness {
public:
    explicit CHarness(uint8_t config) {
        static const size_t sizes[] = {0, 1, 511, 4096, 10000, 70001};
        writable = (config & 1) != 0;
        const bool discardable = (config & 2) != 0;
        const bool separateOut = (config & 4) != 0;
        inModel = seeded(sizes[(config >> 3) % 6], 1);
        if (writable) {
            // The usual host: one stream for both; or an output stream of another size.
            outModel = separateOut ? seeded(sizes[(config >> 6) % 4 + 1], 2) : inModel;
            outStream = discardable ? new CDiscardingStream(outModel) : new vesk::CMemoryStream(outModel);
            takesDiscards = discardable;
        }
        sameStream = writable && !separateOut;
        inStream = sameStream ? outStream : vesk::P<vesk::CMemoryStream>(new vesk::CMemoryStream(inModel));
        readModel = sameStream ? &outModel : &inModel;

        handler = new CHandler(inStream.get(), outStream.get());
        auto ends = CInProcessConnection::createPair();
        server = ends.first;
        driver = ends.second;
        fromServer = new vesk::CDataInStream(driver->getInStream().get());
        handler->onConnect(server.get());
    }

    void run(const uint8_t* data, size_t size) {
        CCursor cursor(data, size);
        EEnd end = EEnd::quiet;
        while (cursor.getRemaining() > 0 && end == EEnd::quiet) end = expectRequest(cursor);
        // Everything up to the end of the last request, or all of a request cut short, goes out
        // at once; the answers follow.
        const size_t sent = end == EEnd::truncated ? size : cursor.getPosition();
        if (sent > 0) driver->write(data, static_cast<int>(sent));
        for (const auto& answer : answers) checkAnswer(answer);

        // The rest of a request cut short never comes: once the server has taken every byte, and
        // so has finished the answers before it, the driver leaves.
        if (end == EEnd::truncated) {
            check(driver->waitUntilPeerTookAll(answerTimeoutMs), "the server stopped reading");
            driver->close();
        }
        if (end != EEnd::quiet) check(handler->waitUntilFinished(finishTimeoutMs), "the thread did not end");
        handler->stop(false);
        check(handler->waitUntilFinished(finishTimeoutMs), "tear-down did not return");
        check(!fromServer->waitForData(0), "an answer nobody asked for");
        checkStreams();
    }

private:
    struct CAnswer {
        std::vector<unsigned long long> fields;
        std::vector<unsigned char> data;
    };

    // Reads one request as the server must, and notes the answer it must give.
    EEnd expectRequest(CCursor& cursor) {
        unsigned long long code = 0;
        if (!cursor.field(code)) return EEnd::truncated;
        switch (code) {
        case 0: return EEnd::quiet;
        case 1:
            answers.push_back({{inModel.size(), 1, writable ? 2ULL : 3ULL}, {}});
            return EEnd::quiet;
        case 2: {
            unsigned long long offset = 0, length = 0;
            if (!cursor.field(offset) || !cursor.field(length)) return EEnd::truncated;
            const std::vector<unsigned char>& bytes = *readModel;
            const unsigned long long served = std::min(length, availableFrom(bytes.size(), offset));
            CAnswer answer{{0, served}, {}};
            if (served > 0) answer.data.assign(bytes.begin() + offset, bytes.begin() + offset + served);
            answers.push_back(answer);
            return EEnd::quiet;
        }
        case 3: {
            unsigned long long offset = 0, length = 0;
            if (!cursor.field(offset) || !cursor.field(length)) return EEnd::truncated;
            const size_t dataAt = cursor.getPosition();
            const unsigned long long written =
                writable ? std::min(length, availableFrom(outModel.size(), offset)) : 0;
            if (!cursor.skip(length)) {
                const size_t served = servedBeforeTheCut(written, cursor.getRemaining());
                if (served > 0) std::copy(cursor.at(dataAt), cursor.at(dataAt) + served, outModel.begin() + offset);
                cursor.skip(cursor.getRemaining());
                return EEnd::truncated;
            }
            if (written > 0) std::copy(cursor.at(dataAt), cursor.at(dataAt) + written, outModel.begin() + offset);
            answers.push_back({{writable ? 0ULL : 19ULL, written}, {}});
            return EEnd::quiet;
        }
        case 4: {
            unsigned long long flags = 0, length = 0;
            if (!cursor.field(flags) || !cursor.field(length)) return EEnd::truncated;
            if (length > 0xFFFFFFFFULL) return EEnd::endsThread;
            if (!cursor.skip(length)) return EEnd::truncated;
            answers.push_back({{1, 0}, {}});
            return EEnd::quiet;
        }
        case 6: {
            unsigned long long length = 0;
            if (!cursor.field(length)) return EEnd::truncated;
            const size_t listAt = cursor.getPosition();
            const bool whole = length % 16 == 0;
            const size_t served = servedBeforeTheCut(length, cursor.getRemaining());
            const bool complete = cursor.skip(length);
            if (complete) answers.push_back({{!whole ? 87ULL : !writable ? 19ULL : 0ULL}, {}});
            else cursor.skip(cursor.getRemaining());
            if (whole && takesDiscards) expectDiscards(cursor, listAt, served);
            return complete ? EEnd::quiet : EEnd::truncated;
        }
        default: return EEnd::endsThread;
        }
    }

    void expectDiscards(const CCursor& cursor, size_t listAt, size_t length) {
        for (size_t at = listAt; at < listAt + length; at += 16) {
            const unsigned long long offset = vesk::CDataInStream::decodeUInt64(cursor.at(at));
            const unsigned long long wanted = vesk::CDataInStream::decodeUInt64(cursor.at(at + 8));
            const unsigned long long clipped = std::min(wanted, availableFrom(outModel.size(), offset));
            if (clipped == 0) continue;
            std::fill(outModel.begin() + offset, outModel.begin() + offset + clipped, CDiscardingStream::fill);
            discards.emplace_back(static_cast<long long>(offset), static_cast<long long>(clipped));
        }
    }

    void checkAnswer(const CAnswer& expected) {
        for (unsigned long long field : expected.fields) {
            check(fromServer->waitForData(answerTimeoutMs), "no answer");
            check(fromServer->readUInt64() == field, "an answer field differs from the model");
        }
        if (expected.data.empty()) return;
        std::vector<unsigned char> data(expected.data.size());
        fromServer->read(data.data(), static_cast<int>(data.size()));
        check(data == expected.data, "read data differs from the stream's bytes");
    }

    static void checkBytes(const std::vector<unsigned char>& bytes, const std::vector<unsigned char>& model,
                           const char* what) {
        if (bytes == model) return;
        const auto differ = std::mismatch(bytes.begin(), bytes.end(), model.begin(), model.end());
        std::fprintf(stderr, "RequestServerFuzz: %zu bytes, model %zu; first difference at %td\n", bytes.size(),
                     model.size(), differ.first - bytes.begin());
        fail(what);
    }

    void checkStreams() {
        if (outStream) checkBytes(outStream->getBytes(), outModel, "a write or trim touched bytes outside its range");
        if (!sameStream) checkBytes(inStream->getBytes(), inModel, "the input stream changed");
        if (takesDiscards) {
            auto* recorder = static_cast<CDiscardingStream*>(outStream.get());
            check(recorder->getDiscards() == discards, "trims differ from the clipped ranges");
        }
    }

    bool writable = false;
    bool sameStream = false;
    bool takesDiscards = false;
    std::vector<unsigned char> inModel, outModel;
    const std::vector<unsigned char>* readModel = nullptr;
    CRanges discards;
    std::vector<CAnswer> answers;

    vesk::P<vesk::CMemoryStream> inStream, outStream;
    vesk::P<CHandler> handler;
    vesk::P<CInProcessConnection> server, driver;
    vesk::P<vesk::CDataInStream> fromServer;
};

}  // namespace

// The server's log lines go nowhere, unless KALVIMO_FUZZ_LOG is set to see them for a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static CNullLog quiet;
    if (!std::getenv("KALVIMO_FUZZ_LOG")) vesk::setLogSink(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CHarness harness(data[0]);
    harness.run(data + 1, size - 1);
    return 0;
}
