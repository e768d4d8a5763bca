#pragma once

#include "Props.h"

#include <exception>
#include <memory>
#include <string>

namespace vesk {

// The one error type: a message, a category ("sys" for failed system calls, empty for the
// system's own checks), a signed 64-bit code, properties and an optional cause.
class VESK_API CError : public std::exception {
public:
    explicit CError(const String& message, const String& category = String(), long long code = -1,
                    const CProps& props = CProps(), const CError* cause = nullptr);
    CError(const CError& other);
    CError& operator=(const CError& other);
    ~CError() override;

    const String& getMessage() const { return message; }
    const String& getCategory() const { return category; }
    long long getCode() const { return code; }
    const CProps& getProps() const { return props; }
    const CError* getCause() const { return cause.get(); }

    // "message [category code] (key=value; ...) <- cause"
    String getDescription() const;
    const char* what() const noexcept override;

    // A copy of the same dynamic type, so that a cause keeps what it was.
    virtual CError* clone() const;

private:
    String message;
    String category;
    long long code;
    CProps props;
    std::shared_ptr<const CError> cause;
    std::string whatText;
};

// Invalid path texts.
class VESK_API CBadPathError : public CError {
public:
    explicit CBadPathError(const String& message);
    CError* clone() const override;
};

// Throws a CError of category "sys" with code as the system's error number. Its message is the
// system's text for that number.
[[noreturn]] VESK_API void throwSysError(long long code, const CProps& props);

// The calling thread's last system error number (GetLastError on Windows, errno elsewhere).
VESK_API long long getLastSysError();

// The system's text for an error number, without trailing line breaks.
VESK_API String getSysErrorText(long long code);

// The text of any exception: a CError's description or what().
VESK_API String describeException(const std::exception& error);

}  // namespace vesk
