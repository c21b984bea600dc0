// PreParser, tokenising: the statement text to the token list.
#include "sql/PreParser.h"

#include <cstdint>
#include <string_view>

#include "core/CoreException.h"
#include "sql/PreParserTables.h"
#include "sql/TokenQueries.h"

using namespace std::string_view_literals;

namespace pantu {

using namespace preparse;

// Tokens borrow their texts: either string literals or spans of the
// scanner's source and upper-case copy, which the pre-parser keeps for as
// long as the token list (Tokenize replaces both together).
// Lexemes appended as they stand are punctuation, operators, literals,
// markers and the lower-case date escapes: never a reserved or coded word.
void PreParser::append(Token::TOKEN type, std::wstring_view lexeme) {
    if (type != Token::UNKNOWN && type != Token::OPEN_PAREN && type != Token::CLOSE_PAREN && type != Token::COMMA)
        ++m_valueTokens;  // may become a parameter
    if (isMarker(type)) ++m_markerTokens;
    m_Tokens->Emplace(type, lexeme, lexeme, false, uint8_t{W_NONE});
}

void PreParser::appendUpper(Token::TOKEN type, std::wstring_view lexeme, std::wstring_view upper) {
    const WordInfo info = s_WordTable.find(upper);
    m_Tokens->Emplace(type, lexeme, upper, info.reserved, info.word);
}

namespace {

constexpr uint64_t classBit(ParseToken t) { return uint64_t{1} << t; }
constexpr uint64_t kBlankClasses =
    classBit(tokNEWLN) | classBit(tokTAB) | classBit(tokRETURN) | classBit(tokSPACE) | classBit(tokCRLF);
constexpr uint64_t kWordStart =
    classBit(tokLETTER) | classBit(tokDOLLAR) | classBit(tokPERCENT) | classBit(tokPOUND) | classBit(tokUSCORE);
constexpr uint64_t kWordPart = classBit(tokLETTER) | classBit(tokDIGIT) | classBit(tokATSIGN) | classBit(tokDOLLAR) |
                               classBit(tokPOUND) | classBit(tokUSCORE) | classBit(tokAMPER);
constexpr uint64_t kNotPredicate = classBit(tokEQUAL) | classBit(tokLESS) | classBit(tokGREAT) | classBit(tokLBRACK) |
                                   classBit(tokRBRACK) | classBit(tokEXCLA);

bool inClasses(uint64_t classes, ParseToken t) { return ((classes >> t) & 1) != 0; }

}  // namespace

// The common tokens that need no scanner reader: punctuation, comparison
// operators, plain numbers and quoted text. Returns the index after the
// token, or `i` itself when the token is not one of them (a hex or exponent
// number, a sign, a comment, a marker...), which tokenizeOne then reads. The
// tokens are exactly those tokenizeOne would have made.
[[gnu::always_inline]] inline int PreParser::tokenizeQuick(ParseToken c, int i) {
    const Scanner& s = *m_Scanner;
    const wchar_t* source = s.m_strSource;
    const int length = s.m_nSourceLen;
    const auto charAt = [&](int k) { return k < length ? source[k] : wchar_t{0}; };
    const auto classAt = [&](int k) { return k < length ? Scanner::Classify(source[k]) : tokEOS; };
    const auto span = [&](int end) { return std::wstring_view(source + i, static_cast<size_t>(end - i)); };
    // An operator character, joined with a following `a` or `b`.
    const auto op = [&](wchar_t a, wchar_t b) {
        const wchar_t n = charAt(i + 1);
        const int end = i + 1 < length && n != 0 && (n == a || n == b) ? i + 2 : i + 1;
        append(Token::OP, span(end));
        return end;
    };
    switch (c) {
        case tokLPARN:
            append(Token::OPEN_PAREN, L"("sv);
            return i + 1;
        case tokRPARN:
            append(Token::CLOSE_PAREN, L")"sv);
            return i + 1;
        case tokCOMMA:
            append(Token::COMMA, L","sv);
            return i + 1;
        case tokQUEST:
            append(Token::QUESTION_MARK, L"?"sv);
            return i + 1;
        case tokASTER:
        case tokGREAT:
        case tokEXCLA:
            return op(L'=', L'=');
        case tokEQUAL:
            return op(L'*', L'*');
        case tokLESS:
            return op(L'=', L'>');
        case tokDOT:
            if (classAt(i + 1) != tokDIGIT) {
                append(Token::UNKNOWN, L"."sv);
                return i + 1;
            }
            [[fallthrough]];
        case tokDIGIT: {
            const wchar_t x = charAt(i + 1);
            if (source[i] == L'0' && (x == L'x' || x == L'X')) return i;  // hex
            int end = i;
            while (classAt(end) == tokDIGIT) ++end;
            if (classAt(end) == tokDOT)
                for (++end; classAt(end) == tokDIGIT;) ++end;
            const wchar_t e = charAt(end);
            if (end < length && (e == L'e' || e == L'E')) return i;  // exponent
            append(Token::CONSTANT, span(end));
            return end;
        }
        case tokSQUOTE:
        case tokDQUOTE: {
            // up to the closing quote; a doubled quote stands for one
            const wchar_t quote = source[i];
            int end = i + 1;
            while (end < length) {
                if (source[end] != quote) {
                    ++end;
                } else if (end + 1 < length && source[end + 1] == quote) {
                    end += 2;
                } else {
                    ++end;
                    break;
                }
            }
            const std::wstring_view lexeme = span(end);
            const bool empty = lexeme.size() == 2 && lexeme[1] == quote;
            append(!empty && m_bDelimitedIdentifiers && quote != L'\'' ? Token::ID : Token::CONSTANT, lexeme);
            return end;
        }
        default:
            return i;
    }
}

// The word that starts at `begin` (an identifier, or NOT with the operator
// character that may follow it); returns the index after it.
[[gnu::always_inline]] inline int PreParser::tokenizeWordAt(int begin) {
    const Scanner& s = *m_Scanner;
    const wchar_t* source = s.m_strSource;
    wchar_t* upper = s.m_strUpperSource;
    const int length = s.m_nSourceLen;
    // the upper-case copy of the word is written as the word is read
    upper[begin] = Scanner::UpperChar(source[begin]);
    int end = begin + 1;
    for (; end < length; ++end) {
        const wchar_t c = source[end];
        if (!inClasses(kWordPart, Scanner::Classify(c))) break;
        upper[end] = Scanner::UpperChar(c);
    }
    const auto view = [&](const wchar_t* text) { return std::wstring_view(text + begin, static_cast<size_t>(end - begin)); };
    WordInfo info = s_WordTable.find(view(upper));
    const Token::TOKEN type = info.type;
    if (type == Token::NOT && end < length && inClasses(kNotPredicate, Scanner::Classify(source[end]))) {
        upper[end] = Scanner::UpperChar(source[end]);
        ++end;  // "NOT=", "NOT<" and friends are one operator word
        info = s_WordTable.find(view(upper));
    } else if (type == Token::NULL_VALUE) {
        ++m_valueTokens;
    }
    if (info.word == W_SELECT || info.word == W_BY) ++m_rowIdWords;
    m_Tokens->Emplace(type, view(source), view(upper), info.reserved, info.word);
    return end;
}

// Blanks, words and the single-character tokens that make up most of a
// statement are read here straight from the text; everything else goes
// through the scanner's readers (tokenizeOne), which take up at the same
// position.
void PreParser::Tokenize(const std::wstring& text) { tokenize(text, false); }

void PreParser::tokenizeBorrowed(const std::wstring& text) { tokenize(text, true); }

void PreParser::tokenize(const std::wstring& text, bool borrow) {
    // the old tokens look at the old scanner's text: they go first
    m_Tokens.reset();
    m_valueTokens = 0;
    m_markerTokens = 0;
    m_rowIdWords = 0;
    m_blankChars = 0;
    if (borrow)
        m_Scanner.emplace(text, Scanner::BorrowText{});
    else
        m_Scanner.emplace(text);
    m_Tokens.emplace();
    Scanner& s = *m_Scanner;
    const wchar_t* source = s.m_strSource;
    const int length = s.m_nSourceLen;
    int i = s.m_nIndex;
    for (;;) {
        const int blanksFrom = i;
        while (i < length && inClasses(kBlankClasses, Scanner::Classify(source[i]))) ++i;
        m_blankChars += static_cast<size_t>(i - blanksFrom);
        if (i == length) break;
        const ParseToken c = Scanner::Classify(source[i]);
        if (inClasses(kWordStart, c)) {
            i = tokenizeWordAt(i);
            continue;
        }
        const int next = tokenizeQuick(c, i);
        if (next > i) {
            i = next;
            continue;
        }
        s.jumpTo(i);
        tokenizeOne();
        i = s.m_nIndex;
    }
    s.jumpTo(length);
}

void PreParser::tokenizeOne() {
    Scanner& s = *m_Scanner;
    switch (s.CurrentTokenGet()) {
        case tokLETTER:
        case tokDOLLAR:
        case tokPERCENT:
        case tokPOUND:
        case tokUSCORE:
            s.jumpTo(tokenizeWordAt(s.m_nIndex));
            break;
        case tokDOT:
            if (s.PeekNextToken() == tokDIGIT) {
                tokenizeNumber();
            } else {
                s.NextToken();
                appendUpper(Token::UNKNOWN, L"."sv, L"."sv);
            }
            break;
        case tokDIGIT:
            tokenizeNumber();
            break;
        case tokATSIGN:
            tokenizeMarker(Token::ATSIGN, L'@');
            break;
        case tokCOLON:
            tokenizeMarker(Token::COLON, L':');
            break;
        case tokQUEST:
            s.NextToken();
            append(Token::QUESTION_MARK, L"?"sv);
            break;
        case tokDQUOTE:
        case tokSQUOTE: {
            const std::wstring_view lexeme = s.scanString(m_bDelimitedIdentifiers);
            append(s.m_tempToken, lexeme);
            break;
        }
        case tokLPARN:
            s.NextToken();
            append(Token::OPEN_PAREN, L"("sv);
            break;
        case tokRPARN:
            s.NextToken();
            append(Token::CLOSE_PAREN, L")"sv);
            break;
        case tokCOMMA:
            s.NextToken();
            append(Token::COMMA, L","sv);
            break;
        case tokMINUS:
            if (s.PeekNextChar() == L'-') {
                s.SkipToEndOfLine();  // a line comment leaves no token
            } else if (s.PeekNextChar() == L'>') {
                s.Skip(2);
                appendUpper(Token::OP, L"->"sv, L"->"sv);
            } else {
                tokenizeSign(L"-");
            }
            break;
        case tokPLUS:
            tokenizeSign(L"+");
            break;
        case tokASTER:
        case tokGREAT:
        case tokEXCLA:
            tokenizeOperator(L"=");
            break;
        case tokEQUAL:
            tokenizeOperator(L"*");
            break;
        case tokLESS:
            tokenizeOperator(L"=>");
            break;
        case tokSLASH:
            tokenizeSlash();
            break;
        case tokVBAR:
            if (s.PeekNextChar() == L'|') {
                s.Skip(2);
                append(Token::OP, L"||"sv);
            } else {
                s.NextToken();
                append(Token::UNKNOWN, L"|"sv);
            }
            break;
        case tokLBRACE:
            tokenizeBrace();
            break;
        case tokLBRACK:
            if (m_bBracketSubstitution) {
                // the text is built here, so the token keeps its own copy
                std::wstring lexeme = s.ParseBrackets(m_bDelimitedIdentifiers);
                m_Tokens->Append(new Token(s.m_tempToken, lexeme));
            } else {
                s.NextToken();
                append(Token::UNKNOWN, L"["sv);
            }
            break;
        default:
            s.BeginLexeme();
            s.NextToken();
            appendUpper(Token::UNKNOWN, s.lexemeView(), s.upperLexemeView());
            break;
    }
}

void PreParser::tokenizeNumber() {
    Scanner& s = *m_Scanner;
    std::wstring_view lexeme = s.scanHex();
    if (s.m_boolReturn) {
        append(Token::HEX, lexeme);
        return;
    }
    lexeme = s.scanNumber();
    if (!s.m_boolReturn) throw CoreException("Invalid Numeric Constant");
    append(Token::CONSTANT, lexeme);
}

void PreParser::tokenizeMarker(Token::TOKEN named, wchar_t) {
    Scanner& s = *m_Scanner;
    const int prefix = s.m_nIndex;
    s.NextToken();
    if (s.CurrentTokenGet() == tokDIGIT)
        throw CoreException(L"Parameter Name error, First value cannot be a digit: " + std::wstring(1, s.CurrentChar()));
    const std::wstring_view name = s.scanIdentifier();
    if (name.empty())
        append(Token::QUESTION_MARK, L"?"sv);
    else  // the prefix and the name, as they stand in the text
        append(named, std::wstring_view(s.m_strSource + prefix, name.size() + 1));
}

// A sign right after "(", "," or an operator belongs to the number that follows.
bool PreParser::signedLiteralAhead() const {
    const TokenListNode* last = m_Tokens->Last();
    if (last == nullptr) return false;
    const Token::TOKEN type = typeOf(last);
    if (type != Token::OPEN_PAREN && type != Token::COMMA && type != Token::OP) return false;
    const Scanner& s = *m_Scanner;
    return s.PeekNextToken() == tokDIGIT || (s.PeekNextToken() == tokDOT && s.PeekNextNextToken() == tokDIGIT);
}

void PreParser::tokenizeSign(const wchar_t* op) {
    Scanner& s = *m_Scanner;
    if (signedLiteralAhead()) {
        const std::wstring_view lexeme = s.scanNumber();
        if (!s.m_boolReturn) throw CoreException("Invalid Numeric Constant");
        append(Token::CONSTANT, lexeme);
    } else {
        s.NextToken();
        append(Token::OP, op);
    }
}

// One operator character, joined with a following character from `seconds`.
void PreParser::tokenizeOperator(const wchar_t* seconds) {
    Scanner& s = *m_Scanner;
    s.BeginLexeme();
    s.NextToken();
    const wchar_t next = s.CurrentChar();
    if (s.CurrentTokenGet() != tokEOS && next != 0 && (next == seconds[0] || next == seconds[1])) s.NextToken();
    append(Token::OP, s.lexemeView());
}

void PreParser::tokenizeSlash() {
    Scanner& s = *m_Scanner;
    if (s.PeekNextChar() != L'*') {
        s.NextToken();
        append(Token::OP, L"/"sv);
        return;
    }
    s.BeginLexeme();
    s.Skip(2);
    if (!s.Comment()) throw CoreException("Unexpected End-Of-Statement");
    appendUpper(Token::UNKNOWN, s.lexemeView(), s.upperLexemeView());
}

// "{d", "{ds", "{t" and "{ts" open date and time escapes.
void PreParser::tokenizeBrace() {
    Scanner& s = *m_Scanner;
    s.NextToken();
    append(Token::UNKNOWN, L"{"sv);
    const CheckPoint afterBrace = s.CreateCheckPoint();
    s.SkipWhitespace();
    const std::wstring_view word = s.scanKeyword();
    if (word == L"d"sv || word == L"ds"sv || word == L"t"sv || word == L"ts"sv)
        append(Token::DTS, word);
    else
        s.RestoreCheckPoint(afterBrace);
}

}  // namespace pantu
