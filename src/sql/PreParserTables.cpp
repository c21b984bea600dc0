// The pre-parser's keyword, reserved-word and statement tables, and the
// indexes over views built from them when the library loads.
#include "sql/PreParserTables.h"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/PreParser.h"

namespace pantu {

// Looked up by the upper-case text of a word, which tokenizeWordAt builds as it reads. A word
// missing here keeps WordInfo's default type ID. DATATYPE lets the replacement pass keep a
// following parenthesised length such as VARCHAR(30) in the text, and STRFUNCTION marks the next
// parenthesised group as string-function arguments.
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

// Each entry only sets the reserved flag in the word index. A word may also be in s_KeywordTable
// (CHAR, IS, NOT), and its index slot then carries both facts.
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

namespace preparse {

namespace {

// Merges the keyword types, the reserved flags and the rule codes into one slot per word, so
// tokenising a word costs one lookup. Each loop writes only its own field, so a word that appears
// in several sources keeps everything set for it.
ViewTable<WordInfo> buildWordTable() {
    ViewTable<WordInfo> table;
    for (const auto& [word, type] : PreParser::s_KeywordTable) table.slot(word).type = type;
    for (const auto& word : PreParser::s_ReservedKeywords) table.slot(word).reserved = true;
    // TIMESTAMPADD and TIMESTAMPDIFF share DATEPART's code. A constant in their first argument is
    // therefore retyped as an identifier and kept in the text, as DATEPART's is.
    static constexpr struct {
        std::wstring_view word;
        Word code;
    } coded[] = {
        {L"SELECT", W_SELECT}, {L"ORDER", W_ORDER},     {L"BY", W_BY},
        {L"UNION", W_UNION},   {L"ROWS", W_ROWS},       {L"ROUND", W_ROUND},
        {L"DATEPART", W_DATEPART}, {L"TIMESTAMPADD", W_DATEPART}, {L"TIMESTAMPDIFF", W_DATEPART},
    };
    // The codes land in WordInfo::word. SELECT and BY also feed the tokeniser's count of row-id
    // words.
    for (const auto& entry : coded) table.slot(entry.word).word = entry.code;
    return table;
}

}  // namespace

// Built after the two tables above (same translation unit, later definition).
const ViewTable<WordInfo> s_WordTable = buildWordTable();

}  // namespace preparse

using preparse::s_WordTable;

// Expects upper-case text because every key is upper case. A word not in the index gives the
// default WordInfo, so the answer is false.
bool PreParser::isReservedWord(const std::wstring& upper) { return s_WordTable.find(upper).reserved; }

// Any word without a rule code yields W_NONE, which is 0.
uint8_t PreParser::wordCode(std::wstring_view upper) { return s_WordTable.find(upper).word; }

// buildStatementWords copies these into the statement index as the parsed flag and parsedType.
// VALUES counts as a query like SELECT, and the three data-changing verbs share UPDATE.
const std::unordered_map<std::wstring, StatementType> PreParser::s_ParsedStatements = {
    {L"SELECT", QUERY},
    {L"VALUES", QUERY},  // a table of rows written out: a query
    {L"INSERT", UPDATE},
    {L"DELETE", UPDATE},
    {L"UPDATE", UPDATE},
};

// ALTER and DROP share DDL_ALTER_DROP, and EXPLAIN maps to CALLWITHRESULT. The rest are DDL_OTHER.
const std::unordered_map<std::wstring, StatementType> PreParser::s_StatementTable = {
    {L"ALTER", DDL_ALTER_DROP}, {L"DROP", DDL_ALTER_DROP},   {L"CREATE", DDL_OTHER},   {L"GRANT", DDL_OTHER},
    {L"REVOKE", DDL_OTHER},     {L"%CHECKPRIV", DDL_OTHER},  {L"TRAIN", DDL_OTHER},    {L"TUNE", DDL_OTHER},
    {L"VALIDATE", DDL_OTHER},   {L"LOAD", DDL_OTHER},        {L"PURGE", DDL_OTHER},    {L"FREEZE", DDL_OTHER},
    {L"UNFREEZE", DDL_OTHER},   {L"BUILD", DDL_OTHER},       {L"USE", STMT_USE},       {L"EXPLAIN", CALLWITHRESULT},
};

// buildStatementWords reads only the keys, so the bool values play no part in the index.
const std::unordered_map<std::wstring, bool> PreParser::s_TransactionStatements = {
    {L"COMMIT", true}, {L"ROLLBACK", true}, {L"START", true},
    {L"%INTRANSACTION", true}, {L"%INTRANS", true}, {L"%BEGTRANS", true},
};

// standsAlone keeps a constant written as "( c )" or "( - c )" in the text when the identifier
// before the parenthesis is found in this string, as it would after any non-identifier. The search
// is a substring search over this one string. For example, in "WHERE ( 1 )" the 1 stays, while in
// "ABS ( 1 )" the 1 is lifted into a parameter.
const std::wstring PreParser::s_replaceparm =
    L" SELECT TOP WHERE ON AND OR NOT BETWEEN %STARTSWITH LIKE CASE WHEN ELSE THEN";

namespace preparse {

namespace {

// Gathers the three statement tables and a few session words into one index over views, so a
// statement's first word is looked up once.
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
    // Transaction words are flagged both as transactions and as changing no rows.
    for (const auto& entry : PreParser::s_TransactionStatements) {
        table.slot(entry.first).transaction = true;
        table.slot(entry.first).changesNoRows = true;
    }
    // These session words change no rows but are not flagged as transactions.
    for (std::wstring_view word : {std::wstring_view(L"SET"), std::wstring_view(L"SAVEPOINT"),
                                   std::wstring_view(L"RELEASE"), std::wstring_view(L"BEGIN")})
        table.slot(word).changesNoRows = true;
    return table;
}

}  // namespace

// Its definition follows the three maps it reads in the same translation unit, so its dynamic
// initialization runs after theirs.
const ViewTable<StatementWord> s_StatementWords = buildStatementWords();

}  // namespace preparse

}  // namespace pantu
