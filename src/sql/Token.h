// Token — one lexeme of SQL text as the pre-parser sees it: the text written
// back into the statement, the upper-case form used for every comparison, and
// the type the tokenising pass gave it.
#ifndef PANTU_SQL_TOKEN_H
#define PANTU_SQL_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <ostream>
#include <string>
#include <string_view>

namespace pantu {

// TokenText — the text of a token. Most tokens only look at characters that
// live elsewhere for as long as the token does (the statement text kept by
// the pre-parser's scanner, or a string literal), so no copy is made; text
// built or handed over by a caller is copied and owned. It reads like a
// constant wide string and converts to std::wstring and std::wstring_view.
class TokenText {
public:
    TokenText() noexcept = default;
    // Looks at `text`, which must outlive this object. A text too long for
    // the 32-bit length is refused (see tooLong).
    static TokenText borrow(std::wstring_view text) {
        TokenText t;
        t.m_data = text.data();
        t.m_size = checkedSize(text.size());
        return t;
    }
    // Keeps its own copy of `text`.
    static TokenText copy(std::wstring_view text) {
        TokenText t;
        t.assign(text);
        return t;
    }
    TokenText(const TokenText& other) : TokenText() {
        if (other.m_owned)
            assign(other.view());
        else
            *this = borrow(other.view());
    }
    TokenText(TokenText&& other) noexcept : m_data(other.m_data), m_size(other.m_size), m_owned(other.m_owned) {
        other.m_data = L"";
        other.m_size = 0;
        other.m_owned = false;
    }
    TokenText& operator=(const TokenText& other) {
        if (this == &other) return *this;
        if (other.m_owned) {
            assign(other.view());
        } else {
            release();
            m_data = other.m_data;
            m_size = other.m_size;
        }
        return *this;
    }
    TokenText& operator=(TokenText&& other) noexcept {
        if (this == &other) return *this;
        release();
        m_data = other.m_data;
        m_size = other.m_size;
        m_owned = other.m_owned;
        other.m_data = L"";
        other.m_size = 0;
        other.m_owned = false;
        return *this;
    }
    // Copies `text`.
    TokenText& operator=(std::wstring_view text) {
        assign(text);
        return *this;
    }
    TokenText& operator=(const std::wstring& text) { return *this = std::wstring_view(text); }
    TokenText& operator=(const wchar_t* text) { return *this = std::wstring_view(text); }
    ~TokenText() { release(); }

    const wchar_t* data() const noexcept { return m_data; }
    size_t size() const noexcept { return m_size; }
    size_t length() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    wchar_t operator[](size_t i) const noexcept { return m_data[i]; }
    const wchar_t* begin() const noexcept { return m_data; }
    const wchar_t* end() const noexcept { return m_data + m_size; }
    std::wstring_view view() const noexcept { return std::wstring_view(m_data, m_size); }
    std::wstring str() const { return std::wstring(m_data, m_size); }
    operator std::wstring_view() const noexcept { return view(); }
    operator std::wstring() const { return str(); }

    size_t find(std::wstring_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
    size_t find(wchar_t c, size_t pos = 0) const noexcept { return view().find(c, pos); }
    size_t rfind(std::wstring_view s, size_t pos = std::wstring_view::npos) const noexcept {
        return view().rfind(s, pos);
    }
    bool starts_with(wchar_t c) const noexcept { return m_size != 0 && m_data[0] == c; }
    std::wstring substr(size_t pos, size_t n = std::wstring::npos) const { return std::wstring(view().substr(pos, n)); }
    int compare(std::wstring_view s) const noexcept { return view().compare(s); }

    friend bool operator==(const TokenText& a, const TokenText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const TokenText& a, std::wstring_view b) noexcept { return a.view() == b; }
    friend bool operator==(const TokenText& a, const std::wstring& b) noexcept { return a.view() == b; }
    friend bool operator==(const TokenText& a, const wchar_t* b) noexcept { return a.view() == b; }
    friend std::wstring operator+(const std::wstring& a, const TokenText& b) {
        std::wstring out;
        out.reserve(a.size() + b.size());
        out += a;
        out += b.view();
        return out;
    }
    friend std::wstring operator+(const TokenText& a, const TokenText& b) {
        std::wstring out;
        out.reserve(a.size() + b.size());
        out += a.view();
        out += b.view();
        return out;
    }
    // Printed narrowed, one byte per character (for test output).
    friend std::ostream& operator<<(std::ostream& os, const TokenText& t) {
        for (wchar_t c : t) os << static_cast<char>(c);
        return os;
    }

private:
    void assign(std::wstring_view text) {
        const uint32_t size = checkedSize(text.size());
        wchar_t* copy = nullptr;
        if (!text.empty()) {
            copy = new wchar_t[text.size()];
            std::wmemcpy(copy, text.data(), text.size());
        }
        release();
        if (copy != nullptr) {
            m_data = copy;
            m_size = size;
            m_owned = true;
        }
    }
    void release() noexcept {
        if (m_owned) delete[] m_data;
        m_data = L"";
        m_size = 0;
        m_owned = false;
    }

    // Every token of a statement carries two texts and is walked by several
    // passes: a 32-bit length keeps the text at 16 bytes instead of 24. A
    // statement is at most INT_MAX characters long (the scanner refuses
    // more), so only a caller's own text can be too long, and it is refused
    // before anything is kept rather than cut short.
    static uint32_t checkedSize(size_t size) {
        if (size > UINT32_MAX) tooLong();
        return static_cast<uint32_t>(size);
    }
    [[noreturn]] static void tooLong();

    const wchar_t* m_data = L"";
    uint32_t m_size = 0;
    bool m_owned = false;
};

static_assert(sizeof(TokenText) <= sizeof(void*) + 8, "a token's texts are kept small: every pass walks them");

class Token final {
public:
    enum TOKEN {
        CONSTANT = 0,
        ID = 1,
        OP = 2,
        UNKNOWN = 3,
        VAR = 4,
        QUESTION_MARK = 5,
        DTS = 6,
        OPEN_PAREN = 7,
        CLOSE_PAREN = 8,
        COMMA = 9,
        NULL_VALUE = 10,
        NOT = 11,
        IS = 12,
        THEN = 13,
        DATATYPE = 14,
        ATSIGN = 15,
        HEX = 16,
        STRFUNCTION = 17,
        ELSE = 18,
        COLON = 19,
    };

    // Cast formats the replacement pass attaches to a replaced literal; the
    // server uses them to type the parameter.
    static constexpr int UNDEFINED = 0;
    static constexpr int CAST_CHAR32 = 1;
    static constexpr int CAST_CHAR128 = 2;
    static constexpr int CAST_CHAR512 = 3;
    static constexpr int CAST_CHAR = 4;
    static constexpr int CAST_INT = 10;
    static constexpr int CAST_NUM = 11;

    Token();
    explicit Token(TOKEN type);
    // Lexeme and upper form are both `lexeme`, unchanged.
    Token(TOKEN type, std::wstring lexeme);
    // Reserved words are written back in their upper form; everything else
    // keeps the spelling the user chose.
    Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme);
    // The same, for a caller that has already looked the upper form up in the
    // pre-parser's word table (whether it is reserved, and its word code).
    // The token looks at both texts, which must outlive it.
    Token(TOKEN type, std::wstring_view lexeme, std::wstring_view upperLexeme, bool reserved, uint8_t word)
        : Lexeme(TokenText::borrow(reserved ? upperLexeme : lexeme)),
          UpperLexeme(TokenText::borrow(upperLexeme)),
          TokenType(type),
          m_word(word) {}

    virtual TOKEN TokenTypeGet() const { return TokenType; }
    virtual void TokenTypeSet(TOKEN type) { TokenType = type; }
    virtual ~Token() = default;
    virtual bool UpperEquals(const std::wstring& text) const;
    virtual bool UpperContains(const std::wstring& text) const;

    TokenText Lexeme;
    TokenText UpperLexeme;
    bool m_replaced = false;
    int m_format = UNDEFINED;
    TOKEN TokenType = UNKNOWN;
    // Code of UpperLexeme in the pre-parser's word table (0 for words the
    // replacement rules do not name), so the rules switch on a number instead
    // of comparing texts. Every constructor sets it from UpperLexeme, and the
    // pre-parser resets it whenever it rewrites UpperLexeme.
    uint8_t m_word = 0;
};

}  // namespace pantu

#endif
