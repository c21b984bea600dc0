#include "sql/Scanner.h"

#include <cctype>
#include <climits>

#include "core/CoreException.h"

namespace pantu {

namespace {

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

// The C library's single-byte case mapping; codes outside 0-255 (including
// the negative values a signed wchar_t can carry) stay as they are.
// ASCII letters take the ASCII rule directly (SQL keywords are ASCII, and this
// is the hot path); 128-255 go through the C library.
wchar_t upperChar(wchar_t c) {
    if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - (L'a' - L'A'));
    if (c < 128 || c > 255) return c;
    return static_cast<wchar_t>(std::toupper(static_cast<int>(c)));
}

}  // namespace

const std::array<ParseToken, 128> Scanner::s_tokenTab = buildTokenTab();

Scanner::Scanner() { Initialize(std::wstring()); }

Scanner::Scanner(const std::wstring& text) { Initialize(text); }

Scanner::~Scanner() = default;

void Scanner::Initialize(const std::wstring& text) {
    if (text.size() > static_cast<size_t>(INT_MAX)) throw CoreException("SQL text too long");
    m_strSource = text;
    m_strUpperSource.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) m_strUpperSource[i] = upperChar(text[i]);
    m_nIndex = -1;
    m_nSourceLen = static_cast<int>(text.size());
    m_nLexemeBegin = 0;
    NextToken();
}

ParseToken Scanner::Classify(wchar_t c) {
    // Compared unsigned so that negative wide values are letters, not indexes.
    auto code = static_cast<uint32_t>(c);
    return code > 127 ? tokLETTER : s_tokenTab[code];
}

wchar_t Scanner::charAt(long index) const {
    return index >= 0 && index < m_nSourceLen ? m_strSource[static_cast<size_t>(index)] : 0;
}

ParseToken Scanner::CurrentTokenGet() const { return m_CurrentToken; }

wchar_t Scanner::CurrentChar() const { return charAt(m_nIndex); }

CheckPoint Scanner::CreateCheckPoint() const { return CheckPoint{m_nIndex, m_nLexemeBegin}; }

void Scanner::RestoreCheckPoint(const CheckPoint& cp) {
    m_nIndex = cp.m_nIndex - 1;
    m_nLexemeBegin = cp.m_nLexemeBegin;
    NextToken();
}

void Scanner::BeginLexeme() { m_nLexemeBegin = m_nIndex; }

std::wstring_view Scanner::lexemeView() const {
    if (m_nIndex <= m_nLexemeBegin) return std::wstring_view();
    return std::wstring_view(m_strSource.data() + m_nLexemeBegin, static_cast<size_t>(m_nIndex - m_nLexemeBegin));
}

std::wstring_view Scanner::upperLexemeView() const {
    if (m_nIndex <= m_nLexemeBegin) return std::wstring_view();
    return std::wstring_view(m_strUpperSource.data() + m_nLexemeBegin,
                             static_cast<size_t>(m_nIndex - m_nLexemeBegin));
}

std::wstring Scanner::EndLexeme() const { return std::wstring(lexemeView()); }

std::wstring Scanner::EndUpperLexeme() const { return std::wstring(upperLexemeView()); }

ParseToken Scanner::NextToken() {
    if (m_nIndex != m_nSourceLen) ++m_nIndex;
    m_CurrentToken = m_nIndex < m_nSourceLen ? Classify(m_strSource[static_cast<size_t>(m_nIndex)]) : tokEOS;
    return m_CurrentToken;
}

ParseToken Scanner::PeekNextToken() const {
    long i = static_cast<long>(m_nIndex) + 1;
    return i < m_nSourceLen ? Classify(charAt(i)) : tokEOS;
}

ParseToken Scanner::PeekNextNextToken() const {
    long i = static_cast<long>(m_nIndex) + 2;
    return i < m_nSourceLen ? Classify(charAt(i)) : tokEOS;
}

wchar_t Scanner::PeekNextChar() const { return charAt(static_cast<long>(m_nIndex) + 1); }

wchar_t Scanner::PeekNextNextChar() const { return charAt(static_cast<long>(m_nIndex) + 2); }

void Scanner::SkipToEndOfLine() {
    while (m_CurrentToken != tokEOS && !IsNewLine(m_CurrentToken)) NextToken();
}

bool Scanner::IsNewLine(ParseToken t) const { return t == tokNEWLN || t == tokRETURN || t == tokCRLF; }

bool Scanner::IsWhitespace(ParseToken t) const {
    return t == tokNEWLN || t == tokTAB || t == tokRETURN || t == tokSPACE || t == tokCRLF;
}

void Scanner::SkipWhitespace() {
    while (m_CurrentToken != tokEOS && IsWhitespace(m_CurrentToken)) NextToken();
}

void Scanner::Skip(int n) {
    for (int i = 0; i < n; ++i) NextToken();
}

std::wstring Scanner::Keyword() { return std::wstring(scanKeyword()); }

std::wstring_view Scanner::scanKeyword() {
    BeginLexeme();
    while (m_CurrentToken == tokLETTER) NextToken();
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
    const ParseToken quote = m_CurrentToken;
    NextToken();
    while (m_CurrentToken != tokEOS) {
        if (m_CurrentToken == quote) {
            // A doubled quote stands for one quote character and does not end the string.
            if (PeekNextToken() == quote) {
                Skip(2);
                continue;
            }
            NextToken();
            break;
        }
        NextToken();
    }
    const std::wstring_view lexeme = lexemeView();
    if (lexeme == L"''" || lexeme == L"\"\"")
        m_tempToken = Token::CONSTANT;
    else if (p_bDelimitedIdentifiers && lexeme[0] != L'\'')
        m_tempToken = Token::ID;
    else
        m_tempToken = Token::CONSTANT;
    return lexeme;
}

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
    const ParseToken t = m_CurrentToken;
    if (t == tokLETTER || t == tokDOLLAR || t == tokPERCENT || t == tokPOUND || t == tokUSCORE) {
        NextToken();
        for (;;) {
            const ParseToken c = m_CurrentToken;
            if (c == tokLETTER || c == tokDIGIT || c == tokATSIGN || c == tokDOLLAR || c == tokPOUND ||
                c == tokUSCORE || c == tokAMPER)
                NextToken();
            else
                break;
        }
    }
    return lexemeView();
}

std::wstring Scanner::checkForNotPredicates() { return std::wstring(scanNotPredicates()); }

std::wstring_view Scanner::scanNotPredicates() {
    const ParseToken t = m_CurrentToken;
    if (t == tokEQUAL || t == tokLESS || t == tokGREAT || t == tokLBRACK || t == tokRBRACK || t == tokEXCLA)
        NextToken();
    return lexemeView();
}

}  // namespace pantu
