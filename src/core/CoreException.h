// CoreException — the one exception type thrown inside the library. Every
// exported function catches it and turns it into the calling thread's last
// error; it never crosses the C interface.
#ifndef PANTU_CORE_COREEXCEPTION_H
#define PANTU_CORE_COREEXCEPTION_H

#include <stdexcept>
#include <string>

#include "pantucore.h"

namespace pantu {

class CoreException : public std::runtime_error {
public:
    // Code 1000 with an empty message.
    CoreException();
    // The fixed text of `err`, or the general text when `err` has none.
    explicit CoreException(ErrorCode err);
    // Fixed text + "; Details: " + details.
    CoreException(ErrorCode err, const std::wstring& details);
    // As above, the narrow details widened byte by byte.
    CoreException(ErrorCode err, const std::string& details);
    CoreException(ErrorCode err, const char* details);
    // Plain-text argument errors: code 1000, the text as it stands.
    explicit CoreException(const std::string& text);
    explicit CoreException(const char* text);
    explicit CoreException(const std::wstring& text);
    explicit CoreException(const wchar_t* text);

    CoreException(const CoreException&) = default;
    CoreException& operator=(const CoreException&) = default;

    ErrorCode code() const { return errorCode; }
    std::wstring wwhat() const { return errorMessage; }

    // The fixed text of `err`, or null when the table has no row for it.
    static const std::wstring* description(ErrorCode err);
    // Each byte 0-255 becomes the character with that code.
    static std::wstring widen(const std::string& text);

    // A failure the server reported with `sqlcode`: code 1000, its text as
    // the server gave it, and the SQLCODE kept for the host.
    static CoreException fromServer(int sqlcode, const std::wstring& text);

    ErrorCode errorCode;
    std::wstring errorMessage;
    // The server's SQLCODE behind the failure; 0 when the server had no part.
    int sqlcode = 0;
};

}  // namespace pantu

#endif
