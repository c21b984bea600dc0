#include "protocol/ConnectionInformation.h"

#include <cwctype>

#include "convert/CharacterSets.h"

namespace pantu {

const std::map<std::string, VARNLocale>& ConnectionInformation::toVARNLocale = CharacterSets::toVARNLocale();

namespace {

// The decimal digits at `pos`, saturated; 0 when there are none.
int64_t digitsAt(const std::wstring& text, size_t pos, size_t end) {
    int64_t value = 0;
    for (size_t i = pos; i < end && i < text.size() && std::iswdigit(text[i]); ++i) {
        if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
        value = value * 10 + (text[i] - L'0');
    }
    return value;
}

}  // namespace

void ConnectionInformation::parseServerVersion(const std::wstring& text) {
    const size_t bar = text.find(L'|');
    if (bar != std::wstring::npos) {
        serverVersion = text.substr(0, bar);
        varnInstallDir = text.substr(bar + 1);
    } else {
        serverVersion = text;
        if (!text.empty()) varnInstallDir = text;
    }

    // "... Version 1031.4.2 ...": the number 8 characters after "Version"
    // (the word and one separator) up to the next '.', then the minor number.
    const size_t word = serverVersion.find(L"Version");
    if (word == std::wstring::npos) return;
    const size_t start = word + 8;
    if (start >= serverVersion.size()) return;
    const size_t dot = serverVersion.find(L'.', start);
    serverMajor = digitsAt(serverVersion, start, dot);
    serverMinor = dot == std::wstring::npos ? 0 : digitsAt(serverVersion, dot + 1, std::wstring::npos);
}

}  // namespace pantu
