/*
 * Builds the character-class table and implements the Scanner's readers. Each reader marks a
 * lexeme begin at the current character, walks forward with NextToken or jumpTo, and returns the
 * span up to where it stopped. The text is either copied into one buffer with the upper-case room
 * after it, or borrowed, in which case the buffer holds only the upper-case room. Some readers
 * leave a verdict in m_boolReturn or m_tempToken for the caller to read afterwards. Checkpoints
 * save the index and lexeme begin so a caller can back up and re-read.
 */
#include "sql/Scanner.h"

#include <cctype>
#include <algorithm>
#include <climits>

#include "core/CoreException.h"

namespace pantu {

namespace {

// Every code 0-127 not set below stays tokUNKN; for example form feed (12) is not mapped to
// tokFORMFD.
std::array<ParseToken, 128> buildTokenTab() {
    std::array<ParseToken, 128> tab;
    tab.fill(tokUNKN);
    tab[9] = tokTAB;
    tab[10] = tokNEWLN;
    tab[13] = tokRETURN;
    tab[' '] = tokSPACE;
    const struct {
        char c;
        ParseToken t;
    } punctuation[] = {
        {'!', tokEXCLA},  {'"', tokDQUOTE},  {'#', tokPOUND},  {'$', tokDOLLAR},  {'%', tokPERCENT},
        {'&', tokAMPER},  {'\'', tokSQUOTE}, {'(', tokLPARN},  {')', tokRPARN},   {'*', tokASTER},
        {'+', tokPLUS},   {',', tokCOMMA},   {'-', tokMINUS},  {'.', tokDOT},     {'/', tokSLASH},
        {':', tokCOLON},  {';', tokSEMI},    {'<', tokLESS},   {'=', tokEQUAL},   {'>', tokGREAT},
        {'?', tokQUEST},  {'@', tokATSIGN},  {'[', tokLBRACK}, {'\\', tokBSLASH}, {']', tokRBRACK},
        {'^', tokARROW},  {'_', tokUSCORE},  {'`', tokBQUOTE}, {'{', tokLBRACE},  {'|', tokVBAR},
        {'}', tokRBRACE}, {'~', tokTILDE},
    };
    for (const auto& p : punctuation) tab[static_cast<unsigned char>(p.c)] = p.t;
    for (int c = '0'; c <= '9'; ++c) tab[c] = tokDIGIT;
    for (int c = 'A'; c <= 'Z'; ++c) tab[c] = tokLETTER;
    for (int c = 'a'; c <= 'z'; ++c) tab[c] = tokLETTER;
    return tab;
}

// Every ParseToken value is below 64, so each class gets its own bit of the mask.
constexpr uint64_t bit(ParseToken t) { return uint64_t{1} << t; }

constexpr uint64_t kWhitespace = bit(tokNEWLN) | bit(tokTAB) | bit(tokRETURN) | bit(tokSPACE) | bit(tokCRLF);
// A digit can continue an identifier but not start one, so "1a" is not an identifier while "#t1"
// and "_x" are.
constexpr uint64_t kIdentifierStart = bit(tokLETTER) | bit(tokDOLLAR) | bit(tokPERCENT) | bit(tokPOUND) | bit(tokUSCORE);
constexpr uint64_t kIdentifierPart = bit(tokLETTER) | bit(tokDIGIT) | bit(tokATSIGN) | bit(tokDOLLAR) | bit(tokPOUND) |
                                     bit(tokUSCORE) | bit(tokAMPER);

}  // namespace

// Filled once during static initialisation.
const std::array<ParseToken, 128> Scanner::s_tokenTab = buildTokenTab();

Scanner::Scanner() { Initialize(std::wstring()); }

Scanner::Scanner(const std::wstring& text) { Initialize(text); }

Scanner::Scanner(const std::wstring& text, BorrowText) { start(text, true); }

Scanner::~Scanner() = default;

void Scanner::Initialize(const std::wstring& text) { start(text, false); }

// The length check comes before any allocation, so a refused text leaves nothing half set.
void Scanner::start(const std::wstring& text, bool borrow) {
    if (text.size() > static_cast<size_t>(INT_MAX)) throw CoreException("SQL text too long");
    const size_t n = text.size();
    // left unset: each part is written before it is read
    m_text.reset(new wchar_t[(borrow ? n : 2 * n) + 1]);
    if (borrow) {
        m_strSource = text.data();
        m_strUpperSource = m_text.get();
    } else {
        std::copy(text.begin(), text.end(), m_text.get());
        m_strSource = m_text.get();
        m_strUpperSource = m_text.get() + n;
    }
    // Starting one before the text lets NextToken move to 0 and classify it. An empty text gives
    // index 0 = length, so the current class is tokEOS.
    m_nIndex = -1;
    m_nSourceLen = static_cast<int>(text.size());
    m_nLexemeBegin = 0;
    NextToken();
}

void Scanner::RestoreCheckPoint(const CheckPoint& cp) {
    // Stepping back one and calling NextToken re-classifies the saved position, so m_CurrentToken
    // matches it again.
    m_nIndex = cp.m_nIndex - 1;
    m_nLexemeBegin = cp.m_nLexemeBegin;
    NextToken();
}

std::wstring Scanner::EndLexeme() const { return std::wstring(lexemeView()); }

// Upper-cases a fresh copy and leaves m_strUpperSource untouched, unlike upperLexemeView.
std::wstring Scanner::EndUpperLexeme() const {
    std::wstring upper(lexemeView());
    for (wchar_t& c : upper) c = UpperChar(c);
    return upper;
}

// UpperChar only sends codes 128-255 here. std::toupper maps them by the current C locale.
wchar_t Scanner::upperLatin1(wchar_t c) { return static_cast<wchar_t>(std::toupper(static_cast<int>(c))); }

// Stops on the line-break character itself, not after it.
void Scanner::SkipToEndOfLine() {
    while (m_CurrentToken != tokEOS && !IsNewLine(m_CurrentToken)) NextToken();
}

void Scanner::SkipWhitespace() {
    // For "  x" at index 0, scanWhile starts at 1 and stops at 2, the 'x'.
    if (IsWhitespace(m_CurrentToken)) jumpTo(scanWhile(m_nIndex + 1, kWhitespace));
}

// NextToken never passes the text length, so a count past the end simply stays on tokEOS.
void Scanner::Skip(int n) {
    for (int i = 0; i < n; ++i) NextToken();
}

std::wstring Scanner::Keyword() { return std::wstring(scanKeyword()); }

std::wstring_view Scanner::scanKeyword() {
    BeginLexeme();
    // Any code above 127 counts as a letter. A non-letter start leaves the position unchanged and
    // the lexeme empty.
    if (m_CurrentToken == tokLETTER) jumpTo(scanWhile(m_nIndex + 1, bit(tokLETTER)));
    return lexemeView();
}

bool Scanner::Comment() {
    while (m_CurrentToken != tokEOS) {
        if (m_CurrentToken == tokASTER && PeekNextChar() == L'/') {
            Skip(2);
            return true;
        }
        NextToken();
    }
    return false;
}

void Scanner::consumeDigits() {
    while (m_CurrentToken == tokDIGIT) NextToken();
}

std::wstring Scanner::Number() { return std::wstring(scanNumber()); }

// For "-12.5e3" everything is consumed and m_boolReturn stays true. For "1e+" the lexeme is "1e+"
// and m_boolReturn is false, the only case that clears it.
std::wstring_view Scanner::scanNumber() {
    BeginLexeme();
    m_boolReturn = true;
    if (m_CurrentToken == tokMINUS || m_CurrentToken == tokPLUS) NextToken();
    consumeDigits();
    if (m_CurrentToken == tokDOT) {
        NextToken();
        consumeDigits();
    }
    wchar_t c = CurrentChar();
    if (m_CurrentToken != tokEOS && (c == L'E' || c == L'e')) {
        NextToken();
        if (m_CurrentToken == tokPLUS || m_CurrentToken == tokMINUS) NextToken();
        if (m_CurrentToken != tokDIGIT) m_boolReturn = false;
        consumeDigits();
    }
    return lexemeView();
}

std::wstring Scanner::Hex() { return std::wstring(scanHex()); }

std::wstring_view Scanner::scanHex() {
    BeginLexeme();
    wchar_t next = PeekNextChar();
    // On failure nothing moves and the lexeme is empty. For "0x1F" NextToken reaches 'x', which is
    // a letter, so the loop takes "x1F". Any letter is taken, not only A-F.
    if (m_CurrentToken != tokEOS && CurrentChar() == L'0' && (next == L'x' || next == L'X')) {
        m_boolReturn = true;
        NextToken();
        while (m_CurrentToken == tokDIGIT || m_CurrentToken == tokLETTER) NextToken();
    } else {
        m_boolReturn = false;
    }
    return lexemeView();
}

std::wstring Scanner::String(bool p_bDelimitedIdentifiers) { return std::wstring(scanString(p_bDelimitedIdentifiers)); }

std::wstring_view Scanner::scanString(bool p_bDelimitedIdentifiers) {
    BeginLexeme();
    // The opening character's own class is the closing quote, so ' and " strings are read alike.
    const ParseToken quote = m_CurrentToken;
    NextToken();
    while (m_CurrentToken != tokEOS) {
        if (m_CurrentToken == quote) {
            // A doubled quote stands for one quote character and does not end the string.
            if (PeekNextToken() == quote) {
                // For 'it''s', both quotes are stepped over and kept in the lexeme as written.
                Skip(2);
                continue;
            }
            NextToken();
            break;
        }
        NextToken();
    }
    const std::wstring_view lexeme = lexemeView();
    // With delimited identifiers on, "col" becomes ID while 'col' stays CONSTANT. An empty quoted
    // pair is always CONSTANT. An unterminated string runs to the end of the text.
    if (lexeme == L"''" || lexeme == L"\"\"")
        m_tempToken = Token::CONSTANT;
    else if (p_bDelimitedIdentifiers && lexeme[0] != L'\'')
        m_tempToken = Token::ID;
    else
        m_tempToken = Token::CONSTANT;
    return lexeme;
}

// The flag is unused. "[my col]" returns "\"my col\"" typed ID and leaves the scanner after ']';
// an unterminated bracket takes the rest of the text.
std::wstring Scanner::ParseBrackets(bool) {
    NextToken();  // the '['
    BeginLexeme();
    while (m_CurrentToken != tokEOS && m_CurrentToken != tokRBRACK) NextToken();
    std::wstring inner = EndLexeme();
    if (m_CurrentToken == tokRBRACK) NextToken();
    m_tempToken = Token::ID;
    return L"\"" + inner + L"\"";
}

std::wstring Scanner::Variable() {
    // Narrower than scanIdentifier: only letters, digits and '_' follow a leading letter. A
    // non-letter start returns an empty text.
    BeginLexeme();
    if (m_CurrentToken == tokLETTER) {
        NextToken();
        while (m_CurrentToken == tokLETTER || m_CurrentToken == tokDIGIT || m_CurrentToken == tokUSCORE) NextToken();
    }
    return EndLexeme();
}

std::wstring Scanner::Identifier() { return std::wstring(scanIdentifier()); }

std::wstring_view Scanner::scanIdentifier() {
    BeginLexeme();
    // The start class is tested by shifting the mask: "_a1@b" is read whole, while "1a" gives an
    // empty lexeme.
    if (((kIdentifierStart >> m_CurrentToken) & 1) != 0) jumpTo(scanWhile(m_nIndex + 1, kIdentifierPart));
    return lexemeView();
}

std::wstring Scanner::checkForNotPredicates() { return std::wstring(scanNotPredicates()); }

// Sets no lexeme begin, so the returned span runs from the caller's earlier BeginLexeme through at
// most one more comparison or bang character.
std::wstring_view Scanner::scanNotPredicates() {
    const ParseToken t = m_CurrentToken;
    if (t == tokEQUAL || t == tokLESS || t == tokGREAT || t == tokLBRACK || t == tokRBRACK || t == tokEXCLA)
        NextToken();
    return lexemeView();
}

}  // namespace pantu
