// SQL text in, pre-parsed text, statement type, parameters and parameter
// information out. Expected values are written by hand from the rules of the
// pre-parser (literal replacement, markers, calls) and the list encoding of
// the parameter information: an integer n < 128 is "03 04 n" (0 is "02 04"),
// the one-letter text "c" is "03 01 63" and "?" is "03 01 3F".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreException.h"
#include "list/ListWriter.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "sql/Parser.h"
#include "sql/PreParser.h"

namespace pantu {
namespace {

using Bytes = std::vector<unsigned char>;

// One expected parameter: mode, kind letter, value as text, name.
// Value spellings: "<none>" a none value, "<null>" no value, "0x.." bytes.
struct P {
    int mode;
    wchar_t kind;
    std::wstring value;
    std::wstring name;
};

// Lets EXPECT_EQ compare whole vectors of P.
bool operator==(const P& a, const P& b) {
    return a.mode == b.mode && a.kind == b.kind && a.value == b.value && a.name == b.name;
}

// Lets gtest print a P in failure output, narrowing each wide character, which reads well for
// ASCII.
std::ostream& operator<<(std::ostream& os, const P& p) {
    std::wstring w = L"{" + std::to_wstring(p.mode) + L",'" + std::wstring(1, p.kind) + L"'," + p.value + L"," +
                     p.name + L"}";
    return os << std::string(w.begin(), w.end());
}

std::wstring describeValue(const Variable* v) {
    if (v == nullptr) return L"<null>";
    if (v->get_type() == Variable::NONE) return L"<none>";
    if (v->get_type() == Variable::BYTES) {
        static const wchar_t* digits = L"0123456789ABCDEF";
        std::wstring out = L"0x";
        for (uint64_t i = 0; i < v->get_length(); ++i) {
            // High nibble first, then low nibble.
            out += digits[v->get_bytes()[i] >> 4];
            out += digits[v->get_bytes()[i] & 15];
        }
        return out;
    }
    return v->get_wstring();
}

// One P per parameter, in collection order. It reads literalValue rather than value, so a literal
// kept in values is seen too.
std::vector<P> describe(const ParameterCollection& params) {
    std::vector<P> out;
    for (const Parameter* p : params.params)
        out.push_back(P{p->GetMode(), p->GetParamType(), describeValue(p->literalValue()), p->GetName()});
    return out;
}

// The bytes written so far to the parser's parameter information, from the buffer start up to the
// current offset; empty when the parser has none.
Bytes infoBytes(const Parser& parser) {
    const ListWriter* info = parser.getParamInfo();
    if (info == nullptr) return {};
    return Bytes(info->getBuffer(), info->getBuffer() + info->getOffset());
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Short names for the modes, so each table row fits on a line.
constexpr int UNK = Parameter::UNKNOWN, IO = Parameter::INPUT_OUTPUT, LIT = Parameter::REPLACED_LITERAL,
              DEF = Parameter::DEFAULT_PARAMETER, RET = Parameter::RETURN_VALUE;

// Encoded parameter-information pieces.
const Bytes C = {0x03, 0x01, 0x63};
const Bytes Q = {0x03, 0x01, 0x3F};
Bytes N(unsigned char n) { return n == 0 ? Bytes{0x02, 0x04} : Bytes{0x03, 0x04, n}; }
// Joins the pieces in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One table row. In the rows, info is the parameter count followed by a kind piece and a number
// for each parameter: 10 after an integer literal, 11 after a decimal one, 4 after a string and 0
// after a marker, a call argument or a hex literal.
struct Case {
    const char* label;
    std::wstring sql;
    std::wstring text;
    StatementType type;
    std::vector<P> params;
    Bytes info;
    // addRowId is passed as the third Parser argument. At 1 the rows show "%ID ," added after
    // SELECT; at 2 "%IDADDED " is also added after ORDER BY.
    int addRowId = 0;
    // At true, double-quoted text stays an identifier (row delimited_identifiers); at false it is
    // a string literal with doubled quotes (row double_quotes_are_strings).
    bool delimitedIds = false;
};

// gtest prints the row's label instead of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class PreParseTable : public ::testing::TestWithParam<Case> {};

// Each row builds a Parser from its SQL and flags, pre-parses it, and compares the text, the
// statement type, the parameters and the information bytes. The text is narrowed so a failure
// prints readably.
TEST_P(PreParseTable, TextTypeParametersAndInfo) {
    const Case& c = GetParam();
    Parser parser(c.sql, c.delimitedIds, c.addRowId);
    parser.preparse();
    EXPECT_EQ(narrow(parser.getPreparsedSQL()), narrow(c.text));
    EXPECT_EQ(parser.getStatementType(), c.type);
    EXPECT_EQ(describe(*parser.parameters()), c.params);
    EXPECT_EQ(infoBytes(parser), c.info);
}

// For example, in where_with_row_id the literals 5 and 'x' become :%qpar(1) and :%qpar(2),
// numbered from 1 in text order, and the info is a count of 2, then 'c' 10 for the integer and 'c'
// 4 for the string. Kept literals (ORDER BY positions, ROUND in a query, TOP in parentheses, type
// lengths) stay in the text, a single-token statement is typed UPDATE, and a call's text becomes
// just the procedure name.
const Case kCases[] = {
    // ---- literal replacement ---------------------------------------------------
    {"where_with_row_id", L"SELECT * FROM t WHERE a = 5 AND b = 'x'",
     L"SELECT %ID ,* FROM t WHERE a = :%qpar(1) AND b = :%qpar(2)", QUERY,
     {{LIT, 'c', L"5", L""}, {LIT, 'c', L"x", L""}}, cat({N(2), C, N(10), C, N(4)}), 1},
    {"where_without_row_id", L"SELECT * FROM t WHERE a = 5 AND b = 'x'",
     L"SELECT * FROM t WHERE a = :%qpar(1) AND b = :%qpar(2)", QUERY,
     {{LIT, 'c', L"5", L""}, {LIT, 'c', L"x", L""}}, cat({N(2), C, N(10), C, N(4)})},
    {"keywords_upper_names_kept", L"select Name from T where Id = 1", L"SELECT Name FROM T WHERE Id = :%qpar(1)",
     QUERY, {{LIT, 'c', L"1", L""}}, cat({N(1), C, N(10)})},
    {"doubled_quote", L"SELECT a FROM t WHERE b = 'it''s'", L"SELECT a FROM t WHERE b = :%qpar(1)", QUERY,
     {{LIT, 'c', L"it's", L""}}, cat({N(1), C, N(4)})},
    {"empty_string", L"SELECT a FROM t WHERE b = ''", L"SELECT a FROM t WHERE b = :%qpar(1)", QUERY,
     {{LIT, 'c', L"", L""}}, cat({N(1), C, N(4)})},
    {"number_spellings",
     L"UPDATE t SET a = 007, b = -0, c = 0.5, d = 1.5E3, e = +5, f = -12",
     L"UPDATE t SET a = :%qpar(1) , b = :%qpar(2) , c = :%qpar(3) , d = :%qpar(4) , e = :%qpar(5) , f = :%qpar(6)",
     UPDATE,
     {{LIT, 'c', L"7", L""},
      {LIT, 'c', L"0", L""},
      {LIT, 'c', L".5", L""},
      {LIT, 'c', L"1500", L""},
      {LIT, 'c', L"5", L""},
      {LIT, 'c', L"-12", L""}},
     cat({N(6), C, N(10), C, N(10), C, N(11), C, N(11), C, N(10), C, N(10)})},
    // An approximate number keeps every digit the user wrote.
    {"exponent_keeps_digits", L"INSERT INTO t VALUES (1.2345678e3)", L"INSERT INTO t VALUES ( :%qpar(1) )", UPDATE,
     {{LIT, 'c', L"1234.5678", L""}}, cat({N(1), C, N(11)})},
    {"long_integer_cast_char", L"SELECT a FROM t WHERE b = 1234567890123456789012",
     L"SELECT a FROM t WHERE b = :%qpar(1)", QUERY, {{LIT, 'c', L"1234567890123456789012", L""}},
     cat({N(1), C, N(4)})},
    {"twenty_one_digits_cast_int", L"SELECT a FROM t WHERE b = 123456789012345678901",
     L"SELECT a FROM t WHERE b = :%qpar(1)", QUERY, {{LIT, 'c', L"123456789012345678901", L""}},
     cat({N(1), C, N(10)})},
    {"comments_both_kinds", L"/* hint */ SELECT a /* c */ FROM t -- line\n WHERE b = 1",
     L"/* hint */ SELECT a /* c */ FROM t WHERE b = :%qpar(1)", QUERY, {{LIT, 'c', L"1", L""}},
     cat({N(1), C, N(10)})},
    {"nested_parentheses", L"SELECT * FROM t WHERE a IN (1, 2) AND (b = 3) AND ((4)) = c AND d = (5)",
     L"SELECT * FROM t WHERE a IN ( :%qpar(1) , :%qpar(2) ) AND ( b = :%qpar(3) ) AND ( ( 4 ) ) = c AND d = ( 5 )",
     QUERY, {{LIT, 'c', L"1", L""}, {LIT, 'c', L"2", L""}, {LIT, 'c', L"3", L""}},
     cat({N(3), C, N(10), C, N(10), C, N(10)})},
    {"function_argument_replaced", L"SELECT f(5) FROM t", L"SELECT f ( :%qpar(1) ) FROM t", QUERY,
     {{LIT, 'c', L"5", L""}}, cat({N(1), C, N(10)})},
    // ---- kept literals -----------------------------------------------------------
    {"order_by_position", L"SELECT a FROM t ORDER BY 2", L"SELECT a FROM t ORDER BY 2", QUERY, {}, N(0)},
    {"order_by_positions", L"SELECT a, b FROM t ORDER BY 1, 2 DESC", L"SELECT a , b FROM t ORDER BY 1 , 2 DESC",
     QUERY, {}, N(0)},
    {"order_by_in_subquery",
     L"SELECT a FROM t WHERE x IN (SELECT b FROM u ORDER BY 2) AND y = 3",
     L"SELECT a FROM t WHERE x IN ( SELECT b FROM u ORDER BY 2 ) AND y = :%qpar(1)", QUERY,
     {{LIT, 'c', L"3", L""}}, cat({N(1), C, N(10)})},
    {"order_by_union", L"(SELECT a FROM t ORDER BY 1) UNION (SELECT b FROM u WHERE c = 5)",
     L"( SELECT a FROM t ORDER BY 1 ) UNION ( SELECT b FROM u WHERE c = :%qpar(1) )", QUERY,
     {{LIT, 'c', L"5", L""}}, cat({N(1), C, N(10)})},
    {"order_by_ends_at_union", L"SELECT a FROM t ORDER BY 1 UNION SELECT b FROM u WHERE c = 5",
     L"SELECT a FROM t ORDER BY 1 UNION SELECT b FROM u WHERE c = :%qpar(1)", QUERY, {{LIT, 'c', L"5", L""}},
     cat({N(1), C, N(10)})},
    {"round_in_query", L"SELECT ROUND(a, 2) FROM t", L"SELECT ROUND ( a , 2 ) FROM t", QUERY, {}, N(0)},
    {"round_in_update", L"UPDATE t SET b = ROUND(a, 2)", L"UPDATE t SET b = ROUND ( a , :%qpar(1) )", UPDATE,
     {{LIT, 'c', L"2", L""}}, cat({N(1), C, N(10)})},
    {"top_parenthesised", L"SELECT TOP (10) a FROM t", L"SELECT TOP ( 10 ) a FROM t", QUERY, {}, N(0)},
    {"top_bare", L"SELECT TOP 10 a FROM t", L"SELECT TOP :%qpar(1) a FROM t", QUERY, {{LIT, 'c', L"10", L""}},
     cat({N(1), C, N(10)})},
    {"cast_length", L"SELECT CAST(a AS VARCHAR(30)) FROM t", L"SELECT CAST ( a AS VARCHAR ( 30 ) ) FROM t", QUERY,
     {}, N(0)},
    {"numeric_precision", L"SELECT CAST(a AS NUMERIC(10,2)) FROM t WHERE b = 1",
     L"SELECT CAST ( a AS NUMERIC ( 10 , 2 ) ) FROM t WHERE b = :%qpar(1)", QUERY, {{LIT, 'c', L"1", L""}},
     cat({N(1), C, N(10)})},
    {"datepart_unit", L"SELECT DATEPART('yy', d) FROM t WHERE a = 1",
     L"SELECT DATEPART ( 'yy' , d ) FROM t WHERE a = :%qpar(1)", QUERY, {{LIT, 'c', L"1", L""}},
     cat({N(1), C, N(10)})},
    {"string_function_arguments", L"SELECT %SQLUPPER('abc', 10) FROM t", L"SELECT %SQLUPPER ( :%qpar(1) , 10 ) FROM t",
     QUERY, {{LIT, 'c', L"abc", L""}}, cat({N(1), C, N(4)})},
    {"json_arguments", L"SELECT JSON_ARRAY(1, 'a') FROM t WHERE b = 2",
     L"SELECT JSON_ARRAY ( 1 , 'a' ) FROM t WHERE b = :%qpar(1)", QUERY, {{LIT, 'c', L"2", L""}},
     cat({N(1), C, N(10)})},
    {"date_escape_kept", L"SELECT a FROM t WHERE d > {ts '2020-01-01 00:00:00'}",
     L"SELECT a FROM t WHERE d > { ts '2020-01-01 00:00:00' }", QUERY, {}, N(0)},
    {"null_value_word", L"UPDATE t SET a = NULL_VALUE, b = NULL", L"UPDATE t SET a = :%qpar(1) , b = NULL", UPDATE,
     {{DEF, 'c', L"<none>", L""}}, cat({N(1), C, N(0)})},
    {"null_value_after_is", L"SELECT a FROM t WHERE b IS NULL_VALUE", L"SELECT a FROM t WHERE b IS NULL_VALUE", QUERY,
     {}, N(0)},
    {"hex_literal", L"SELECT a FROM t WHERE b = 0x1F", L"SELECT a FROM t WHERE b = :%qpar(1)", QUERY,
     {{LIT, 'c', L"0x1F", L""}}, cat({N(1), C, N(0)})},
    {"delimited_identifiers", L"SELECT \"a b\" FROM t WHERE c = 'x'", L"SELECT \"a b\" FROM t WHERE c = :%qpar(1)",
     QUERY, {{LIT, 'c', L"x", L""}}, cat({N(1), C, N(4)}), 0, true},
    {"double_quotes_are_strings", L"SELECT a FROM t WHERE c = \"x\"\"y\"", L"SELECT a FROM t WHERE c = :%qpar(1)",
     QUERY, {{LIT, 'c', L"x\"y", L""}}, cat({N(1), C, N(4)})},
    // ---- markers -----------------------------------------------------------------
    {"positional_markers", L"SELECT a FROM t WHERE b = ? AND c = 5", L"SELECT a FROM t WHERE b = :%qpar(1) AND c = :%qpar(2)",
     QUERY, {{UNK, '?', L"?", L""}, {LIT, 'c', L"5", L""}}, cat({N(2), Q, N(0), C, N(10)})},
    {"named_markers", L"SELECT a FROM t WHERE b = :x AND c = @y",
     L"SELECT a FROM t WHERE b = :%qpar(1) AND c = :%qpar(2)", QUERY,
     {{UNK, '?', L"?", L"x"}, {UNK, '?', L"@y", L"y"}}, cat({N(2), Q, N(0), Q, N(0)})},
    // ---- statement kinds ---------------------------------------------------------
    {"one_token", L"COMMIT", L"COMMIT", UPDATE, {}, N(0)},
    {"one_token_lower", L"  select  ", L"  select  ", UPDATE, {}, N(0)},
    {"ddl_unchanged", L"CREATE TABLE t (a INT DEFAULT 5)", L"CREATE TABLE t (a INT DEFAULT 5)", DDL_OTHER, {}, N(0)},
    {"drop", L"drop table t", L"drop table t", DDL_ALTER_DROP, {}, N(0)},
    {"use", L"USE ns", L"USE ns", STMT_USE, {}, N(0)},
    {"transaction", L"ROLLBACK WORK", L"ROLLBACK WORK", UPDATE, {}, N(0)},
    {"set_option_blob_on", L"SET OPTION BLOB_SUPPORT = 1", L"SET OPTION BLOB_SUPPORT = 1 ", STREAMS_ON, {}, N(0)},
    {"set_option_blob_off", L"set option blob_support=0", L"SET OPTION blob_support = 0 ", STREAMS_OFF, {}, N(0)},
    {"set_option_sync", L"SET OPTION SYNCHRONOUS_COMMIT = 1", L"SET OPTION SYNCHRONOUS_COMMIT = 1 ", SYNC_COMMIT, {},
     N(0)},
    {"set_option_async", L"SET OPTION SYNCHRONOUS_COMMIT = 0", L"SET OPTION SYNCHRONOUS_COMMIT = 0 ", ASYNC_COMMIT,
     {}, N(0)},
    {"set_other", L"SET OPTION OTHER = 'a'", L"SET OPTION OTHER = 'a' ", UPDATE, {}, N(0)},
    {"execute_select", L"EXECUTE SELECT a FROM t WHERE b = 1", L"SELECT a FROM t WHERE b = :%qpar(1)", QUERY,
     {{LIT, 'c', L"1", L""}}, cat({N(1), C, N(10)})},
    {"execute_insert", L"EXECUTE INSERT INTO t VALUES (1)", L"INSERT INTO t VALUES ( :%qpar(1) )", UPDATE,
     {{LIT, 'c', L"1", L""}}, cat({N(1), C, N(10)})},
    {"exec_select_not_a_call", L"EXEC SELECT 1", L"EXEC SELECT :%qpar(1)", UPDATE, {{LIT, 'c', L"1", L""}},
     cat({N(1), C, N(10)})},
    {"call_select_not_a_call", L"CALL SELECT", L"CALL SELECT", UPDATE, {}, N(0)},
    {"row_id_and_idadded", L"SELECT a FROM t ORDER BY a", L"SELECT %ID ,a FROM t ORDER BY %IDADDED a", QUERY, {},
     N(0), 2},
    // after the last token the row-id words keep their leading space
    {"row_id_words_end_the_text", L"SELECT a FROM t ORDER BY", L"SELECT %ID ,a FROM t ORDER BY %IDADDED ", QUERY, {},
     N(0), 2},
    {"row_id_after_a_last_select", L"x UNION select", L"x UNION SELECT %ID ,", UPDATE, {}, N(0), 1},
    {"row_id_only_after_order_by", L"SELECT a BY b /* c */ ORDER /* d */ BY 1", L"SELECT %ID ,a BY b /* c */ ORDER /* d */ BY %IDADDED 1",
     QUERY, {}, N(0), 2},
    // ---- EXPLAIN -----------------------------------------------------------------
    {"explain", L"EXPLAIN SELECT * FROM t WHERE a = 1",
     L"select %SYSTEM . QUERY_PLAN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) ) as Plan", QUERY,
     {{LIT, 'c', L" SELECT * FROM t WHERE a = 1", L""},
      {LIT, 'c', L"0", L""},
      {LIT, 'c', L"ShowPlan", L""},
      {LIT, 'c', L"", L""}},
     cat({N(4), C, N(2), C, N(1), C, N(1), C, N(1)})},
    {"explain_alt_stat", L"/* x */ explain alt\n STAT select 1",
     L"select %SYSTEM . QUERY_PLAN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) ) as Plan", QUERY,
     {{LIT, 'c', L" select 1", L""},
      {LIT, 'c', L"1", L""},
      {LIT, 'c', L"ShowPlanAlt", L""},
      {LIT, 'c', L"", L""}},
     cat({N(4), C, N(2), C, N(1), C, N(1), C, N(1)})},
    {"explain_nothing", L"EXPLAIN ALT", L"EXPLAIN ALT", CALLWITHRESULT, {}, N(0)},
    // ---- CALL and EXEC -----------------------------------------------------------
    {"call_escape", L"{call sp_x(1, 'a')}", L"sp_x", CALL, {{LIT, 'c', L"1", L""}, {LIT, 'c', L"a", L""}},
     cat({N(2), C, N(0), C, N(0)})},
    {"call_return_value", L"{? = call sp_x(?)}", L"sp_x", CALLWITHRESULT,
     {{RET, '?', L"?", L""}, {UNK, '?', L"?", L""}}, cat({N(2), Q, N(0), Q, N(0)})},
    {"call_named_return_value", L"{:r = call p(:a)}", L"p", CALLWITHRESULT,
     {{RET, '?', L":r", L"r"}, {UNK, '?', L"?", L"a"}}, cat({N(2), Q, N(0), Q, N(0)})},
    {"call_schema_default", L"CALL s.p(,5)", L"s.p", CALL, {{DEF, 'd', L"<none>", L""}, {LIT, 'c', L"5", L""}},
     cat({N(2), C, N(0)})},
    {"call_spaced_name", L"call s . p (1)", L"s.p", CALL, {{LIT, 'c', L"1", L""}}, cat({N(1), C, N(0)})},
    {"call_empty_list", L"CALL p()", L"p", CALL, {{DEF, 'd', L"<none>", L""}}, N(1)},
    {"call_spaced_sign", L"CALL p(- 5)", L"p", CALL, {{LIT, 'c', L"-5", L""}}, cat({N(1), C, N(0)})},
    {"call_identifier_and_null", L"CALL p(name, NULL, 0x0A0b)", L"p", CALL,
     {{LIT, 'c', L"name", L""}, {DEF, 'c', L"<none>", L""}, {LIT, 'c', L"0x0A0B", L""}},
     cat({N(3), C, N(0), C, N(0), C, N(0)})},
    {"exec_without_arguments", L"EXEC p", L"p", CALL, {}, N(0)},
    {"exec_arguments", L"EXEC p 1, 'a', -2", L"p", CALL,
     {{LIT, 'c', L"1", L""}, {LIT, 'c', L"a", L""}, {LIT, 'c', L"-2", L""}}, N(0)},
    {"exec_named_arguments", L"EXEC @rc = dbo.p @a = 5, @b OUTPUT, @c = @v", L"dbo.p", CALLWITHRESULT,
     {{UNK, 'c', L"<null>", L"rc"}, {LIT, 'c', L"5", L"a"}, {IO, 'c', L"<null>", L"b"}, {IO, 'c', L"<null>", L"c"}},
     N(0)},
};

// The label becomes each instance's name, so labels must be unique and use only letters, digits
// and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Statements, PreParseTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// ---- details that a table row cannot show ------------------------------------------

TEST(PreParse, CallCountsDefaultedArguments) {
    // In "CALL s.p(,5,)" the empty first and last arguments give two defaulted arguments, and a
    // call is cached on the server.
    PreParser pre(false, 0);
    ParameterCollection params;
    std::unique_ptr<PreParseResult> r(pre.PreParse(L"CALL s.p(,5,)", &params));
    EXPECT_EQ(pre.m_nUndefinedCount, 2);
    EXPECT_TRUE(pre.CacheOnServerGet());
}

// Queries, transaction statements, a parenthesised SELECT, SET TRANSACTION and CALL are cached on
// the server; DDL, EXPLAIN and a WITH statement are not.
TEST(PreParse, CacheOnServerByStatementKind) {
    const struct {
        const wchar_t* sql;
        bool cache;
    } rows[] = {
        {L"SELECT a FROM t", true},     {L"COMMIT WORK", true},           {L"(SELECT a FROM t)", true},
        {L"SET TRANSACTION x", true},   {L"CREATE TABLE t (a INT)", false}, {L"EXPLAIN SELECT 1", false},
        {L"WITH x AS y SELECT 1", false}, {L"CALL p(1)", true},
    };
    for (const auto& row : rows) {
        PreParser pre(false, 0);
        ParameterCollection params;
        // The result PreParse returns is deleted by the test through the unique_ptr.
        std::unique_ptr<PreParseResult> r(pre.PreParse(row.sql, &params));
        EXPECT_EQ(pre.CacheOnServerGet(), row.cache) << narrow(row.sql);
    }
}

TEST(PreParse, NamedMarkersAreReported) {
    PreParser pre(false, 0);
    ParameterCollection params;
    std::unique_ptr<PreParseResult> r(pre.PreParse(L"SELECT a FROM t WHERE b = :x", &params));
    EXPECT_TRUE(pre.hasNamedParameters);
    params.updateNames();
    EXPECT_EQ(params.getParameterIndex(L"X"), 0);
}

// The caller bound the user's markers; literals are slotted in at their
// position among them and markers add nothing.
TEST(PreParse, CallerBoundParameters) {
    const struct {
        const wchar_t* sql;
        std::vector<P> params;
    } rows[] = {
        {L"SELECT a FROM t WHERE b = ? AND c = 5", {{UNK, '?', L"user", L""}, {LIT, 'c', L"5", L""}}},
        {L"SELECT a FROM t WHERE b = 5 AND c = ?", {{LIT, 'c', L"5", L""}, {UNK, '?', L"user", L""}}},
        // more literals than the caller bound: the extra ones are appended
        {L"SELECT a FROM t WHERE b = ? AND c = ? AND d = 5",
         {{UNK, '?', L"user", L""}, {LIT, 'c', L"5", L""}}},
    };
    // Third row: the second marker adds no parameter, and the literal 5 goes after the single
    // caller-bound one.
    for (const auto& row : rows) {
        Parser parser(row.sql, false, 0);
        // A parameter added before preparse stands for a marker the caller has already bound.
        parser.parameters()->add(new Parameter(L"user", Parameter::UNKNOWN, L'?'));
        parser.preparse();
        EXPECT_EQ(describe(*parser.parameters()), row.params) << narrow(row.sql);
    }
}

TEST(PreParse, CallerBoundReturnValueIsKept) {
    Parser parser(L"{? = call p(5)}", false, 0);
    auto* callers = new Parameter(std::wstring(L"mine"), Parameter::RETURN_VALUE, L'?');
    parser.parameters()->add(callers);
    parser.preparse();
    ASSERT_EQ(parser.parameters()->size(), 2);
    // The same object stays in slot 0: the caller's return value is not replaced by a new
    // RETURN_VALUE parameter.
    EXPECT_EQ(parser.parameters()->get(0), callers);
    EXPECT_EQ(describe(*parser.parameters())[1], (P{LIT, 'c', L"5", L""}));
    EXPECT_EQ(parser.getStatementType(), CALLWITHRESULT);
}

TEST(PreParse, ExplainDropsCallerParameters) {
    Parser parser(L"EXPLAIN SELECT a FROM t WHERE b = ?", false, 0);
    parser.parameters()->add(new Parameter(L"user", Parameter::UNKNOWN, L'?'));
    parser.preparse();
    // The caller's parameter is gone, leaving the four that EXPLAIN makes. The first is the text
    // after EXPLAIN, with its leading space and its marker left as written.
    EXPECT_EQ(parser.parameters()->size(), 4);
    EXPECT_EQ(describeValue(parser.parameters()->get(0)->literalValue()), L" SELECT a FROM t WHERE b = ?");
}

// After EXEC with arguments, the parsed parameter list stays empty and the arguments come back
// from getExecParams, which the test then deletes. "@a" becomes an INPUT_OUTPUT parameter named
// "a" with no value.
TEST(Parser, ParametersAndExecParameters) {
    Parser parser(L"EXEC p 1, @a", false, 0);
    parser.preparse();
    EXPECT_EQ(parser.getParametersCount(), 0);
    EXPECT_TRUE(parser.getParameters().empty());
    std::unique_ptr<ParameterCollection> exec(parser.getExecParams());
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(describe(*exec), (std::vector<P>{{LIT, 'c', L"1", L""}, {IO, 'c', L"<null>", L"a"}}));
    EXPECT_EQ(exec->getParameterIndex(L"A"), 1);

    Parser select(L"SELECT a FROM t WHERE b = ? AND c = 'x'", false, 0);
    select.preparse();
    // Without EXEC arguments, getExecParams returns null.
    EXPECT_EQ(select.getExecParams(), nullptr);
    // getParameters returns entries carrying the kind letter as type, and the value.
    auto list = select.getParameters();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].type, L'?');
    EXPECT_EQ(list[1].type, L'c');
    EXPECT_EQ(list[1].value->get_wstring(), L"x");
    EXPECT_EQ(select.getParametersCount(), 2);
}

TEST(Parser, OptionsAreNotSupported) {
    Parser parser(L"SELECT 1", false, 0);
    try {
        // FAIL() is reached only if the call returns instead of throwing.
        parser.getOptionName();
        FAIL();
    } catch (const CoreException& e) {
        EXPECT_EQ(e.errorMessage, L"getOptionName Not Supported");
    }
    try {
        parser.getOptionValue();
        FAIL();
    } catch (const CoreException& e) {
        EXPECT_EQ(e.errorMessage, L"getOptionValue Not Supported");
    }
}

TEST(PreParse, ReusedPreParserStartsAfresh) {
    PreParser pre(false, 0);
    ParameterCollection first;
    // "EXEC p 1" leaves one exec argument counted.
    std::unique_ptr<PreParseResult> a(pre.PreParse(L"EXEC p 1", &first));
    EXPECT_EQ(pre.m_ExecParamCount, 1);
    ParameterCollection second;
    std::unique_ptr<PreParseResult> b(pre.PreParse(L"SELECT a FROM t WHERE b = 2", &second));
    // The next PreParse starts from zero again, and the information below holds only the second
    // statement's one integer literal.
    EXPECT_EQ(pre.m_ExecParamCount, 0);
    const ListWriter* info = pre.ParamInfoGet();
    EXPECT_EQ(Bytes(info->getBuffer(), info->getBuffer() + info->getOffset()), cat({N(1), C, N(10)}));
}

// Markers are numbered without a limit on their count.
TEST(PreParse, ManyMarkers) {
    std::wstring sql = L"SELECT a FROM t WHERE b IN (?";
    // Builds "(?, ?, …)" with 1500 markers in all.
    for (int i = 1; i < 1500; ++i) sql += L", ?";
    sql += L")";
    Parser parser(sql, false, 0);
    parser.preparse();
    EXPECT_EQ(parser.parameters()->size(), 1500);
    // The last marker is numbered 1500, and the closing parenthesis is spaced off from it.
    EXPECT_NE(parser.getPreparsedSQL().find(L":%qpar(1500) )"), std::wstring::npos);
    // the count (1500, two bytes least significant first), then one entry per marker
    Bytes expected{0x04, 0x04, 0xDC, 0x05};
    // Each marker adds the '?' kind piece, then 0.
    for (int i = 0; i < 1500; ++i) expected = cat({expected, Q, N(0)});
    EXPECT_EQ(infoBytes(parser), expected);
}

// A long statement (thousands of tokens, literals and markers mixed) is
// pre-parsed alike however often and on whichever thread, and the parameter
// information names every marker in order, replaced literal or user marker.
TEST(PreParse, LongStatementsRepeatedOnSeveralThreads) {
    constexpr int kTerms = 3000;
    // The first term compares with the integer 0, so its info is 'c' 10, while the string terms
    // that follow get 'c' 4.
    std::wstring sql = L"select a from t where b = 0";
    std::wstring text = L"SELECT a FROM t WHERE b = :%qpar(1)";
    Bytes info{0x04, 0x04, 0xB8, 0x0B};  // 3000, least significant byte first
    info = cat({info, C, N(10)});
    // Every third term (i a multiple of 3) is a '?' marker; the others are string literals holding
    // i. Each term becomes :%qpar(i+1), with "or" written in upper case.
    for (int i = 1; i < kTerms; ++i) {
        const bool marker = i % 3 == 0;
        sql += marker ? L" or b = ?" : L" or b = '" + std::to_wstring(i) + L"'";
        text += L" OR b = :%qpar(" + std::to_wstring(i + 1) + L")";
        info = cat({info, marker ? Q : C, N(marker ? 0 : 4)});
    }
    // Each call runs three full rounds, each with a new Parser.
    const auto check = [&] {
        for (int round = 0; round < 3; ++round) {
            Parser parser(sql, false, 0);
            parser.preparse();
            EXPECT_EQ(parser.getPreparsedSQL(), text);
            EXPECT_EQ(parser.getStatementType(), QUERY);
            // ASSERT, so the indexing below never runs on a short list.
            ASSERT_EQ(parser.parameters()->size(), kTerms);
            // Index 2 is i = 2, the string literal '2'; index 3 is i = 3, a marker.
            EXPECT_EQ(describe(*parser.parameters())[2], (P{LIT, L'c', L"2", L""}));
            EXPECT_EQ(describe(*parser.parameters())[3], (P{UNK, L'?', L"?", L""}));
            EXPECT_EQ(infoBytes(parser), info);
        }
    };
    // One run alone first, then two runs at the same time on two threads, each with its own Parser
    // objects.
    check();
    std::thread other(check);
    check();
    other.join();
}

// ---- refusals ----------------------------------------------------------------------

struct Refusal {
    std::wstring sql;
    std::wstring message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << narrow(r.sql); }

class RefusalTable : public ::testing::TestWithParam<Refusal> {};

// Each input must throw a CoreException with ERROR_GENERAL and exactly the listed message.
TEST_P(RefusalTable, CoreExceptionWithMessage) {
    Parser parser(GetParam().sql, false, 0);
    try {
        parser.preparse();
        ADD_FAILURE() << "accepted: " << narrow(GetParam().sql);
    } catch (const CoreException& e) {
        EXPECT_EQ(narrow(e.errorMessage), narrow(GetParam().message));
        EXPECT_EQ(e.code(), ERROR_GENERAL);
    }
}

// The refusals cover: an unmatched quote, where the message quotes the text from the quote to the
// end; an exponent with no digits or out of range; an unclosed block comment; a marker name
// starting with a digit, where the digit is reported; an odd count of hex digits or a non-hex
// digit; and a '{' at the start that is not a call escape.
INSTANTIATE_TEST_SUITE_P(
    BadInput, RefusalTable,
    ::testing::Values(Refusal{L"SELECT a FROM t WHERE b = 'abc", L"unmatched quote in 'abc"},
                      Refusal{L"SELECT a FROM t WHERE b = '", L"unmatched quote in '"},
                      Refusal{L"SELECT a FROM t WHERE b = 'ab''", L"unmatched quote in 'ab''"},
                      Refusal{L"SELECT a FROM t WHERE b = \"ab", L"unmatched quote in \"ab"},
                      Refusal{L"SELECT 1e", L"Invalid Numeric Constant"},
                      Refusal{L"SELECT 1e+", L"Invalid Numeric Constant"},
                      Refusal{L"SELECT a FROM t WHERE b = (-1e)", L"Invalid Numeric Constant"},
                      Refusal{L"SELECT 1e999", L"Invalid Numeric Constant"},
                      Refusal{L"SELECT a /* open", L"Unexpected End-Of-Statement"},
                      Refusal{L"SELECT :1", L"Parameter Name error, First value cannot be a digit: 1"},
                      Refusal{L"SELECT @7x", L"Parameter Name error, First value cannot be a digit: 7"},
                      Refusal{L"SELECT 0x1", L"The binary key cannot have an odd number of digits"},
                      Refusal{L"SELECT 0xZZ", L"Invalid hexadecimal digit in 0xZZ"},
                      Refusal{L"CALL p(0x1)", L"The binary key cannot have an odd number of digits"},
                      Refusal{L"CALL p('a)", L"unmatched quote in 'a)"},
                      Refusal{L"{fn NOW()}", L"'{' encountered at the beginning of the statement"}));

TEST(PreParse, WorksAfterARefusal) {
    PreParser pre(false, 0);
    ParameterCollection bad;
    // The result is wrapped in a temporary unique_ptr, so a returned result would be deleted even
    // if no exception came.
    EXPECT_THROW(std::unique_ptr<PreParseResult>(pre.PreParse(L"SELECT 'x", &bad)), CoreException);
    ParameterCollection good;
    std::unique_ptr<PreParseResult> r(pre.PreParse(L"SELECT a FROM t WHERE b = 'x'", &good));
    // The same PreParser, used after the refusal, pre-parses normally, and sResult holds the
    // pre-parsed text.
    EXPECT_EQ(r->sResult, L"SELECT a FROM t WHERE b = :%qpar(1)");
}

// Text a fuzzer would send: NUL, control characters, lone surrogates, code
// points above U+FFFF and negative wide values are tokens like any other.
TEST(PreParse, OddCharactersArePreParsed) {
    std::wstring sql = L"SELECT a";
    // The NUL is appended on its own because a string literal would end at it; std::wstring keeps
    // it as a character.
    sql += L'\0';
    sql += L"\x01\x7F\U0001F600 FROM t WHERE b = '\U0010FFFF'";
    // The lone surrogate and the negative value are appended by casts after the closing quote, so
    // the single string literal is unchanged.
    sql += static_cast<wchar_t>(0xD800);
    sql += static_cast<wchar_t>(-5);
    Parser parser(sql, false, 0);
    parser.preparse();
    EXPECT_EQ(parser.parameters()->size(), 1);
    // The one literal is the character between the quotes, beyond U+FFFF, read back whole.
    EXPECT_EQ(describeValue(parser.parameters()->get(0)->literalValue()), L"\U0010FFFF");
}

}  // namespace
}  // namespace pantu
