// Which statements the pre-parser marks as changing no rows (transaction
// control and session settings): the cursor reports -1 as their row count
// whatever count the server answers.
#include <gtest/gtest.h>

#include <string>

#include "sql/Parser.h"

namespace pantu {
namespace {

struct Case {
    std::wstring sql;
    bool changesNoRows;
};

TEST(ChangesNoRows, TransactionAndSessionStatementsAreMarked) {
    const Case cases[] = {
        {L"COMMIT", true},
        {L"rollback work", true},
        {L"  START TRANSACTION", true},
        {L"BEGIN", true},
        {L"SAVEPOINT before_totals", true},
        {L"RELEASE SAVEPOINT before_totals", true},
        {L"%INTRANSACTION", true},
        {L"%BEGTRANS", true},
        {L"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", true},
        {L"SET OPTION BLOB_SUPPORT = 1", true},
        {L"/* closing the day */ COMMIT", true},
        {L"UPDATE ledger SET total = 0", false},
        {L"INSERT INTO ledger VALUES (1)", false},
        {L"SELECT commit FROM ledger", false},
        {L"SETTLE_ACCOUNTS", false},
        {L"CREATE TABLE ledger (total INTEGER)", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        Parser parser(c.sql, false, 0);
        parser.preparse();
        EXPECT_EQ(parser.changesNoRows(), c.changesNoRows) << std::string(c.sql.begin(), c.sql.end());
    }
}

}  // namespace
}  // namespace pantu
