#include "sql/PreParser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "core/CoreException.h"
#include "dbapi/Parameter.h"
#include "dbapi/ParameterCollection.h"


using namespace std::string_view_literals;

namespace pantu {

// ---- tables -------------------------------------------------------------------

const std::unordered_map<std::wstring, Token::TOKEN> PreParser::s_KeywordTable = {
    {L"AND", Token::OP},
    {L"BETWEEN", Token::OP},
    {L"CHAR", Token::DATATYPE},
    {L"CHARACTER", Token::DATATYPE},
    {L"DEC", Token::DATATYPE},
    {L"DECIMAL", Token::DATATYPE},
    {L"FLOAT", Token::DATATYPE},
    {L"IS", Token::IS},
    {L"LIKE", Token::OP},
    {L"LONGVARBINARY", Token::DATATYPE},
    {L"THEN", Token::THEN},
    {L"%COLLATE", Token::STRFUNCTION},
    {L"LONGVARCHAR", Token::DATATYPE},
    {L"NCHAR", Token::DATATYPE},
    {L"NOT[", Token::OP},
    {L"NOT", Token::NOT},
    {L"NULL_VALUE", Token::NULL_VALUE},
    {L"NUMBER", Token::DATATYPE},
    {L"NUMERIC", Token::DATATYPE},
    {L"NVARCHAR", Token::DATATYPE},
    {L"RAW", Token::DATATYPE},
    {L"STARTSWITH", Token::OP},
    {L"TRUNCATE", Token::STRFUNCTION},
    {L"ELSE", Token::ELSE},
    {L"VARBINARY", Token::DATATYPE},
    {L"VARCHAR", Token::DATATYPE},
    {L"VARCHAR2", Token::DATATYPE},
    {L"VARYING", Token::DATATYPE},
    {L"_", Token::NOT},
    {L"%SQLUPPER", Token::STRFUNCTION},
    {L"%STRING", Token::STRFUNCTION},
    {L"%SQLSTRING", Token::STRFUNCTION},
    {L"%TRUNCATE", Token::STRFUNCTION},
    {L"COLLATE", Token::STRFUNCTION},
};

const std::set<std::wstring> PreParser::s_ReservedKeywords = {
    L"%AFTERHAVING", L"%ALLINDEX", L"%ALPHAUP", L"%ALTER", L"%BEGTRANS", L"%CHECKPRIV", L"%CLASSNAME",
    L"%CLASSPARAMETER", L"%DBUGFULL", L"%DELDATA", L"%DESCRIPTION", L"%EXACT", L"%EXTERNAL", L"%FILE",
    L"%FIRSTTABLE", L"%FLATTEN", L"%FOREACH", L"%FULL", L"%ID", L"%IDADDED", L"%IGNOREINDEX",
    L"%IGNOREINDICES", L"%INLIST", L"%INORDER", L"%INTERNAL", L"%INTEXT", L"%INTRANS", L"%INTRANSACTION",
    L"%KEY", L"%MATCHES", L"%MCODE", L"%MERGE", L"%MINUS", L"%MVR", L"%NOCHECK", L"%NODELDATA", L"%NOFLATTEN",
    L"%NOFPLAN", L"%NOINDEX", L"%NOLOCK", L"%NOMERGE", L"%NOPARALLEL", L"%NOREDUCE", L"%NORUNTIME", L"%NOSVSO",
    L"%NOTOPOPT", L"%NOTRIGGER", L"%NOUNIONOROPT", L"%NUMROWS", L"%ODBCIN", L"%ODBCOUT", L"%PARALLEL",
    L"%PLUS", L"%PROFILE", L"%PROFILE_ALL", L"%PUBLICROWID", L"%ROUTINE", L"%ROWCOUNT", L"%RUNTIMEIN",
    L"%RUNTIMEOUT", L"%STARTSWITH", L"%STARTTABLE", L"%SQLSTRING", L"%SQLUPPER", L"%STRING", L"%TABLENAME",
    L"%TRUNCATE", L"%UPPER", L"%VALUE", L"%VID", L"ABSOLUTE", L"ADD", L"ALL", L"ALLOCATE", L"ALTER", L"AND",
    L"ANY", L"ARE", L"AS", L"ASC", L"ASSERTION", L"AT", L"AUTHORIZATION", L"AVG", L"BEGIN", L"BETWEEN", L"BIT",
    L"BIT_LENGTH", L"BOTH", L"BY", L"CASCADE", L"CASE", L"CAST", L"CHAR", L"CHARACTER", L"CHARACTER_LENGTH",
    L"CHAR_LENGTH", L"CHECK", L"CLOSE", L"COALESCE", L"COLLATE", L"COMMIT", L"CONNECT", L"CONNECTION",
    L"CONSTRAINT", L"CONSTRAINTS", L"CONTINUE", L"CONVERT", L"CORRESPONDING", L"COUNT", L"CREATE", L"CROSS",
    L"CURRENT", L"CURRENT_DATE", L"CURRENT_TIME", L"CURRENT_TIMESTAMP", L"CURRENT_USER", L"CURSOR", L"DATE",
    L"DEALLOCATE", L"DEC", L"DECIMAL", L"DECLARE", L"DEFAULT", L"DEFERRABLE", L"DEFERRED", L"DELETE", L"DESC",
    L"DESCRIBE", L"DESCRIPTOR", L"DIAGNOSTICS", L"DISCONNECT", L"DISTINCT", L"DOMAIN", L"DOUBLE", L"DROP",
    L"ELSE", L"END", L"ENDEXEC", L"ESCAPE", L"EXCEPT", L"EXCEPTION", L"EXEC", L"EXECUTE", L"EXISTS",
    L"EXTERNAL", L"EXTRACT", L"FALSE", L"FETCH", L"FIRST", L"FLOAT", L"FOR", L"FOREIGN", L"FOUND", L"FROM",
    L"FULL", L"GET", L"GLOBAL", L"GO", L"GOTO", L"GRANT", L"GROUP", L"HAVING", L"HOUR", L"IDENTITY",
    L"IMMEDIATE", L"IN", L"INDICATOR", L"INITIALLY", L"INNER", L"INPUT", L"INSENSITIVE", L"INSERT", L"INT",
    L"INTEGER", L"INTERSECT", L"INTERVAL", L"INTO", L"IS", L"ISOLATION", L"JOIN", L"LANGUAGE", L"LAST",
    L"LEADING", L"LEFT", L"LEVEL", L"LIKE", L"LOCAL", L"LOWER", L"MATCH", L"MAX", L"MIN", L"MINUTE", L"MODULE",
    L"NAMES", L"NATIONAL", L"NATURAL", L"NCHAR", L"NEXT", L"NO", L"NOT", L"NULL", L"NULLIF", L"NUMERIC",
    L"OCTET_LENGTH", L"OF", L"ON", L"ONLY", L"OPEN", L"OPTION", L"OR", L"OUTER", L"OUTPUT", L"OVERLAPS",
    L"PAD", L"PARTIAL", L"PREPARE", L"PRESERVE", L"PRIMARY", L"PRIOR", L"PRIVILEGES", L"PROCEDURE", L"PUBLIC",
    L"READ", L"REAL", L"REFERENCES", L"RELATIVE", L"RESTRICT", L"REVOKE", L"RIGHT", L"ROLE", L"ROLLBACK",
    L"ROWS", L"SCHEMA", L"SCROLL", L"SECOND", L"SECTION", L"SELECT", L"SESSION_USER", L"SET", L"SHARD",
    L"SMALLINT", L"SOME", L"SPACE", L"SQLERROR", L"SQLSTATE", L"STATISTICS", L"SUBSTRING", L"SUM", L"SYSDATE",
    L"SYSTEM_USER", L"TABLE", L"TEMPORARY", L"THEN", L"TIME", L"TIMEZONE_HOUR", L"TIMEZONE_MINUTE", L"TO",
    L"TOP", L"TRAILING", L"TRANSACTION", L"TRIM", L"TRUE", L"UNION", L"UNIQUE", L"UPDATE", L"UPPER", L"USER",
    L"USING", L"VALUES", L"VARCHAR", L"VARYING", L"WHEN", L"WHENEVER", L"WHERE", L"WITH", L"WORK", L"WRITE"
};

namespace {

// Codes of the words the replacement and output rules name (Token::m_word).
enum Word : uint8_t {
    W_NONE = 0,
    W_SELECT,
    W_ORDER,
    W_BY,
    W_UNION,
    W_ROWS,
    W_ROUND,
    W_DATEPART,  // DATEPART, TIMESTAMPADD, TIMESTAMPDIFF
};

// What the tokenising pass needs to know about a word, found with one hash
// lookup: its keyword type (ID when it is none), whether it is reserved, and
// its code for the later rules.
struct WordInfo {
    Token::TOKEN type = Token::ID;
    bool reserved = false;
    uint8_t word = W_NONE;
};

// An open-addressing table over views of words (the keys of the node-based
// tables above, which never move), so a word of the statement is looked up
// where it lies in the text, without a copy.
template <class Info>
class ViewTable {
public:
    // Most words of a statement are not in the table: they stop at an empty
    // slot, or at a stored hash that differs, before any text is compared.
    Info find(std::wstring_view word) const noexcept {
        if (word.empty() || word.size() > m_longest) return Info{};
        const uint64_t h = hash(word);
        for (size_t i = indexOf(h);; i = (i + 1) & kMask) {
            const Slot& s = m_slots[i];
            if (s.word.empty()) return Info{};
            if (s.hash == h && same(s.word, word)) return s.info;
        }
    }

    Info& slot(std::wstring_view word) {
        if (word.size() > m_longest) m_longest = word.size();
        const uint64_t h = hash(word);
        for (size_t i = indexOf(h);; i = (i + 1) & kMask) {
            Slot& s = m_slots[i];
            if (s.word.empty()) {
                s.word = word;
                s.hash = h;
            }
            if (s.word == word) return s.info;
        }
    }

private:
    static constexpr size_t kSize = 1024;  // a power of two, well above the ~300 words
    static constexpr size_t kMask = kSize - 1;

    struct Slot {
        std::wstring_view word;
        uint64_t hash = 0;
        Info info;
    };

    // The length and three characters (first, middle, last; a word is never
    // empty): the same few steps for a word of any length. Words that share
    // them only cost a compare.
    static uint64_t hash(std::wstring_view word) noexcept {
        const size_t n = word.size();
        const auto at = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint32_t>(word[i])); };
        const uint64_t h = n ^ (at(0) << 8) ^ (at(n / 2) << 24) ^ (at(n - 1) << 40);
        return h * 0x9E3779B97F4A7C15ull;
    }
    static size_t indexOf(uint64_t hash) noexcept { return static_cast<size_t>(hash >> 54) & kMask; }
    // Words are short: a plain loop beats a call to the library's compare.
    static bool same(std::wstring_view a, std::wstring_view b) noexcept {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    std::array<Slot, kSize> m_slots{};
    size_t m_longest = 0;
};

ViewTable<WordInfo> buildWordTable() {
    ViewTable<WordInfo> table;
    for (const auto& [word, type] : PreParser::s_KeywordTable) table.slot(word).type = type;
    for (const auto& word : PreParser::s_ReservedKeywords) table.slot(word).reserved = true;
    static constexpr struct {
        std::wstring_view word;
        Word code;
    } coded[] = {
        {L"SELECT", W_SELECT}, {L"ORDER", W_ORDER},     {L"BY", W_BY},
        {L"UNION", W_UNION},   {L"ROWS", W_ROWS},       {L"ROUND", W_ROUND},
        {L"DATEPART", W_DATEPART}, {L"TIMESTAMPADD", W_DATEPART}, {L"TIMESTAMPDIFF", W_DATEPART},
    };
    for (const auto& entry : coded) table.slot(entry.word).word = entry.code;
    return table;
}

// Built after the two tables above (same translation unit, later definition).
const ViewTable<WordInfo> s_WordTable = buildWordTable();

}  // namespace

bool PreParser::isReservedWord(const std::wstring& upper) { return s_WordTable.find(upper).reserved; }

uint8_t PreParser::wordCode(std::wstring_view upper) { return s_WordTable.find(upper).word; }

const std::unordered_map<std::wstring, StatementType> PreParser::s_ParsedStatements = {
    {L"SELECT", QUERY},
    {L"INSERT", UPDATE},
    {L"DELETE", UPDATE},
    {L"UPDATE", UPDATE},
};

const std::unordered_map<std::wstring, StatementType> PreParser::s_StatementTable = {
    {L"ALTER", DDL_ALTER_DROP}, {L"DROP", DDL_ALTER_DROP},   {L"CREATE", DDL_OTHER},   {L"GRANT", DDL_OTHER},
    {L"REVOKE", DDL_OTHER},     {L"%CHECKPRIV", DDL_OTHER},  {L"TRAIN", DDL_OTHER},    {L"TUNE", DDL_OTHER},
    {L"VALIDATE", DDL_OTHER},   {L"LOAD", DDL_OTHER},        {L"PURGE", DDL_OTHER},    {L"FREEZE", DDL_OTHER},
    {L"UNFREEZE", DDL_OTHER},   {L"BUILD", DDL_OTHER},       {L"USE", STMT_USE},       {L"EXPLAIN", CALLWITHRESULT},
};

const std::unordered_map<std::wstring, bool> PreParser::s_TransactionStatements = {
    {L"COMMIT", true}, {L"ROLLBACK", true}, {L"START", true},
    {L"%INTRANSACTION", true}, {L"%INTRANS", true}, {L"%BEGTRANS", true},
};

const std::wstring PreParser::s_replaceparm =
    L" SELECT TOP WHERE ON AND OR NOT BETWEEN %STARTSWITH LIKE CASE WHEN ELSE THEN";

namespace {

// The three statement-word tables in one index over views, looked up once
// per statement.
struct StatementWord {
    bool parsed = false;
    StatementType parsedType = UPDATE;
    bool other = false;
    StatementType otherType = UPDATE;
    bool transaction = false;
    // Transaction control and session settings: no rows change.
    bool changesNoRows = false;
};

ViewTable<StatementWord> buildStatementWords() {
    ViewTable<StatementWord> table;
    for (const auto& [word, type] : PreParser::s_ParsedStatements) {
        table.slot(word).parsed = true;
        table.slot(word).parsedType = type;
    }
    for (const auto& [word, type] : PreParser::s_StatementTable) {
        table.slot(word).other = true;
        table.slot(word).otherType = type;
    }
    for (const auto& entry : PreParser::s_TransactionStatements) {
        table.slot(entry.first).transaction = true;
        table.slot(entry.first).changesNoRows = true;
    }
    for (std::wstring_view word : {L"SET"sv, L"SAVEPOINT"sv, L"RELEASE"sv, L"BEGIN"sv})
        table.slot(word).changesNoRows = true;
    return table;
}

const ViewTable<StatementWord> s_StatementWords = buildStatementWords();

}  // namespace

// ---- helpers --------------------------------------------------------------------

namespace {

[[gnu::always_inline]] inline bool isComment(const Token* t) {
    return t->TokenType == Token::UNKNOWN && t->Lexeme.size() >= 2 && t->Lexeme[0] == L'/' && t->Lexeme[1] == L'*';
}

// Neighbours that are not comments: comments never take part in a rule.
[[gnu::always_inline]] inline TokenListNode* nextSig(TokenListNode* node) {
    for (node = node ? node->Next() : nullptr; node && isComment(node->GetValue()); node = node->Next()) {
    }
    return node;
}

[[gnu::always_inline]] inline TokenListNode* prevSig(TokenListNode* node) {
    for (node = node ? node->Previous() : nullptr; node && isComment(node->GetValue()); node = node->Previous()) {
    }
    return node;
}

TokenListNode* firstSig(const TokenList& list) {
    TokenListNode* node = list.First();
    while (node && isComment(node->GetValue())) node = node->Next();
    return node;
}

Token::TOKEN typeOf(const TokenListNode* node) { return node->GetValue()->TokenType; }

std::wstring_view upperOf(const TokenListNode* node) { return node->GetValue()->UpperLexeme.view(); }

bool isType(const TokenListNode* node, Token::TOKEN type) { return node != nullptr && typeOf(node) == type; }

// Texts compared here are a few characters long: a plain loop beats a call
// to the library's compare.
bool sameText(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool hasAnyOf(std::wstring_view text, wchar_t a, wchar_t b, wchar_t c) {
    for (wchar_t ch : text)
        if (ch == a || ch == b || ch == c) return true;
    return false;
}

bool isWord(const TokenListNode* node, std::wstring_view word) { return node != nullptr && sameText(upperOf(node), word); }

bool isOp(const TokenListNode* node, std::wstring_view op) {
    return isType(node, Token::OP) && sameText(node->GetValue()->Lexeme.view(), op);
}

bool isSign(const TokenListNode* node) {
    if (!isType(node, Token::OP)) return false;
    const std::wstring_view op = node->GetValue()->Lexeme.view();
    return op.size() == 1 && (op[0] == L'-' || op[0] == L'+');
}

bool isDml(const TokenListNode* node) {
    return isWord(node, L"SELECT"sv) || isWord(node, L"UPDATE"sv) || isWord(node, L"INSERT"sv);
}

bool isMarker(Token::TOKEN type) {
    constexpr uint32_t kMarkers = (1u << Token::QUESTION_MARK) | (1u << Token::ATSIGN) | (1u << Token::COLON);
    return static_cast<uint32_t>(type) < 32 && ((kMarkers >> type) & 1) != 0;
}

bool isQuoted(std::wstring_view text) { return !text.empty() && (text[0] == L'\'' || text[0] == L'"'); }

// True when the quoted lexeme ends with the quote that closes it (doubled
// quotes inside do not close it).
bool isTerminatedQuote(std::wstring_view text) {
    if (text.size() < 2) return false;
    const wchar_t quote = text[0];
    for (size_t i = 1; i < text.size(); ++i) {
        if (text[i] != quote) continue;
        if (i + 1 < text.size() && text[i + 1] == quote) {
            ++i;
            continue;
        }
        return i == text.size() - 1;
    }
    return false;
}

std::wstring unquote(std::wstring_view text) {
    if (!isTerminatedQuote(text)) throw CoreException(L"unmatched quote in " + std::wstring(text));
    const wchar_t quote = text[0];
    std::wstring out;
    out.reserve(text.size() - 2);
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        out += text[i];
        if (text[i] == quote) ++i;  // a doubled quote stands for one
    }
    return out;
}

bool hasExponent(std::wstring_view text) { return hasAnyOf(text, L'e', L'E', L'E'); }

// An approximate-numeric literal is written back in the shortest form that
// reads back as the same double, so no digit the user wrote is lost.
std::wstring normaliseExponent(std::wstring_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        if (c < 0 || c > 127) throw CoreException("Invalid Numeric Constant");
        narrow += static_cast<char>(c == L'E' ? L'e' : c);
    }
    if (!narrow.empty() && narrow[0] == '+') narrow.erase(0, 1);
    double value = 0;
    const char* end = narrow.data() + narrow.size();
    auto parsed = std::from_chars(narrow.data(), end, value, std::chars_format::general);
    if (parsed.ec != std::errc() || parsed.ptr != end || !std::isfinite(value))
        throw CoreException("Invalid Numeric Constant");
    char buffer[64];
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

// The same value as the text of a new replaced-literal parameter, written
// straight into the characters the parameter keeps in its own allocation.
Parameter* literalParameter(std::wstring_view text, bool identifier) {
    if (isQuoted(text)) {
        if (!isTerminatedQuote(text)) throw CoreException(L"unmatched quote in " + std::wstring(text));
        const wchar_t quote = text[0];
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
    token->Lexeme = TokenText::borrow(L"?"sv);
    token->UpperLexeme = TokenText::borrow(L"?"sv);
    token->TokenType = Token::QUESTION_MARK;
    token->m_replaced = true;
    token->m_word = W_NONE;
}

// Room for ":%qpar(n)" with any int n, and for the row-id words written
// after SELECT or ORDER BY ("%IDADDED " is the longer).
constexpr size_t kMarkerRoom = 7 + 10 + 1;
constexpr size_t kRowIdRoom = 9;

size_t decimalDigits(size_t n) {
    size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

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

// ---- tokenising -----------------------------------------------------------------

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
    const StatementWord statement = s_StatementWords.find(word);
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
    } else if (!word.empty() && word[0] == L'(' && isWord(nextSig(first), L"SELECT"sv)) {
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

// ---- replacement pass -------------------------------------------------------------

// Walks the tokens once, left to right, deciding for every literal whether it
// is lifted out into a parameter or kept in the text. Parenthesised groups
// are tracked on a stack so that each rule knows which argument of which
// call a literal sits in. Every skip moves the walk forward, so the pass is
// linear in the number of tokens.
class PreParser::ReplacementPass {
public:
    ReplacementPass(PreParser& owner, ParameterCollection* parameters, bool bound, bool isQuery)
        : m_owner(owner), m_parameters(parameters), m_bound(bound), m_isQuery(isQuery) {
        m_groups.push(Group{Kind::PLAIN, 0, false, false, false});
    }

    void run() {
        TokenListNode* first = firstSig(*m_owner.m_Tokens);
        if (first != nullptr && first->GetValue()->Lexeme == L"{"sv)
            throw CoreException("'{' encountered at the beginning of the statement");
        for (TokenListNode* node = m_owner.m_Tokens->First(); node; node = node->Next()) {
            if (isComment(node->GetValue())) continue;
            const Kind kind = m_pending;
            m_pending = Kind::PLAIN;
            node = step(node, kind);
        }
    }

private:
    enum class Kind { PLAIN, ROUND, STRFUNC, DATEPART };

    struct Group {
        Kind kind;
        int arg;         // argument index inside the group
        bool orderBy;    // an ORDER BY runs at this level
        bool inStrFunc;  // inside the arguments of a string function
        bool noReplace;  // an ORDER BY inside a string function
    };

    // The open groups, innermost last. Statements rarely nest deeply: the
    // first levels live in the pass itself, deeper ones on the heap.
    class GroupStack {
    public:
        void push(const Group& g) {
            if (m_size < kInline)
                m_inline[m_size] = g;
            else
                m_deeper.push_back(g);
            ++m_size;
        }
        void pop() {
            if (m_size > kInline) m_deeper.pop_back();
            --m_size;
        }
        size_t size() const { return m_size; }
        Group& back() { return at(m_size - 1); }
        // The group around the innermost one, if any.
        const Group* parent() { return m_size > 1 ? &at(m_size - 2) : nullptr; }

    private:
        static constexpr size_t kInline = 16;
        Group& at(size_t i) { return i < kInline ? m_inline[i] : m_deeper[i - kInline]; }

        Group m_inline[kInline];
        std::vector<Group> m_deeper;
        size_t m_size = 0;
    };

    Group& group() { return m_groups.back(); }

    // Handles one token; returns the last node it consumed.
    TokenListNode* step(TokenListNode* node, Kind kind) {
        Token* t = node->GetValue();
        switch (t->TokenType) {
            case Token::CONSTANT:
                onConstant(node);
                break;
            case Token::HEX:
                m_owner.place(m_bound, m_ordinal++, m_owner.makeHex(t), m_parameters);
                break;
            case Token::QUESTION_MARK:
                if (!m_bound) m_parameters->add(new Parameter(std::wstring(L"?"), Parameter::UNKNOWN, L'?'));
                ++m_ordinal;
                break;
            case Token::ATSIGN:
            case Token::COLON:
                m_owner.hasNamedParameters = true;
                if (!m_bound) m_owner.addNamedMarker(t, m_parameters);
                ++m_ordinal;
                break;
            case Token::NULL_VALUE:
                onNull(node);
                break;
            case Token::DATATYPE:
                // lengths such as VARCHAR(30) stay in the text
                if (isType(nextSig(node), Token::OPEN_PAREN)) return skipGroup(nextSig(node));
                break;
            case Token::OPEN_PAREN:
                return onOpenParen(node, kind);
            case Token::CLOSE_PAREN:
                if (m_groups.size() > 1) m_groups.pop();
                break;
            case Token::COMMA:
                ++group().arg;
                break;
            case Token::STRFUNCTION:
                m_pending = Kind::STRFUNC;
                break;
            case Token::ID:
                return onId(node);
            default:
                break;
        }
        return node;
    }

    void onConstant(TokenListNode* node) {
        Token* t = node->GetValue();
        if (keepConstant(node)) return;
        t->m_format = castFormat(t->Lexeme);
        m_ordinal = m_owner.DynamicVariable(m_bound, t, m_ordinal, m_parameters);
    }

    bool keepConstant(TokenListNode* node) {
        Token* t = node->GetValue();
        TokenListNode* previous = prevSig(node);
        if (isType(previous, Token::DTS)) return true;  // {d '…'} escapes keep their text
        Group& g = group();
        if (g.noReplace) return true;
        if (g.kind == Kind::STRFUNC) return keepAsIdentifier(t, g.arg >= 1);
        if (g.kind == Kind::DATEPART && g.arg == 0) return keepAsIdentifier(t, true);
        if (g.kind == Kind::ROUND && g.arg >= 1 && m_isQuery) return true;
        // ORDER BY 2 (or ORDER BY a, 2) names a column position
        if (g.orderBy && (isType(previous, Token::COMMA) || isOrderBy(previous))) return true;
        return standsAlone(node);
    }

    static bool keepAsIdentifier(Token* t, bool keep) {
        if (keep) t->TokenType = Token::ID;
        return keep;
    }

    static bool isOrderBy(TokenListNode* node) {
        if (node == nullptr || node->GetValue()->m_word != W_BY) return false;
        const TokenListNode* previous = prevSig(node);
        return previous != nullptr && previous->GetValue()->m_word == W_ORDER;
    }

    // "( c )" or "( - c )" after nothing, after a token that is not an
    // identifier, or after one of the words of s_replaceparm.
    static bool standsAlone(TokenListNode* node) {
        TokenListNode* open = prevSig(node);
        if (isSign(open)) open = prevSig(open);
        if (!isType(open, Token::OPEN_PAREN) || !isType(nextSig(node), Token::CLOSE_PAREN)) return false;
        TokenListNode* before = prevSig(open);
        if (before == nullptr || typeOf(before) != Token::ID) return true;
        const std::wstring_view word = upperOf(before);
        return !word.empty() && s_replaceparm.find(word) != std::wstring::npos;
    }

    void onNull(TokenListNode* node) {
        if (group().noReplace) return;
        TokenListNode* previous = prevSig(node);
        if (previous != nullptr) {
            switch (typeOf(previous)) {
                case Token::NOT:
                case Token::IS:
                case Token::THEN:
                case Token::COMMA:
                case Token::OPEN_PAREN:
                case Token::ELSE:
                    return;
                default:
                    if (upperOf(previous) == L"SELECT"sv) return;
            }
        }
        m_ordinal = m_owner.Null(m_bound, node->GetValue(), m_ordinal, m_parameters);
    }

    TokenListNode* onOpenParen(TokenListNode* node, Kind kind) {
        const Group& parent = group();
        const Group g{kind, 0, false, parent.inStrFunc || kind == Kind::STRFUNC, parent.noReplace};
        m_groups.push(g);
        // (({fn …})) : an escape directly inside double parentheses is kept whole
        TokenListNode* next = nextSig(node);
        if (isType(prevSig(node), Token::OPEN_PAREN) && next && next->GetValue()->Lexeme == L"{"sv)
            return skipBraces(next);
        return node;
    }

    TokenListNode* onId(TokenListNode* node) {
        const Token* t = node->GetValue();
        TokenListNode* next = nextSig(node);
        const bool call = isType(next, Token::OPEN_PAREN);
        switch (t->m_word) {
            case W_ROWS:
                if (call) return skipGroup(next);
                return node;
            case W_ORDER:
                if (next != nullptr && next->GetValue()->m_word == W_BY) {
                    group().orderBy = true;
                    if (group().inStrFunc) group().noReplace = true;
                    return next;
                }
                return node;
            case W_UNION: {
                const Group* parent = m_groups.parent();
                group().orderBy = false;
                group().noReplace = parent != nullptr && parent->noReplace;
                return node;
            }
            case W_ROUND:
                if (m_isQuery) m_pending = Kind::ROUND;
                return node;
            case W_DATEPART:
                m_pending = Kind::DATEPART;
                return node;
            default:
                break;
        }
        if (call && mentionsJson(t->UpperLexeme.view())) return skipGroup(next);
        return node;
    }

    // "JSON_" or "_JSON" anywhere in the word.
    static bool mentionsJson(std::wstring_view w) {
        for (size_t i = 0; i + 5 <= w.size(); ++i) {
            if (w[i] == L'J' && w[i + 1] == L'S' && w[i + 2] == L'O' && w[i + 3] == L'N' && w[i + 4] == L'_')
                return true;
            if (w[i] == L'_' && w[i + 1] == L'J' && w[i + 2] == L'S' && w[i + 3] == L'O' && w[i + 4] == L'N')
                return true;
        }
        return false;
    }

    // From an opening parenthesis to its partner (or the end), all kept.
    static TokenListNode* skipGroup(TokenListNode* open) {
        int depth = 0;
        TokenListNode* node = open;
        for (; node; node = node->Next()) {
            const Token::TOKEN type = typeOf(node);
            if (type == Token::OPEN_PAREN) ++depth;
            if (type == Token::CLOSE_PAREN && --depth == 0) return node;
            if (node->Next() == nullptr) break;
        }
        return node;
    }

    static TokenListNode* skipBraces(TokenListNode* open) {
        int depth = 0;
        TokenListNode* node = open;
        for (; node; node = node->Next()) {
            const std::wstring_view text = node->GetValue()->Lexeme.view();
            if (text == L"{"sv) ++depth;
            if (text == L"}"sv && --depth == 0) return node;
            if (node->Next() == nullptr) break;
        }
        return node;
    }

    PreParser& m_owner;
    ParameterCollection* m_parameters;
    bool m_bound;
    bool m_isQuery;
    GroupStack m_groups;
    Kind m_pending = Kind::PLAIN;
    int m_ordinal = 0;
};

void PreParser::replacementPass(ParameterCollection* parameters, bool bound, bool isQuery) {
    // every parameter the pass adds comes from a value or marker token
    parameters->params.reserve(parameters->params.size() + m_valueTokens);
    ReplacementPass(*this, parameters, bound, isQuery).run();
}

// ---- procedure calls --------------------------------------------------------------

TokenListNode* PreParser::writeProcedureName(TokenListNode* node, std::wstring& sb) {
    sb += node->GetValue()->Lexeme;
    node = nextSig(node);
    while (node != nullptr && node->GetValue()->Lexeme.rfind(L".", 0) == 0) {
        sb += L'.';
        node = nextSig(node);
        if (isType(node, Token::ID)) {
            sb += node->GetValue()->Lexeme;
            node = nextSig(node);
        }
    }
    return node;
}

// The literal a procedure argument stands for; a sign token in front of it
// (as in "- 5") is part of the value.
std::wstring PreParser::signedText(TokenListNode* previous, const Token* token) {
    const TokenText& text = token->Lexeme;
    const bool signedAlready = !text.empty() && (text[0] == L'-' || text[0] == L'+');
    if (isSign(previous) && !signedAlready && token->TokenType == Token::CONSTANT)
        return previous->GetValue()->Lexeme + text;
    return text.str();
}

bool PreParser::Call(std::wstring& sb, ParameterCollection* parameters) {
    m_eStmtType = UPDATE;
    sb.clear();
    TokenListNode* node = firstSig(*m_Tokens);
    if (node != nullptr && node->GetValue()->Lexeme.rfind(L"{", 0) == 0) node = nextSig(node);
    std::unique_ptr<Parameter> result;
    if (node != nullptr && isOp(nextSig(node), L"="sv)) {
        Token* t = node->GetValue();
        if (t->TokenType == Token::QUESTION_MARK) {
            result = std::make_unique<Parameter>(std::wstring(L"?"), Parameter::RETURN_VALUE, L'?');
        } else if (t->TokenType == Token::ATSIGN || t->TokenType == Token::COLON) {
            // a named return value is a user marker like any named one
            result = std::make_unique<Parameter>(t->Lexeme.str(), Parameter::RETURN_VALUE, L'?');
            result->SetName(t->Lexeme.substr(1));
            hasNamedParameters = true;
        }
        if (result) node = nextSig(nextSig(node));
    }
    if (!(isWord(node, L"CALL"sv) || isWord(node, L"EXEC"sv) || isWord(node, L"EXECUTE"sv))) return false;
    node = nextSig(node);
    if (node == nullptr || typeOf(node) == Token::STRFUNCTION || isDml(node)) return false;
    node = writeProcedureName(node, sb);
    const bool bound = !parameters->isEmpty();
    const bool hasResult = result != nullptr;
    if (result) {
        const Parameter* callers = bound ? parameters->get(0) : nullptr;
        if (callers != nullptr && callers->mode == Parameter::RETURN_VALUE)
            result.reset();  // the caller registered the return value already
        else
            parameters->add(0, result.release());
    }
    callArguments(node, parameters, bound, hasResult ? 1 : 0);
    m_eStmtType = hasResult ? CALLWITHRESULT : CALL;
    return true;
}

void PreParser::callArguments(TokenListNode* node, ParameterCollection* parameters, bool bound, int ordinal) {
    Token::TOKEN lastType = Token::UNKNOWN;
    TokenListNode* previous = nullptr;
    for (; node; previous = node, node = nextSig(node)) {
        Token* t = node->GetValue();
        const Token::TOKEN type = t->TokenType;
        switch (type) {
            case Token::CONSTANT:
            case Token::ID:
                if (type == Token::ID && t->UpperLexeme == L"NULL"sv)
                    place(bound, ordinal++, makeNull(t), parameters);  // NULL is no value, not the text "NULL"
                else
                    place(bound, ordinal++, makeLiteral(t, signedText(previous, t)), parameters);
                break;
            case Token::QUESTION_MARK:
                if (!bound) parameters->add(new Parameter(std::wstring(L"?"), Parameter::UNKNOWN, L'?'));
                ++ordinal;
                break;
            case Token::CLOSE_PAREN:
            case Token::COMMA:
                if (lastType == Token::OPEN_PAREN || lastType == Token::COMMA) {
                    place(bound, ordinal++, new Parameter(Parameter::DEFAULT_PARAMETER, L'd'), parameters);
                    ++m_nUndefinedCount;
                }
                break;
            case Token::NULL_VALUE:
                place(bound, ordinal++, makeNull(t), parameters);
                break;
            case Token::HEX:
                place(bound, ordinal++, makeHex(t), parameters);
                break;
            case Token::ATSIGN:
            case Token::COLON:
                hasNamedParameters = true;
                if (!bound) addNamedMarker(t, parameters);
                ++ordinal;
                break;
            default:
                break;
        }
        lastType = type;
    }
}

int PreParser::addExecParam(Parameter* parameter, ParameterCollection* parameters, int index) {
    parameter->SetExecParam(true);
    if (index < 0)
        parameters->add(parameter);
    else
        parameters->add(index, parameter);
    ++m_ExecParamCount;
    return 1;
}

bool PreParser::Exec(std::wstring& sb, ParameterCollection* parameters) {
    m_eStmtType = UPDATE;
    TokenListNode* node = firstSig(*m_Tokens);
    if (!(isWord(node, L"EXEC"sv) || isWord(node, L"EXECUTE"sv))) return false;
    m_eStmtType = CALL;
    node = nextSig(node);
    if (node == nullptr || isDml(node)) return false;
    std::wstring resultName;
    bool hasResult = false;
    if (node->GetValue()->Lexeme.rfind(L"@", 0) == 0 && isOp(nextSig(node), L"="sv)) {
        hasResult = true;
        resultName = node->GetValue()->Lexeme.substr(1);
        node = nextSig(nextSig(node));
    }
    if (node == nullptr) return false;
    std::wstring name;
    node = writeProcedureName(node, name);
    int made = 0;
    TokenListNode* previous = nullptr;
    for (; node; previous = node, node = nextSig(node)) {
        Token* t = node->GetValue();
        if (t->UpperLexeme == L"WITH RECOMPILE"sv || (t->UpperLexeme == L"WITH"sv && isWord(nextSig(node), L"RECOMPILE"sv)))
            break;
        if (t->Lexeme.rfind(L"@", 0) == 0) {
            made += 1;
            node = execNamedArgument(node, parameters);
        } else if (t->TokenType == Token::CONSTANT || t->TokenType == Token::ID) {
            Parameter* p = t->UpperLexeme == L"NULL"sv && t->TokenType == Token::ID ? makeNull(t)
                                                                                  : makeLiteral(t, signedText(previous, t));
            made += addExecParam(p, parameters, -1);
        }
    }
    if (hasResult) {
        auto* result = new Parameter(Parameter::UNKNOWN);
        result->SetName(resultName);
        made += addExecParam(result, parameters, 0);
        m_eStmtType = CALLWITHRESULT;
    }
    if (made == 0) return false;
    sb += name;
    return true;
}

// "@name", "@name OUTPUT", "@name = value" and "@name = @variable [OUTPUT]".
// A literal value becomes the parameter under that name; otherwise the
// parameter is an INPUT_OUTPUT one the caller binds by name.
TokenListNode* PreParser::execNamedArgument(TokenListNode* node, ParameterCollection* parameters) {
    const std::wstring name = node->GetValue()->Lexeme.substr(1);
    Parameter* parameter = nullptr;
    TokenListNode* next = nextSig(node);
    if (isOp(next, L"="sv)) {
        node = next;
        TokenListNode* value = nextSig(node);
        if (isSign(value) && isType(nextSig(value), Token::CONSTANT)) value = nextSig(value);
        if (isType(value, Token::CONSTANT)) {
            parameter = makeLiteral(value->GetValue(), signedText(prevSig(value), value->GetValue()));
            node = value;
        } else if (value != nullptr && typeOf(value) != Token::COMMA) {
            node = value;  // a variable or marker: nothing to bind here
        }
        next = nextSig(node);
    }
    if (isWord(next, L"OUTPUT"sv) || isWord(next, L"OUT"sv)) node = next;
    if (parameter == nullptr) parameter = new Parameter(Parameter::INPUT_OUTPUT);
    parameter->SetName(name);
    addExecParam(parameter, parameters, -1);
    return node;
}

}  // namespace pantu
