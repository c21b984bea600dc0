// TextWriter — writes the pre-parser's rewritten statement text through a
// pointer into room made ahead of time.
#ifndef PANTU_SQL_TEXTWRITER_H
#define PANTU_SQL_TEXTWRITER_H

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace pantu::preparse {

using namespace std::string_view_literals;

// Writes a statement text through a pointer into room made ahead of time;
// the room grows (doubling) only when a token needs more than is left.
class TextWriter {
public:
    TextWriter(std::wstring& out, size_t expected) : m_out(out) {
        m_out.resize(expected);
        m_w = m_out.data();
        m_end = m_w + m_out.size();
    }
    // Room for `n` more characters, to be written with the calls below.
    void reserve(size_t n) {
        if (static_cast<size_t>(m_end - m_w) < n) grow(n);
    }
    void put(wchar_t c) { *m_w++ = c; }
    void put(std::wstring_view text) {
        for (wchar_t c : text) *m_w++ = c;
    }
    // ":%qpar(n)" without going through the wide printf machinery.
    void putMarker(int n) {
        wchar_t digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<wchar_t>(L'0' + n % 10);
            n /= 10;
        } while (n > 0 && count < 12);
        put(L":%qpar("sv);
        while (count > 0) *m_w++ = digits[--count];
        *m_w++ = L')';
    }
    // Takes the last character back.
    void unput() { --m_w; }
    // Cuts the text to what was written.
    void finish() { m_out.resize(static_cast<size_t>(m_w - m_out.data())); }

private:
    void grow(size_t n) {
        const size_t used = static_cast<size_t>(m_w - m_out.data());
        m_out.resize(std::max(2 * m_out.size(), used + n));
        m_w = m_out.data() + used;
        m_end = m_out.data() + m_out.size();
    }

    std::wstring& m_out;
    wchar_t* m_w;
    wchar_t* m_end;
};

}  // namespace pantu::preparse

#endif
