// Feeds arbitrary wide text to the pre-parser. Every input must either be
// pre-parsed or refused with a CoreException; anything else (a crash, a
// sanitizer report, another exception, a hang) is a finding.
//
// Input layout: byte 0 holds the options (delimited identifiers, row ids,
// caller-bound parameters). Then each byte below 0x80 is that ASCII
// character, so SQL-like text stays dense; a byte of 0x80 or above starts a
// 4-byte group read as one raw 32-bit wide character (NUL, surrogates,
// characters above U+FFFF and negative values included).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "sql/Parser.h"

namespace {

std::wstring wideText(const uint8_t* data, size_t size) {
    std::wstring text;
    text.reserve(size);
    for (size_t i = 0; i < size;) {
        if (data[i] < 0x80 || i + 4 > size) {
            text += static_cast<wchar_t>(data[i] & 0x7F);
            ++i;
        } else {
            uint32_t raw;
            std::memcpy(&raw, data + i, sizeof raw);
            text += static_cast<wchar_t>(raw);
            i += 4;
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t options = data[0];
    pantu::Parser parser(wideText(data + 1, size - 1), (options & 1) != 0, (options >> 1) % 3);
    // Caller-bound parameters change where literals are placed.
    for (int i = 0; i < ((options >> 3) & 3); ++i)
        parser.parameters()->add(new pantu::Parameter(
            std::wstring(L"bound"), i == 0 && (options & 0x20) ? pantu::Parameter::RETURN_VALUE : pantu::Parameter::UNKNOWN,
            L'?'));
    try {
        parser.preparse();
        (void)parser.getPreparsedSQL();
        (void)parser.getParameters();
        std::unique_ptr<pantu::ParameterCollection> exec(parser.getExecParams());
        pantu::ParameterCollection copy(*parser.parameters(), false);
        copy.updateNames();
    } catch (const pantu::CoreException&) {
        // a refusal is a valid answer
    }
    return 0;
}
