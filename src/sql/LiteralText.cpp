/*
 * Turns the literal tokens of an SQL statement into the text of replaced-literal parameters and
 * chooses a cast format for them. Quoted literals lose their outer quotes, and doubled quotes
 * collapse to one. A number with an exponent is rewritten as the shortest form of its double; any
 * other number loses a leading plus and its leading zeros, and identifiers pass unchanged.
 * becomeMarker rewrites a token as a '?' marker.
 */
#include "sql/LiteralText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "core/CoreException.h"
#include "sql/Parameter.h"
#include "sql/PreParserTables.h"
#include "sql/Token.h"

using namespace std::string_view_literals;

namespace pantu::preparse {

namespace {

bool hasAnyOf(std::wstring_view text, wchar_t a, wchar_t b, wchar_t c) {
    for (wchar_t ch : text)
        if (ch == a || ch == b || ch == c) return true;
    return false;
}
bool isQuoted(std::wstring_view text) { return !text.empty() && (text[0] == L'\'' || text[0] == L'"'); }

// True when the quoted lexeme ends with the quote that closes it (doubled
// quotes inside do not close it).
bool isTerminatedQuote(std::wstring_view text) {
    // A lone quote character never counts as terminated.
    if (text.size() < 2) return false;
    const wchar_t quote = text[0];
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != quote) continue;
        // Example: for 'it''s' the pair at indices 3-4 is skipped, and the quote at index 6, the
        // last, closes it.
        if (i + 1 < text.size() && text[i + 1] == quote) {
            ++i;
            continue;
        }
        // A closing quote before the end, as in 'a'b, fails the check.
        return i == text.size() - 1;
    }
    return false;
}

std::wstring unquote(std::wstring_view text) {
    if (!isTerminatedQuote(text)) throw CoreException(L"unmatched quote in " + std::wstring(text));
    const wchar_t quote = text[0];
    std::wstring out;
    out.reserve(text.size() - 2);
    // The loop stops before the closing quote: 'it''s' yields it's.
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        out += text[i];
        if (text[i] == quote) ++i;  // a doubled quote stands for one
    }
    return out;
}

// L'E' is passed twice only to fill the third slot; only e and E count.
bool hasExponent(std::wstring_view text) { return hasAnyOf(text, L'e', L'E', L'E'); }

// An approximate-numeric literal is written back in the shortest form that
// reads back as the same double, so no digit the user wrote is lost.
std::wstring normaliseExponent(std::wstring_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        // Any character outside ASCII is rejected before narrowing.
        if (c < 0 || c > 127) throw CoreException("Invalid Numeric Constant");
        narrow += static_cast<char>(c == L'E' ? L'e' : c);
    }
    // from_chars does not accept a leading '+', so it is removed first.
    if (!narrow.empty() && narrow[0] == '+') narrow.erase(0, 1);
    double value = 0;
    const char* end = narrow.data() + narrow.size();
    auto parsed = std::from_chars(narrow.data(), end, value, std::chars_format::general);
    // The whole text must parse; an out-of-range value or an infinity is refused.
    if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value))
        throw CoreException("Invalid Numeric Constant");
    char buffer[64];
    // to_chars without a precision writes the shortest text that reads back exactly: 1.50E+2
    // becomes 150, and 1.0e-1 becomes 0.1.
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::wstring(buffer, written.ptr);
}

std::wstring normaliseNumber(std::wstring_view text) {
    if (hasExponent(text)) return normaliseExponent(text);
    size_t start = (!text.empty() && text[0] == L'+') ? 1 : 0;
    const bool negative = start < text.size() && text[start] == L'-';
    if (negative) ++start;
    while (start < text.size() && text[start] == L'0') ++start;
    if (start == text.size()) return L"0";
    std::wstring out;
    out.reserve(text.size() - start + 1);
    if (negative) out += L'-';
    out += text.substr(start);
    return out;
}

// The value a literal token stands for. Identifiers (procedure arguments)
// are passed as written.
std::wstring literalText(std::wstring_view text, bool identifier) {
    if (isQuoted(text)) return unquote(text);
    if (identifier) return std::wstring(text);
    return normaliseNumber(text);
}

}  // namespace

// The same value as the text of a new replaced-literal parameter, written
// straight into the characters the parameter keeps in its own allocation.
Parameter* literalParameter(std::wstring_view text, bool identifier) {
    if (isQuoted(text)) {
        if (!isTerminatedQuote(text)) throw CoreException(L"unmatched quote in " + std::wstring(text));
        const wchar_t quote = text[0];
        // The capacity is the text less its two outer quotes; collapsing doubled quotes only
        // shortens it, so setTextLength records the real length.
        Parameter* parameter = Parameter::withText(text.size() - 2, Parameter::REPLACED_LITERAL, L'c');
        wchar_t* out = parameter->text();
        size_t length = 0;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            out[length++] = text[i];
            if (text[i] == quote) ++i;  // a doubled quote stands for one
        }
        parameter->setTextLength(length);
        return parameter;
    }
    // Identifiers and exponent forms go through a temporary string; plain numbers are trimmed
    // straight into the parameter below.
    if (identifier || hasExponent(text)) {
        const std::wstring value = literalText(text, identifier);
        Parameter* parameter = Parameter::withText(value.size(), Parameter::REPLACED_LITERAL, L'c');
        std::copy(value.begin(), value.end(), parameter->text());
        parameter->setTextLength(value.size());
        return parameter;
    }
    size_t start = (!text.empty() && text[0] == L'+') ? 1 : 0;
    const bool negative = start < text.size() && text[start] == L'-';
    if (negative) ++start;
    while (start < text.size() && text[start] == L'0') ++start;
    // One more than the remaining digits leaves room for the '-', or for the single '0' when no
    // digits remain.
    Parameter* parameter = Parameter::withText(text.size() - start + 1, Parameter::REPLACED_LITERAL, L'c');
    wchar_t* out = parameter->text();
    size_t length = 0;
    if (start == text.size()) {
        out[length++] = L'0';
    } else {
        if (negative) out[length++] = L'-';
        for (size_t i = start; i < text.size(); ++i) out[length++] = text[i];
    }
    parameter->setTextLength(length);
    return parameter;
}

// Quoted gives CAST_CHAR, and any e, E or '.' gives CAST_NUM. Otherwise the result is CAST_INT up
// to 21 characters (20 when led by '-'), so a 22-digit number is cast as character.
int castFormat(std::wstring_view text) {
    if (isQuoted(text)) {
        if (!isTerminatedQuote(text)) throw CoreException(L"unmatched quote in " + std::wstring(text));
        return Token::CAST_CHAR;
    }
    if (hasAnyOf(text, L'e', L'E', L'.')) return Token::CAST_NUM;
    const size_t limit = (!text.empty() && text[0] == L'-') ? 20 : 21;
    return text.size() <= limit ? Token::CAST_INT : Token::CAST_CHAR;
}

void becomeMarker(Token* token) {
    // Both texts borrow a string literal, whose storage lasts for the whole program.
    token->Lexeme = TokenText::borrow(L"?"sv);
    token->UpperLexeme = TokenText::borrow(L"?"sv);
    token->TokenType = Token::QUESTION_MARK;
    token->m_replaced = true;
    token->m_word = W_NONE;
}
}  // namespace pantu::preparse
