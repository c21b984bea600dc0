// Which statements the pre-parser classes as queries (their rows are
// fetched) and which as updates, whatever their first word: a WITH clause
// takes the kind of the statement after its definitions, VALUES and a
// parenthesised query make rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sql/ParameterCollection.h"
#include "sql/Parser.h"
#include "sql/PreParser.h"

namespace pantu {
namespace {

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

struct Case {
    std::wstring sql;
    StatementType type;
};

TEST(StatementKind, QueriesAreToldFromUpdatesWhateverTheirFirstWord) {
    const Case cases[] = {
        {L"WITH recent AS (SELECT 1 AS a) SELECT a FROM recent", QUERY},
        {L"with recursive n(i) as (select 1 union all select i + 1 from n where i < 5) select i from n", QUERY},
        {L"WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a, b", QUERY},
        {L"WITH tally (a, b) AS (SELECT 1, 2) SELECT a FROM tally", QUERY},
        {L"WITH tally AS MATERIALIZED (SELECT 1) SELECT * FROM tally", QUERY},
        {L"WITH tally AS NOT MATERIALIZED (SELECT 1) SELECT * FROM tally", QUERY},
        {L"WITH tally AS (SELECT 1 AS a) (SELECT a FROM tally)", QUERY},
        {L"WITH tally AS (SELECT 1 AS a) VALUES (2)", QUERY},
        {L"/* the day's totals */ WITH tally AS (SELECT 1) SELECT * FROM tally", QUERY},
        {L"WITH tally AS (SELECT ')' AS a) SELECT a FROM tally", QUERY},
        {L"WITH tally AS (SELECT 1 AS a) INSERT INTO ledger SELECT a FROM tally", UPDATE},
        {L"WITH tally AS (SELECT 1 AS a) UPDATE ledger SET b = 1 WHERE b IN (SELECT a FROM tally)", UPDATE},
        {L"WITH tally AS (SELECT 1 AS a) DELETE FROM ledger WHERE b IN (SELECT a FROM tally)", UPDATE},
        // Not a statement the pre-parser knows after the WITH: as before, an update.
        {L"WITH tally AS (SELECT 1 AS a) REPLACE INTO ledger SELECT a FROM tally", UPDATE},
        {L"WITH tally AS (SELECT 1)", UPDATE},
        {L"WITH tally AS ledger SELECT 1", UPDATE},
        {L"VALUES (1), (2)", QUERY},
        {L"values (1, 'one')", QUERY},
        {L"(SELECT a FROM ledger)", QUERY},
        {L"((SELECT a FROM ledger))", QUERY},
        {L"(VALUES (1))", QUERY},
        {L"(ledger)", UPDATE},
        {L"SELECT 1", QUERY},
        {L"INSERT INTO ledger VALUES (1)", UPDATE},
        {L"UPDATE ledger SET total = 0", UPDATE},
    };
    for (const Case& c : cases) {
        Parser parser(c.sql, false, 0);
        parser.preparse();
        EXPECT_EQ(parser.getStatementType(), c.type) << narrow(c.sql);
    }
}

// A WITH query is pre-parsed as a SELECT is: its literals are replaced and
// it may be prepared and kept on the server.
TEST(StatementKind, AWithQueryHasItsLiteralsReplaced) {
    PreParser pre(false, 0);
    ParameterCollection parameters;
    std::unique_ptr<PreParseResult> result(
        pre.PreParse(L"WITH tally AS (SELECT 5 AS a) SELECT a FROM tally WHERE a > 2", &parameters));
    EXPECT_EQ(result->p_eStmtType, QUERY);
    EXPECT_EQ(narrow(result->sResult),
              "WITH tally AS ( SELECT :%qpar(1) AS a ) SELECT a FROM tally WHERE a > :%qpar(2)");
    EXPECT_EQ(parameters.size(), 2);
    EXPECT_TRUE(pre.CacheOnServerGet());
}

}  // namespace
}  // namespace pantu
