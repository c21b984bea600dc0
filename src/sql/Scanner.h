// Scanner — walks wide SQL text one character at a time, classifies each
// character, and reads the lexemes the tokenising pass asks for. All
// positions are character indexes into the text.
#ifndef PANTU_SQL_SCANNER_H
#define PANTU_SQL_SCANNER_H

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/Token.h"

namespace pantu {

// Class of one character.
enum ParseToken {
    tokUNKN = 0,
    tokBOFL = 1,
    tokEOFL = 2,
    tokEOS = 3,
    tokNEWLN = 4,
    tokTAB = 5,
    tokRETURN = 6,
    tokFORMFD = 7,
    tokLETTER = 8,
    tokDIGIT = 9,
    tokDOT = 10,
    tokARROW = 11,
    tokATSIGN = 12,
    tokDQUOTE = 13,
    tokLPARN = 14,
    tokDOLLAR = 15,
    tokPERCENT = 16,
    tokSQUOTE = 17,
    tokMINUS = 18,
    tokPLUS = 19,
    tokRPARN = 20,
    tokCOMMA = 21,
    tokSPACE = 22,
    tokSEMI = 23,
    tokASTER = 24,
    tokSLASH = 25,
    tokPOUND = 26,
    tokBSLASH = 27,
    tokUSCORE = 28,
    tokEQUAL = 29,
    tokLESS = 30,
    tokGREAT = 31,
    tokLBRACK = 32,
    tokRBRACK = 33,
    tokAMPER = 34,
    tokEXCLA = 35,
    tokQUEST = 36,
    tokCOLON = 37,
    tokVBAR = 38,
    tokLBRACE = 39,
    tokRBRACE = 40,
    tokBQUOTE = 41,
    tokTILDE = 42,
    tokCRLF = 43,
    tokNBSP = 44,
};

struct CheckPoint {
    int m_nIndex;
    int m_nLexemeBegin;
};

class Scanner final {
public:
    Scanner();
    // Texts longer than INT_MAX characters are refused: every position is an int.
    explicit Scanner(const std::wstring& text);
    // Asks a scanner to look at the caller's text instead of copying it.
    struct BorrowText {};
    // Looks at `text`, which the caller keeps, unchanged, for as long as the
    // scanner and every token read from it: a long statement is then not
    // copied once more only to be read.
    Scanner(const std::wstring& text, BorrowText);
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    virtual ~Scanner();

    void Initialize(const std::wstring& text);
    // Class of `c`: every code outside 0-127 is a letter. Compared unsigned
    // so that negative wide values are letters, not indexes.
    static ParseToken Classify(wchar_t c) {
        const auto code = static_cast<uint32_t>(c);
        return code > 127 ? tokLETTER : s_tokenTab[code];
    }

    // The walk is the hot path of the tokenising pass: defined here, so the
    // calls (direct, the class being final) are inlined.
    virtual ParseToken CurrentTokenGet() const { return m_CurrentToken; }
    virtual wchar_t CurrentChar() const { return charAt(m_nIndex); }
    virtual CheckPoint CreateCheckPoint() const { return CheckPoint{m_nIndex, m_nLexemeBegin}; }
    virtual void RestoreCheckPoint(const CheckPoint& cp);
    virtual void BeginLexeme() { m_nLexemeBegin = m_nIndex; }
    virtual std::wstring EndLexeme() const;
    virtual std::wstring EndUpperLexeme() const;
    virtual ParseToken NextToken() {
        if (m_nIndex != m_nSourceLen) ++m_nIndex;
        return classifyCurrent();
    }
    virtual ParseToken PeekNextToken() const {
        const long i = static_cast<long>(m_nIndex) + 1;
        return i < m_nSourceLen ? Classify(m_strSource[static_cast<size_t>(i)]) : tokEOS;
    }
    virtual ParseToken PeekNextNextToken() const {
        const long i = static_cast<long>(m_nIndex) + 2;
        return i < m_nSourceLen ? Classify(m_strSource[static_cast<size_t>(i)]) : tokEOS;
    }
    virtual wchar_t PeekNextChar() const { return charAt(static_cast<long>(m_nIndex) + 1); }
    virtual wchar_t PeekNextNextChar() const { return charAt(static_cast<long>(m_nIndex) + 2); }
    virtual void SkipToEndOfLine();
    virtual bool IsNewLine(ParseToken t) const { return t == tokNEWLN || t == tokRETURN || t == tokCRLF; }
    virtual bool IsWhitespace(ParseToken t) const {
        return t == tokNEWLN || t == tokTAB || t == tokRETURN || t == tokSPACE || t == tokCRLF;
    }
    virtual void SkipWhitespace();
    virtual void Skip(int n);
    virtual std::wstring Keyword();
    // Called after "/*" has been consumed; true when the closing "*/" was found.
    virtual bool Comment();
    virtual std::wstring Number();
    virtual std::wstring Hex();
    virtual std::wstring String(bool p_bDelimitedIdentifiers);
    virtual std::wstring ParseBrackets(bool p_bDelimitedIdentifiers);
    virtual std::wstring Variable();
    virtual std::wstring Identifier();
    virtual std::wstring checkForNotPredicates();

    // The readers above without a copy: each returns a view of the source
    // text (or of its upper-case copy) that lives as long as the scanner's
    // text. The virtual readers return copies of these.
    std::wstring_view lexemeView() const {
        if (m_nIndex <= m_nLexemeBegin) return std::wstring_view();
        return std::wstring_view(m_strSource + m_nLexemeBegin, static_cast<size_t>(m_nIndex - m_nLexemeBegin));
    }
    // Upper-cases the lexeme into the copy first (see m_strUpperSource).
    std::wstring_view upperLexemeView() { return upperSpan(m_nLexemeBegin, m_nIndex); }
    // The upper-case form of the text in [begin, end), written into the copy.
    std::wstring_view upperSpan(int begin, int end) {
        if (end <= begin) return std::wstring_view();
        for (int i = begin; i < end; ++i) m_strUpperSource[i] = UpperChar(m_strSource[i]);
        return std::wstring_view(m_strUpperSource + begin, static_cast<size_t>(end - begin));
    }
    // The C library's single-byte case mapping; codes outside 0-255
    // (including the negative values a signed wchar_t can carry) stay as
    // they are. ASCII takes the short way.
    static wchar_t UpperChar(wchar_t c) {
        const auto code = static_cast<uint32_t>(c);
        if (code - L'a' < 26u) return static_cast<wchar_t>(c - (L'a' - L'A'));
        return code - 128u < 128u ? upperLatin1(c) : c;
    }
    std::wstring_view scanKeyword();
    std::wstring_view scanNumber();
    std::wstring_view scanHex();
    std::wstring_view scanString(bool p_bDelimitedIdentifiers);
    std::wstring_view scanIdentifier();
    std::wstring_view scanNotPredicates();
    // Moves straight to `index` (0 to the text length), as NextToken would
    // have, one step at a time; the lexeme begin stays where it is.
    void jumpTo(int index) {
        m_nIndex = index;
        classifyCurrent();
    }

    // The text as given (the scanner's own copy, or the caller's text when
    // borrowed), and room of the same length (so indexes agree) for its
    // upper-case copy (after the copy of the text, in one buffer). The copy is written
    // span by span, only where a token needs the upper form of its text
    // (words, comments, odd characters): upperSpan, upperLexemeView and the
    // tokenising pass write a span before anything reads it.
    const wchar_t* m_strSource = nullptr;
    wchar_t* m_strUpperSource = nullptr;
    int m_nIndex = -1;
    int m_nSourceLen = 0;
    int m_nLexemeBegin = 0;
    Token::TOKEN m_tempToken = Token::UNKNOWN;
    bool m_boolReturn = false;
    // Built once when the library loads and never written again, so scanners
    // on different threads share it safely.
    static const std::array<ParseToken, 128> s_tokenTab;
    ParseToken m_CurrentToken = tokEOS;

private:
    std::unique_ptr<wchar_t[]> m_text;

    // Sets the scanner on `text`, copied into m_text unless `borrow`.
    void start(const std::wstring& text, bool borrow);
    static wchar_t upperLatin1(wchar_t c);

    wchar_t charAt(long index) const {
        return index >= 0 && index < m_nSourceLen ? m_strSource[static_cast<size_t>(index)] : 0;
    }
    ParseToken classifyCurrent() {
        m_CurrentToken = m_nIndex < m_nSourceLen ? Classify(m_strSource[static_cast<size_t>(m_nIndex)]) : tokEOS;
        return m_CurrentToken;
    }
    // Index of the first character at or after `from` whose class is not
    // in `classes` (a bit per ParseToken); the text length when none is.
    int scanWhile(int from, uint64_t classes) const {
        const wchar_t* text = m_strSource;
        int i = from;
        while (i < m_nSourceLen && ((classes >> Classify(text[i])) & 1) != 0) ++i;
        return i;
    }
    void consumeDigits();
};

}  // namespace pantu

#endif
