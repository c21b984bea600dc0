/*
 * Builds CoreException messages from a fixed table that maps each ErrorCode to a bracketed
 * category and a text. Constructors that take a code look up that text through fixedText. When
 * details are given, they append "; Details: " and the details. Constructors that take only text
 * keep it as the message, with the general code. Narrow text is widened byte by byte, and
 * std::runtime_error always gets an empty message, so wwhat is where the text is read.
 */
#include "core/CoreException.h"

#include <map>

namespace pantu {

namespace {

// The table is a function-local static built on the first call and returned by reference, so
// pointers that description hands out into it stay valid.
const std::map<ErrorCode, std::wstring>& errorCodeDescription() {
    static const std::map<ErrorCode, std::wstring> table = {
        {ERROR_NO_ERROR, L"<NO ERROR> No error"},
        {ERROR_GENERAL, L"<GENERAL ERROR> General error"},
        {ERROR_SYSTEM, L"<SYSTEM ERROR> System exception"},
        {ERROR_SERVER_TIMEOUT, L"<COMMUNICATION LINK ERROR> Server timed out"},
        {ERROR_SHARED_CON_ERROR, L"<COMMUNICATION LINK ERROR> Shared connection error"},
        {ERROR_FAILED_TO_CONNECT, L"<COMMUNICATION LINK ERROR> Failed to connect to server"},
        {ERROR_FAILED_TO_ACCEPT, L"<COMMUNICATION LINK ERROR> Failed to accept connection"},
        {ERROR_FAILED_TO_SEND, L"<COMMUNICATION LINK ERROR> Failed to send message"},
        {ERROR_FAILED_TO_RECEIVE, L"<COMMUNICATION LINK ERROR> Failed to receive message"},
        {ERROR_FAILED_TO_LISTEN, L"<COMMUNICATION LINK ERROR> Failed to start server"},
        {ERROR_SERVER_DISCONNECT, L"<COMMUNICATION LINK ERROR> Server disconnected"},
        {ERROR_LINK_FAILURE, L"<COMMUNICATION LINK ERROR> Communication link failure"},
        {ERROR_CONNECTION_CLOSED, L"<COMMUNICATION LINK ERROR> Connection closed."},
        {ERROR_BAD_ARG, L"<ARGUMENT ERROR> Bad argument type given."},
        {ERROR_LARGE_ARG, L"<ARGUMENT ERROR> Argument value too large"},
        {ERROR_EMPTY_ARG, L"<ARGUMENT ERROR> Empty argument given"},
        {ERROR_BAD_POS_ARG, L"<ARGUMENT ERROR> Argument in wrong position"},
        {ERROR_UNTERM_ARG, L"<ARGUMENT ERROR> Parameter unterminated"},
        {ERROR_NUM, L"<DATA ERROR> Invalid number"},
        {ERROR_DOUBLE, L"<DATA ERROR> Error converting to double"},
        {ERROR_FLOAT, L"<DATA ERROR> Error converting to float"},
        {ERROR_DECIMAL_OVERFLOW, L"<DATA ERROR> Decimal out of range"},
        {ERROR_NAN_TO_INT, L"<DATA ERROR> Cannot convert NAN to integer"},
        {ERROR_INF_TO_INT, L"<DATA ERROR> Cannot convert INF to integer"},
        {ERROR_OLD_PROTOCOL, L"<SUPPORT ERROR> connection failed: VARN xDBC protocol is not compatible"},
        {ERROR_8BIT_SERVER, L"<SUPPORT ERROR> Cannot connect to 8 bit server"},
        {ERROR_UNIMPL, L"<SUPPORT ERROR> Unimplemented method"},
        {ERROR_UNKNOWN, L"<SUPPORT ERROR> Unknown error occured"},
        {ERROR_NOT_LIST, L"<LIST ERROR> Buffer does not contain an VARN list"},
        {ERROR_WRONG_INDEX, L"<LIST ERROR> List index out of bounds"},
        {ERROR_UNKNOWN_TYPE, L"<LIST ERROR> Incorrect list format, unsupported type for VARNList"},
        {ERROR_UNKNOWN_ARG, L"<LIST ERROR> Cannot write argument in list: unknown list type detected"},
        {ERROR_END_OF_LIST, L"<LIST ERROR> List index out of bounds: End of list"},
        {ERROR_COMP_DOUBLE,
         L"<LIST ERROR> Cannot embed an VARNList with Compact Double enabled into an VARNList with Compact Double "
         L"disabled"},
        {ERROR_MESSAGE_TYPE, L"<COMMUNICATION ERROR> Unknown Message type"},
        {ERROR_MESSAGE_INVALID, L"<COMMUNICATION ERROR> Invalid Message received"},
        {ERROR_MESSAGE_SEQ, L"<COMMUNICATION ERROR> Message out of order"},
        {ERROR_MESSAGE_TOO_LARGE, L"<COMMUNICATION ERROR> Message too large"},
        {ERROR_BUFFER_TOO_SMALL, L"<BUFFER ERROR> Buffer overflowed, buffer size too small"},
        {ERROR_MEMORY_NREALLOC, L"<BUFFER ERROR> Memory can not be reallocated, see used constructor"},
    };
    return table;
}

// Built at load so that no exported function ever races to build it.
const bool s_tableBuilt = !errorCodeDescription().empty();

std::wstring fixedText(ErrorCode err) {
    const std::wstring* text = CoreException::description(err);
    // A code with no row falls back to ERROR_GENERAL's text, and this dereference needs that row
    // to exist. For example, an unlisted code gives "<GENERAL ERROR> General error" while
    // errorCode still holds the unlisted code.
    return text ? *text : *CoreException::description(ERROR_GENERAL);
}

}  // namespace

// Returns a pointer into the static table, not a copy; null means the code has no row.
const std::wstring* CoreException::description(ErrorCode err) {
    const auto& table = errorCodeDescription();
    auto it = table.find(err);
    return it == table.end() ? nullptr : &it->second;
}

std::wstring CoreException::widen(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    // The cast through unsigned char keeps bytes 128-255 non-negative: byte 0xE9 becomes character
    // 233 instead of a sign-extended negative value.
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return wide;
}

// The server's text is kept as given, under the general code, with no fixed text added. The
// sqlcode is stored so the host can read it.
CoreException CoreException::fromServer(int sqlcode, const std::wstring& text) {
    CoreException e(text);
    e.sqlcode = sqlcode;
    return e;
}

CoreException::CoreException() : std::runtime_error(""), errorCode(ERROR_GENERAL) {}

CoreException::CoreException(ErrorCode err) : std::runtime_error(""), errorCode(err), errorMessage(fixedText(err)) {
    (void)s_tableBuilt;
}

// Example: ERROR_EMPTY_ARG with details L"user" gives "<ARGUMENT ERROR> Empty argument given;
// Details: user".
CoreException::CoreException(ErrorCode err, const std::wstring& details)
    : std::runtime_error(""), errorCode(err), errorMessage(fixedText(err) + L"; Details: " + details) {}

// Narrow details are widened byte by byte and then take the wide-details path.
CoreException::CoreException(ErrorCode err, const std::string& details) : CoreException(err, widen(details)) {}

// A null details pointer counts as empty, so the message ends with "; Details: " and nothing after
// it.
CoreException::CoreException(ErrorCode err, const char* details)
    : CoreException(err, widen(details ? std::string(details) : std::string())) {}

CoreException::CoreException(const std::string& text)
    : std::runtime_error(""), errorCode(ERROR_GENERAL), errorMessage(widen(text)) {}

// Null text becomes an empty message, so std::string is never built from a null pointer.
CoreException::CoreException(const char* text) : CoreException(std::string(text ? text : "")) {}

CoreException::CoreException(const std::wstring& text)
    : std::runtime_error(""), errorCode(ERROR_GENERAL), errorMessage(text) {}

// Null wide text is treated the same way, becoming an empty message.
CoreException::CoreException(const wchar_t* text) : CoreException(std::wstring(text ? text : L"")) {}

}  // namespace pantu
