// Scanner — walks wide SQL text one character at a time, classifies each
// character, and reads the lexemes the tokenising pass asks for. All
// positions are character indexes into the text.
#ifndef PANTU_SQL_SCANNER_H
#define PANTU_SQL_SCANNER_H

#include <array>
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
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    virtual ~Scanner();

    void Initialize(const std::wstring& text);
    // Class of `c`: every code outside 0-127 is a letter.
    static ParseToken Classify(wchar_t c);

    virtual ParseToken CurrentTokenGet() const;
    virtual wchar_t CurrentChar() const;
    virtual CheckPoint CreateCheckPoint() const;
    virtual void RestoreCheckPoint(const CheckPoint& cp);
    virtual void BeginLexeme();
    virtual std::wstring EndLexeme() const;
    virtual std::wstring EndUpperLexeme() const;
    virtual ParseToken NextToken();
    virtual ParseToken PeekNextToken() const;
    virtual ParseToken PeekNextNextToken() const;
    virtual wchar_t PeekNextChar() const;
    virtual wchar_t PeekNextNextChar() const;
    virtual void SkipToEndOfLine();
    virtual bool IsNewLine(ParseToken t) const;
    virtual bool IsWhitespace(ParseToken t) const;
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
    std::wstring_view lexemeView() const;
    std::wstring_view upperLexemeView() const;
    std::wstring_view scanKeyword();
    std::wstring_view scanNumber();
    std::wstring_view scanHex();
    std::wstring_view scanString(bool p_bDelimitedIdentifiers);
    std::wstring_view scanIdentifier();
    std::wstring_view scanNotPredicates();

    std::wstring m_strSource;
    std::wstring m_strUpperSource;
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
    wchar_t charAt(long index) const;
    void consumeDigits();
};

}  // namespace pantu

#endif
