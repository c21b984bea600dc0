// PreParser: construction, the parameters it makes, classifying a
// statement, and the output pass with the parameter information. The other
// steps have files of their own: PreParserTables.cpp (word and statement
// tables), PreParserTokenize.cpp, PreParserReplace.cpp (the replacement
// pass) and PreParserCalls.cpp (CALL and EXEC).
#include "sql/PreParser.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/CoreException.h"
#include "sql/LiteralText.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "sql/PreParserTables.h"
#include "sql/TextWriter.h"
#include "sql/TokenQueries.h"

using namespace std::string_view_literals;

namespace pantu {

using namespace preparse;

// ---- helpers --------------------------------------------------------------------

namespace {

// Room for ":%qpar(n)" with any int n, and for the row-id words written
// after SELECT or ORDER BY ("%IDADDED " is the longer).
constexpr size_t kMarkerRoom = 7 + 10 + 1;
constexpr size_t kRowIdRoom = 9;

size_t decimalDigits(size_t n) {
    size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

// Position of the next word in `text` at or after `pos`, past whitespace and
// comments of both kinds.
size_t skipBlank(const std::wstring& text, size_t pos) {
    while (pos < text.size()) {
        if (isBlank(text[pos])) {
            ++pos;
        } else if (text.compare(pos, 2, L"--") == 0) {
            while (pos < text.size() && text[pos] != L'\n' && text[pos] != L'\r') ++pos;
        } else if (text.compare(pos, 2, L"/*") == 0) {
            size_t end = text.find(L"*/", pos + 2);
            pos = end == std::wstring::npos ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return pos;
}

// A query in parentheses: "(" (any number of them) then SELECT or VALUES.
bool queryInParentheses(TokenListNode* open) {
    TokenListNode* node = open;
    while (isType(node, Token::OPEN_PAREN)) node = nextSig(node);
    return node != open && (isWord(node, L"SELECT"sv) || isWord(node, L"VALUES"sv));
}

// The statement a WITH clause leads to: the token after its definitions
// (`name [( columns )] AS [[NOT] MATERIALIZED] ( query )`, separated by
// commas), i.e. the first one after a closing parenthesis back at the
// outermost level that is neither a comma nor AS. Rows come from SELECT,
// VALUES or a parenthesised query, as from one written without the WITH;
// INSERT, UPDATE and DELETE stay updates. Anything else leaves the WITH as
// it is classified alone.
StatementWord withStatement(TokenListNode* with) {
    int depth = 0;
    bool closed = false;  // the token before closed a parenthesis back to the outermost level
    for (TokenListNode* node = nextSig(with); node != nullptr; node = nextSig(node)) {
        if (closed && !isType(node, Token::COMMA) && !isWord(node, L"AS"sv)) {
            StatementWord main = s_StatementWords.find(upperOf(node));
            if (isType(node, Token::OPEN_PAREN) && queryInParentheses(node)) {
                main.parsed = true;
                main.parsedType = QUERY;
            }
            return main.parsed ? main : s_StatementWords.find(upperOf(with));
        }
        closed = false;
        if (isType(node, Token::OPEN_PAREN)) {
            ++depth;
        } else if (isType(node, Token::CLOSE_PAREN) && depth > 0) {
            closed = --depth == 0;
        }
    }
    return s_StatementWords.find(upperOf(with));
}

}  // namespace

// ---- construction ---------------------------------------------------------------

PreParser::PreParser(bool delimitedIdentifiers, int addRowId)
    : m_bDelimitedIdentifiers(delimitedIdentifiers), m_addRowID(addRowId) {}

PreParser::~PreParser() = default;

bool PreParser::CacheOnServerGet() const { return m_CacheOnServer; }

ListWriter* PreParser::ParamInfoGet() const { return m_ParamInfo; }

PreParseResult* PreParser::PreParse(const std::wstring& text, ParameterCollection* parameters) {
    Tokenize(text);
    auto result = std::make_unique<PreParseResult>();
    Resolve(text, parameters, *result);
    return result.release();
}

bool PreParser::matchUpParam(const std::wstring&, ParameterCollection*) { return false; }

// ---- parameters -----------------------------------------------------------------

void PreParser::place(bool bound, int ordinal, Parameter* parameter, ParameterCollection* parameters) {
    // With caller-bound parameters the new one goes to its place among them;
    // a position past their end appends instead of writing out of range.
    if (bound && ordinal >= 0 && ordinal <= parameters->size())
        parameters->add(ordinal, parameter);
    else
        parameters->add(parameter);
}

Parameter* PreParser::makeLiteral(Token* token, std::wstring_view text) {
    Parameter* parameter = literalParameter(text, token->TokenType == Token::ID);
    becomeMarker(token);
    ++m_markerTokens;
    return parameter;
}

Parameter* PreParser::makeNull(Token* token) {
    auto* parameter = new Parameter(Parameter::DEFAULT_PARAMETER, L'c');
    becomeMarker(token);
    ++m_markerTokens;
    return parameter;
}

// A hex literal is a replaced literal like any other: the server receives its
// bytes, not a marker the user would have to bind.
Parameter* PreParser::makeHex(Token* token) {
    size_t length = 0;
    std::unique_ptr<unsigned char[]> bytes(HexStringToByteArray(token->Lexeme.str(), length));
    auto* parameter = new Parameter(bytes.get(), length, Parameter::REPLACED_LITERAL, -2, L'c');
    bytes.release();
    becomeMarker(token);
    ++m_markerTokens;
    return parameter;
}

// ":name" and "@name" are both named user markers; the name drops the prefix.
void PreParser::addNamedMarker(Token* token, ParameterCollection* parameters) {
    const std::wstring_view text = token->Lexeme.view();
    auto* parameter = new Parameter(token->TokenType == Token::COLON ? std::wstring(L"?") : std::wstring(text),
                                    Parameter::UNKNOWN, L'?');
    parameter->SetName(std::wstring(text.substr(1)));
    parameters->add(parameter);
}

int PreParser::DynamicVariable(bool bound, Token* token, int ordinal, ParameterCollection* parameters) {
    place(bound, ordinal, makeLiteral(token, token->Lexeme), parameters);
    return ordinal + 1;
}

int PreParser::Null(bool bound, Token* token, int ordinal, ParameterCollection* parameters) {
    place(bound, ordinal, makeNull(token), parameters);
    return ordinal + 1;
}

int PreParser::GetHexVal(wchar_t c) {
    if (c < 58) return c - '0';
    if (c <= 96) return c - 55;
    return c - 87;
}

unsigned char* PreParser::HexStringToByteArray(const std::wstring& text, size_t& length) {
    if (text.size() % 2 != 0) throw CoreException("The binary key cannot have an odd number of digits");
    for (size_t i = 2; i < text.size(); ++i) {
        const wchar_t c = text[i];
        const bool hex = (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F') || (c >= L'a' && c <= L'f');
        if (!hex) throw CoreException(L"Invalid hexadecimal digit in " + text);
    }
    length = text.size() < 2 ? 0 : (text.size() - 2) / 2;
    auto* bytes = new unsigned char[length];
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(GetHexVal(text[2 + 2 * i]) * 16 + GetHexVal(text[3 + 2 * i]));
    return bytes;
}

// ---- resolving ------------------------------------------------------------------

void PreParser::resetState() {
    m_ExecParamCount = 0;
    hasNamedParameters = false;
    m_eStmtType = UPDATE;
    m_nUndefinedCount = 0;
    m_CacheOnServer = false;
#ifdef PANTU_HAVE_LISTWRITER
    if (m_ParamInfo == nullptr)
        m_ParamInfo = &m_paramInfoStore.emplace(nullptr, 128, Unicode, false);  // grows when a statement needs more
    else
        m_ParamInfo->clear();
#endif
}

void PreParser::Resolve(const std::wstring& text, ParameterCollection* parameters, PreParseResult& result) {
    result.sResult.clear();
    result.p_eStmtType = UPDATE;
    result.changesNoRows = false;
    resetState();
    if (parameters == nullptr) throw CoreException("No parameter collection given");
    const bool bound = !parameters->isEmpty();
    TokenListNode* first = firstSig(*m_Tokens);
    const std::wstring_view word = first != nullptr ? upperOf(first) : std::wstring_view();
    const StatementWord statement =
        word == L"WITH"sv ? withStatement(first) : s_StatementWords.find(word);
    result.changesNoRows = statement.changesNoRows;
    if (m_Tokens->Count() < 2 || first == nullptr) {
        result.sResult = text;
        writeParamInfo(parameters, false);
        return;
    }
    if (statement.parsed) {
        result.p_eStmtType = m_eStmtType = statement.parsedType;
        m_CacheOnServer = true;
    } else if (statement.other) {
        result.p_eStmtType = statement.otherType;
        result.sResult = text;
        bool explain = word == L"EXPLAIN"sv && statement.otherType == CALLWITHRESULT &&
                       explainRewrite(text, first, parameters, result);
        writeParamInfo(parameters, explain);
        return;
    } else if (classifyOther(first, parameters, result)) {
        writeParamInfo(parameters, false);
        return;
    }
    replacementPass(parameters, bound, result.p_eStmtType == QUERY);
    Markers markers;
    outputPass(result, markers);
    writeParamInfo(parameters, false, &markers);
}

// Transactions, parenthesised queries, SET statements and procedure calls.
// True when the statement is complete (no replacement pass).
bool PreParser::classifyOther(TokenListNode* first, ParameterCollection* parameters, PreParseResult& result) {
    const std::wstring_view word = upperOf(first);
    if (s_StatementWords.find(word).transaction) {
        m_CacheOnServer = true;
    } else if (!word.empty() && word[0] == L'(' && queryInParentheses(first)) {
        result.p_eStmtType = QUERY;
        m_CacheOnServer = true;
    }
    if (word == L"SET"sv) {
        classifySet(first, result);
        return true;
    }
    if (m_CacheOnServer) return false;
    std::wstring sb;
    bool call = Exec(sb, parameters);
    if (!call) {
        m_nUndefinedCount = 0;
        call = Call(sb, parameters);
    }
    if (!call) return false;
    m_CacheOnServer = true;
    result.p_eStmtType = m_eStmtType;
    result.sResult = sb;
    return true;
}

void PreParser::classifySet(TokenListNode* first, PreParseResult& result) {
    TokenListNode* option = nextSig(first);
    if (isWord(option, L"TRANSACTION"sv)) m_CacheOnServer = true;
    // Exactly SET OPTION <name> = <0|1>
    TokenListNode* name = nextSig(option);
    TokenListNode* equals = nextSig(name);
    TokenListNode* value = nextSig(equals);
    if (isWord(option, L"OPTION"sv) && isOp(equals, L"="sv) && value != nullptr && nextSig(value) == nullptr) {
        const std::wstring_view v = value->GetValue()->Lexeme.view();
        const bool on = v == L"1"sv, off = v == L"0"sv;
        if (isWord(name, L"BLOB_SUPPORT"sv) && (on || off)) result.p_eStmtType = on ? STREAMS_ON : STREAMS_OFF;
        if (isWord(name, L"SYNCHRONOUS_COMMIT"sv) && (on || off)) result.p_eStmtType = on ? SYNC_COMMIT : ASYNC_COMMIT;
    }
    for (TokenListNode* node = m_Tokens->First(); node; node = node->Next()) {
        result.sResult += node->GetValue()->Lexeme;
        result.sResult += L' ';
    }
}

bool PreParser::explainRewrite(const std::wstring& text, TokenListNode* explainNode, ParameterCollection* parameters,
                               PreParseResult& result) {
    size_t queryStart = skipBlank(text, 0) + explainNode->GetValue()->Lexeme.size();
    std::wstring mode = L"ShowPlan", statistics = L"0";
    TokenListNode* node = nextSig(explainNode);
    for (; isWord(node, L"ALT"sv) || isWord(node, L"STAT"sv); node = nextSig(node)) {
        if (upperOf(node) == L"ALT"sv)
            mode = L"ShowPlanAlt";
        else
            statistics = L"1";
        queryStart = skipBlank(text, queryStart) + node->GetValue()->Lexeme.size();
    }
    if (node == nullptr) return false;  // nothing to explain: sent as it stands
    parameters->clear();
    const std::wstring query = queryStart < text.size() ? text.substr(queryStart) : std::wstring();
    for (const std::wstring& v : {query, statistics, mode, std::wstring()})
        parameters->add(new Parameter(v, Parameter::REPLACED_LITERAL));
    result.sResult = L"select %SYSTEM . QUERY_PLAN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) ) as Plan";
    result.p_eStmtType = QUERY;
    m_CacheOnServer = false;
    return true;
}

void PreParser::outputPass(PreParseResult& result, Markers& markers) {
    TokenListNode* start = m_Tokens->First();
    TokenListNode* first = firstSig(*m_Tokens);
    TokenListNode* second = nextSig(first);
    if (isWord(first, L"EXECUTE"sv) && isDml(second)) {
        // EXECUTE SELECT / UPDATE / INSERT runs the statement itself
        result.p_eStmtType = isWord(second, L"SELECT"sv) ? QUERY : UPDATE;
        start = second;
    }
    // Every token is followed by a space, the last one too when row-id words
    // follow it; otherwise that last space is taken back. The room made
    // ahead is what the tokens of a statement can take at most, and no more
    // (every character of it is cleared first, and on a long statement that
    // is memory traffic of its own): their texts come from the statement
    // without the blanks between tokens, a marker grows from one character
    // or more to ":%qpar(n)" with n at most the number of markers, row-id
    // words may follow SELECT and BY, and the room one token asks for is
    // added so the last token does not grow the text. (It still grows for a
    // token list built some other way.)
    const size_t sourceLength = m_Scanner ? static_cast<size_t>(m_Scanner->m_nSourceLen) : 0;
    const size_t markerRoom = 8 + decimalDigits(m_markerTokens);
    const size_t expected = sourceLength - std::min(m_blankChars, sourceLength) +
                            static_cast<size_t>(m_Tokens->Count()) + (markerRoom - 1) * m_markerTokens +
                            (m_addRowID != 0 ? kRowIdRoom * m_rowIdWords : 0) + kMarkerRoom + 1 + kRowIdRoom;
    TextWriter out(result.sResult, expected);
    if (m_markerTokens > Markers::kInline) markers.more.reserve(m_markerTokens - Markers::kInline);
    int marker = 0;
    bool rowIdWords = false;
    const Token* previous = nullptr;
    for (const TokenListNode* node = start; node; node = node->Next()) {
        const Token* t = node->GetValue();
        const bool isMarkerToken = isMarker(t->TokenType);
        out.reserve((isMarkerToken ? kMarkerRoom : t->Lexeme.size()) + 1 + kRowIdRoom);
        if (isMarkerToken) {
            out.putMarker(++marker);
            markers.add(t);
        } else
            out.put(t->Lexeme.view());
        out.put(L' ');
        rowIdWords = false;
        if (m_addRowID == 0) continue;
        if (t->m_word == W_SELECT) {
            out.put(L"%ID ,"sv);
            rowIdWords = true;
        }
        if (m_addRowID == 2 && t->m_word == W_BY && previous != nullptr && previous->m_word == W_ORDER) {
            out.put(L"%IDADDED "sv);
            rowIdWords = true;
        }
        if (!isComment(t)) previous = t;
    }
    if (start != nullptr && !rowIdWords) out.unput();
    out.finish();
}

void PreParser::writeParamInfo(ParameterCollection* parameters, bool explain, const Markers* markers) {
#ifdef PANTU_HAVE_LISTWRITER
    ListWriter& info = *m_ParamInfo;
    if (explain) {
        // query text, statistics flag, mode, and an empty fourth argument
        info.set(4L);
        for (long format : {2L, 1L, 1L, 1L}) {
            info.set("c");
            info.set(format);
        }
        return;
    }
    const long count = std::max(0L, static_cast<long>(parameters->size()) - m_ExecParamCount);
    info.set(count);
    if (count == 0) return;
    const auto entry = [&info](const Token* t) {
        info.set(t->m_replaced ? "c" : "?", 1);
        info.set(static_cast<long>(t->m_format));
    };
    if (markers != nullptr) {
        const size_t n = std::min(markers->count, static_cast<size_t>(count));
        for (size_t i = 0; i < n; ++i) entry(markers->at(i));
        return;
    }
    long written = 0;
    for (TokenListNode* node = m_Tokens->First(); node && written < count; node = node->Next()) {
        const Token* t = node->GetValue();
        if (!isMarker(t->TokenType)) continue;
        entry(t);
        ++written;
    }
#else
    (void)parameters;
    (void)explain;
#endif
}

}  // namespace pantu
