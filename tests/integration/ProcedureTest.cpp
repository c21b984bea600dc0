// Stored procedures against the reference server's registry, through the
// public header only: outputs, defaults, return values (present, missing,
// NULL, ignored), a procedure's result set, several result sets with
// nextset, EXEC texts with their arguments, calls the server forgot (run
// again directly), batches of calls, calls that do not match the
// procedure, and replies that cannot be read.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestCalls.h"
#include "TestCursor.h"
#include "pantucore.h"

using namespace pantu;
using namespace pantu_test;

namespace {

using Cursor = pantu_test::TestCursor;

// A result as text: "[a, b]", NONE as "none", the empty string as "''".
std::string shownResult(const Variable* v) {
    if (v == nullptr) return "(null)";
    if (v->is_none()) return "none";
    if (v->get_type() != Variable::ARRAY) {
        const std::string s = shown(v->toString());
        return s.empty() ? "''" : s;
    }
    std::string out = "[";
    for (size_t i = 0; i < v->get_length(); ++i) out += (i ? ", " : "") + shownResult(v->get_array_item(i));
    return out + "]";
}

class Procedures : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new ServerProcess({"-v"}); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        connection = connectTo(s_server->port());
        ASSERT_NE(connection, nullptr) << shown(lastMessage());
    }
    void TearDown() override {
        if (connection) pantucore_decrementReferenceCount(connection);
    }
    static ServerProcess* s_server;
    CoreObject* connection = nullptr;
};
ServerProcess* Procedures::s_server = nullptr;

// `code` with [text] or [text, values]; null on failure.
Owned callWith(Cursor& c, DBAPICode code, const std::wstring& call, Variable* values = nullptr) {
    Owned arguments(values ? list({text(call), values}) : list({text(call)}));
    return c.call(code, arguments.get());
}

// callproc([text, values]) as text, or "error: <message>".
std::string callproc(Cursor& c, const std::wstring& call, Variable* values = nullptr) {
    Owned r = callWith(c, DBAPICode::CALLPROC, call, values);
    return r ? shownResult(r.get()) : "error: " + shown(lastMessage());
}

}  // namespace

TEST_F(Procedures, OutputsDefaultsAndReturnValues) {
    Cursor c(connection);
    const struct {
        std::wstring call;
        Variable* values;
        std::string expected;
    } cases[] = {
        // Ledger.Scale(IN amount, IN factor DEFAULT 2, OUT scaled)
        {L"{call Ledger.Scale(?, ?, ?)}", list({integer(7), integer(3), Variable::new_none()}), "[7, 3, 21]"},
        // NONE makes a parameter an output: the server takes the default.
        {L"{call Ledger.Scale(?, ?, ?)}", list({integer(7), Variable::new_none(), Variable::new_none()}), "[7, 2, 14]"},
        // Fewer values than parameters: the rest are outputs.
        {L"CALL Ledger.Scale(?, ?, ?)", list({integer(5)}), "[5, 2, 10]"},
        // A defaulted argument written in the call, and a literal one.
        {L"CALL Ledger.Scale(4, , ?)", list({}), "[8]"},
        // One parameter fewer than the procedure: it is defaulted (and not returned).
        {L"CALL Ledger.Scale(?, ?)", list({integer(6), integer(5)}), "[6, 5]"},
        // Ledger.Swap(INOUT first, INOUT second)
        {L"CALL Ledger.Swap(?, ?)", list({text(L"debit"), text(L"credit")}), "[credit, debit]"},
        // Return values: present, NULL, ignored, and missing on the server
        // (then the empty string stands in its place).
        {L"{? = call Ledger.NextVoucher()}", nullptr, "[1001]"},
        {L"{? = call Ledger.Memo(?)}", list({text(L"rent")}), "[paid monthly, rent]"},
        {L"{? = call Ledger.Memo(?)}", list({text(L"gifts")}), "[none, gifts]"},
        {L"{call Ledger.Memo(?)}", list({text(L"rent")}), "[rent]"},
        {L"{call Ledger.NextVoucher()}", nullptr, "none"},
        {L"{? = call Ledger.Scale(?, ?, ?)}", list({integer(2), integer(2), Variable::new_none()}), "['', 2, 2, 4]"},
        // A bare procedure name: one marker per value given.
        {L" Ledger.Scale ", list({integer(4), Variable::new_none(), Variable::new_none()}), "[4, 2, 8]"},
        {L"Ledger.NextVoucher", nullptr, "none"},
        // Calls that cannot be matched, and a procedure that is not there.
        {L"CALL Ledger.Scale(?)", list({integer(1)}), "error: Parameter list mismatch."},
        // More values than markers (a slot given for the return value too).
        {L"{? = call Ledger.Memo(?)}", list({Variable::new_none(), text(L"rent")}), "error: Incorrect number of parameters"},
        {L"CALL Ledger.Memo(?)", list({text(L"rent"), text(L"extra")}), "error: Incorrect number of parameters"},
        {L"CALL Ledger.Nowhere(?)", list({integer(1)}), "error: No such procedure: Ledger.Nowhere"},
        {L"SELECT 1", nullptr, "error: callproc takes a procedure call: CALL name(...), {call name(...)} or {? = call name(...)}"},
    };
    for (const auto& k : cases) EXPECT_EQ(callproc(c, k.call, k.values), k.expected) << shown(k.call);
    // The cursor goes on after the failures.
    EXPECT_EQ(callproc(c, L"{? = call Ledger.NextVoucher()}"), "[1004]");
}

TEST_F(Procedures, ResultSetsOfAProcedure) {
    Cursor c(connection);
    // Ledger.Squares(IN upto, OUT total) makes one result set.
    EXPECT_EQ(callproc(c, L"{call Ledger.Squares(?, ?)}", list({integer(3), Variable::new_none()})), "[3, 14]");
    EXPECT_EQ(c.rowcount(), -1);
    Owned rows = c.call(DBAPICode::FETCHALL);
    EXPECT_EQ(shownResult(rows.get()), "[[1, 1], [2, 4], [3, 9]]");
    Owned none = c.call(DBAPICode::NEXTSET);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->is_none());

    // More rows than one reply holds come with further fetch requests.
    EXPECT_EQ(callproc(c, L"{call Ledger.Squares(?, ?)}", list({integer(2500), Variable::new_none()})),
              "[2500, 5211458750]");
    rows = c.call(DBAPICode::FETCHALL);
    ASSERT_NE(rows, nullptr) << shown(lastMessage());
    ASSERT_EQ(rows->get_length(), 2500u);
    EXPECT_EQ(shownResult(rows->get_array_item(2499)), "[2500, 6250000]");

    // Ledger.Tables(IN upto DEFAULT 3) returns a value and makes two.
    for (const std::wstring call : {L"{? = call Ledger.Tables(?)}", L"{call Ledger.Tables()}"}) {
        Owned first = (call.find(L'?') != std::wstring::npos)
                          ? c.call(DBAPICode::CALLPROC, Owned(list({text(call), list({integer(2)})})).get())
                          : c.call(DBAPICode::CALLPROC, Owned(list({text(call)})).get());
        ASSERT_NE(first, nullptr) << shown(lastMessage());
        EXPECT_EQ(shownResult(first.get()), "true");
        const std::string squares = call.find(L'?') != std::wstring::npos ? "[[1, 1], [2, 4]]" : "[[1, 1], [2, 4], [3, 9]]";
        const std::string cubes = call.find(L'?') != std::wstring::npos ? "[[1, 1], [2, 8]]" : "[[1, 1], [2, 8], [3, 27]]";
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), squares) << shown(call);
        Owned next = c.call(DBAPICode::NEXTSET);
        ASSERT_NE(next, nullptr) << shown(lastMessage());
        EXPECT_EQ(next->get_type(), Variable::BOOL);
        Owned description = c.call(DBAPICode::DESCRIPTION);
        EXPECT_EQ(shown(description->get_array_item(1)->get_array_item(0)->toString()), "cube");
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), cubes) << shown(call);
        EXPECT_TRUE(c.call(DBAPICode::NEXTSET)->is_none());
        EXPECT_TRUE(c.call(DBAPICode::NEXTSET)->is_none());
    }
    // Several result sets longer than one reply: the rest of each is fetched.
    Owned longer(list({text(L"{? = call Ledger.Tables(?)}"), list({integer(250)})}));
    ASSERT_NE(c.call(DBAPICode::CALLPROC, longer.get()), nullptr) << shown(lastMessage());
    for (const char* last : {"[250, 62500]", "[250, 15625000]"}) {
        Owned all = c.call(DBAPICode::FETCHALL);
        ASSERT_NE(all, nullptr) << shown(lastMessage());
        ASSERT_EQ(all->get_length(), 250u);
        EXPECT_EQ(shownResult(all->get_array_item(249)), last);
        c.call(DBAPICode::NEXTSET);
    }
    // A result set handed out as an output parameter comes as its rows.
    EXPECT_EQ(callproc(c, L"CALL Ledger.OpenSquares(?, ?)", list({integer(2), Variable::new_none()})),
              "[2, [[1, 1], [2, 4]]]");
    Owned many(list({text(L"CALL Ledger.OpenSquares(?, ?)"), list({integer(250), Variable::new_none()})}));
    Owned opened = c.call(DBAPICode::CALLPROC, many.get());
    ASSERT_NE(opened, nullptr) << shown(lastMessage());
    EXPECT_EQ(opened->get_array_item(1)->get_length(), 250u);
    // An ordinary query afterwards reads its own rows.
    EXPECT_EQ(c.column(L"SELECT 5"), (std::vector<std::string>{"5"}));
}

TEST_F(Procedures, CallTextsThroughExecuteAndDirectExecute) {
    Cursor c(connection);
    for (const DBAPICode code : {DBAPICode::EXECUTE, DBAPICode::DIRECT_EXECUTE}) {
        Owned squares(list({text(L"CALL Ledger.Squares(?, ?)"), list({integer(2), Variable::new_none()})}));
        Owned count = c.call(code, squares.get());
        ASSERT_NE(count, nullptr) << shown(lastMessage());
        EXPECT_EQ(count->get_int64(), -1);
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 4]]");
        Owned scale(list({text(L"{call Ledger.Scale(?, ?, ?)}"), list({integer(1), integer(2), Variable::new_none()})}));
        count = c.call(code, scale.get());
        ASSERT_NE(count, nullptr) << shown(lastMessage());
        EXPECT_EQ(count->get_int64(), 1);
        Owned tables(list({text(L"CALL Ledger.Tables(1)")}));
        ASSERT_NE(c.call(code, tables.get()), nullptr) << shown(lastMessage());
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1]]");
        EXPECT_EQ(c.call(DBAPICode::NEXTSET)->get_type(), Variable::BOOL);
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1]]");
        // Outside callproc the return value's marker takes a value too,
        // which is not sent: the arguments take the values after it.
        Owned returning(list({text(L"{? = call Ledger.Scale(?, ?, ?)}"),
                              list({text(L"not sent"), integer(2), integer(3), Variable::new_none()})}));
        count = c.call(code, returning.get());
        ASSERT_NE(count, nullptr) << shown(lastMessage());
        EXPECT_EQ(count->get_int64(), 1);
        // Arguments written into an EXEC text.
        Owned exec(list({text(L"EXEC Ledger.Scale 5, @factor = 3")}));
        count = c.call(code, exec.get());
        ASSERT_NE(count, nullptr) << shown(lastMessage());
        EXPECT_EQ(count->get_int64(), 1);
    }
}

// EXEC texts carry their arguments: positional ones first, then @name ones
// (by the procedure's parameter names, case ignored); `@name = ?` and
// `@name OUTPUT` take the host's values in order, and are outputs without
// one. Parameters no argument reaches take their defaults.
TEST_F(Procedures, ExecTextsWithArgumentsInTheText) {
    Cursor c(connection);
    const struct {
        std::wstring exec;
        Variable* values;
        std::string expected;  // what callproc answers
    } cases[] = {
        // Ledger.Scale(IN amount, IN factor DEFAULT 2, OUT scaled); literals are not returned.
        {L"EXEC Ledger.Scale 5, @factor = 3, @scaled OUTPUT", nullptr, "[15]"},
        {L"EXECUTE Ledger.Scale -5, 3, @Scaled OUTPUT", nullptr, "[-15]"},
        {L"EXEC Ledger.Scale @amount = 4, @scaled OUTPUT", nullptr, "[8]"},
        {L"EXEC Ledger.Scale @scaled = @total OUTPUT, @factor = 10, @amount = 7", nullptr, "[70]"},
        {L"EXEC Ledger.Scale 5, 2", nullptr, "none"},
        // Mixed with host values: `@name = ?` in order, NONE or none left: an output.
        {L"EXEC Ledger.Scale @amount = ?, @factor = 3, @scaled = ?", list({integer(6)}), "[6, 18]"},
        {L"EXEC Ledger.Scale @amount = ?, @factor = ?, @scaled = ?", list({integer(6), Variable::new_none()}),
         "[6, 2, 12]"},
        // Ledger.Swap(INOUT first, INOUT second), named out of order.
        {L"EXEC Ledger.Swap @second = ?, @first = ?", list({text(L"credit"), text(L"debit")}), "[credit, debit]"},
        // A return value named in the text is not returned.
        {L"EXEC @memo = Ledger.Memo 'rent'", nullptr, "none"},
        // Arguments that do not fit the procedure.
        {L"EXEC Ledger.Scale 1, 2, 3, 4", nullptr,
         "error: Procedure Ledger.Scale takes 3 arguments; the EXEC text gives more"},
        {L"EXEC Ledger.Scale 1, @nothing = 2", nullptr, "error: No such parameter: nothing"},
        {L"EXEC Ledger.Scale @factor = 2, 5", nullptr,
         "error: An EXEC text gives its positional arguments before its @name arguments"},
        {L"EXEC Ledger.Scale 5, @AMOUNT = 6", nullptr,
         "error: Parameter 'amount' is given more than once in the EXEC text"},
        {L"EXEC Ledger.Scale @factor = 3", nullptr,
         "error: Procedure Ledger.Scale: no value for amount, which has no default"},
        // A bare `?` is no argument of an EXEC text: its value has no place.
        {L"EXEC Ledger.Scale ?, @factor = 3", list({integer(1)}),
         "error: Incorrect number of parameters: an EXEC text takes host values only for its @name arguments "
         "without a value in the text"},
        {L"EXEC Ledger.Nowhere 1", nullptr, "error: No such procedure: Ledger.Nowhere"},
    };
    for (const auto& k : cases) {
        // callproc answers the values; execute and directExecute the count.
        Owned values(k.values ? k.values->make_clone_COPY() : nullptr);
        EXPECT_EQ(callproc(c, k.exec, k.values), k.expected) << shown(k.exec);
        for (const DBAPICode code : {DBAPICode::EXECUTE, DBAPICode::DIRECT_EXECUTE}) {
            Owned arguments(values ? list({text(k.exec), values->make_clone_COPY()}) : list({text(k.exec)}));
            Owned count = c.call(code, arguments.get());
            if (k.expected.rfind("error: ", 0) == 0) {
                EXPECT_EQ(count, nullptr) << shown(k.exec);
                EXPECT_EQ("error: " + shown(lastMessage()), k.expected) << shown(k.exec);
            } else {
                ASSERT_NE(count, nullptr) << shown(k.exec) << ": " << shown(lastMessage());
                EXPECT_EQ(count->get_int64(), k.exec.find(L"Scale") != std::wstring::npos ? 1 : 0) << shown(k.exec);
            }
        }
    }
    // A dictionary gives `@name = ?` arguments their values by name.
    c.named(true);
    Owned kAmount(text(L"amount")), amount(integer(9));
    NamedParameterMap named{{kAmount.get(), amount.get()}};
    EXPECT_EQ(callproc(c, L"EXEC Ledger.Scale @amount = ?, @scaled OUTPUT", Variable::new_extension_object(&named)),
              "[9, 18]");
}

// A server that keeps no prepared statement answers every prepared call
// with 404: the call runs again directly ("DS") and answers as before.
TEST(ForgottenCalls, RunAgainDirectly) {
    ServerProcess server({"-v", "--forget-prepared"});
    CoreObject* connection = connectTo(server.port());
    ASSERT_NE(connection, nullptr) << shown(lastMessage());
    {
        Cursor c(connection);
        const struct {
            std::wstring call;
            Variable* values;
            std::string expected;
        } cases[] = {
            {L"{call Ledger.Scale(?, ?, ?)}", list({integer(7), integer(3), Variable::new_none()}), "[7, 3, 21]"},
            {L"CALL Ledger.Scale(?, ?)", list({integer(6), integer(5)}), "[6, 5]"},
            // The return value the procedure does not have, and one it has.
            {L"{? = call Ledger.Scale(?, ?, ?)}", list({integer(2), integer(2), Variable::new_none()}), "['', 2, 2, 4]"},
            {L"{? = call Ledger.Memo(?)}", list({text(L"coffee")}), "[petty cash, coffee]"},
            {L"EXEC Ledger.Scale 5, @scaled OUTPUT", nullptr, "[10]"},
            // One result set: its rows come in the second reply of "DS".
            {L"{call Ledger.Squares(?, ?)}", list({integer(3), Variable::new_none()}), "[3, 14]"},
            // Several: "DS" prepares, "MS" runs.
            {L"{call Ledger.Tables()}", nullptr, "true"},
            {L"CALL Ledger.Nowhere(?)", list({integer(1)}), "error: No such procedure: Ledger.Nowhere"},
        };
        int direct = 0;
        for (const auto& k : cases) {
            EXPECT_EQ(callproc(c, k.call, k.values), k.expected) << shown(k.call);
            if (k.call.find(L"Squares") != std::wstring::npos) {
                EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 4], [3, 9]]");
            }
            if (k.call.find(L"Tables") != std::wstring::npos) {
                EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 4], [3, 9]]");
                EXPECT_EQ(shownResult(c.call(DBAPICode::NEXTSET).get()), "true");
                EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 8], [3, 27]]");
            }
            if (k.expected.rfind("error", 0) != 0) ++direct;
        }
        EXPECT_EQ(received(server, "DS"), direct);
        // Through execute, the count is the procedure's.
        EXPECT_EQ(c.ok(L"CALL Ledger.Scale(?, ?, ?)", list({integer(1), integer(2), Variable::new_none()})), 1);
        EXPECT_EQ(c.column(L"SELECT 8"), (std::vector<std::string>{"8"}));
    }
    pantucore_decrementReferenceCount(connection);
}

// executemany of a call: one "SU" with every set; the answer per set as a
// batch of updates gives it (1, or the set's error text). Calls whose
// results a batch cannot return are refused before anything runs.
TEST_F(Procedures, BatchesOfCalls) {
    Cursor c(connection);
    Owned result = c.many(L"CALL Ledger.Scale(?, ?)", list({list({integer(1), integer(2)}), list({text(L"x"), integer(2)}),
                                                           list({integer(3), integer(4)})}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(shownResult(result.get()),
              "[1, Batch Row 2 [ SQLCODE: <-104>:Procedure Ledger.Scale: amount must be an integer, not 'x'], 1]");
    EXPECT_EQ(c.rowcount(), 2);
    // The return value's marker takes a member of each set, not sent.
    result = c.many(L"{? = call Ledger.Scale(?, ?, ?)}",
                    list({list({text(L"not sent"), integer(1), integer(2), Variable::new_none()}),
                          list({text(L"not sent"), integer(3), integer(4), Variable::new_none()})}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(shownResult(result.get()), "[1, 1]");
    // One marker: the sets are the values.
    result = c.many(L"{call Ledger.Scale(?, 3)}", list({integer(1), integer(2)}));
    ASSERT_NE(result, nullptr) << shown(lastMessage());
    EXPECT_EQ(shownResult(result.get()), "[1, 1]");
    const struct {
        std::wstring call;
        Variable* sets;
        std::string error;
    } refused[] = {
        {L"CALL Ledger.Squares(?, ?)", list({list({integer(1), integer(2)})}),
         "Procedure Ledger.Squares makes result sets: it cannot run in a batch"},
        {L"CALL Ledger.Tables(?)", list({integer(1)}), "Procedure Ledger.Tables makes result sets: it cannot run in a batch"},
        {L"EXEC Ledger.Scale 5, @factor = ?", list({integer(1)}),
         "executemany takes a call with ? markers (CALL name(?, ...)), not an EXEC text with arguments"},
        {L"CALL Ledger.Scale(?, ?, ?)", list({list({integer(1), integer(2)})}), "Parameter mismatch"},
        {L"CALL Ledger.Nowhere(?)", list({integer(1)}), "No such procedure: Ledger.Nowhere"},
    };
    for (const auto& k : refused) {
        EXPECT_EQ(c.many(k.call, k.sets), nullptr) << shown(k.call);
        EXPECT_EQ(shown(lastMessage()), k.error) << shown(k.call);
    }
    c.named(true);
    Owned kAmount(text(L"amount")), amount(integer(9));
    NamedParameterMap named{{kAmount.get(), amount.get()}};
    EXPECT_EQ(c.many(L"CALL Ledger.Scale(:amount)", list({Variable::new_extension_object(&named)})), nullptr);
    EXPECT_EQ(shown(lastMessage()), "Batch updates with stored procedures using named parameters isn't allowed");
    c.named(false);
    EXPECT_EQ(c.column(L"SELECT 4"), (std::vector<std::string>{"4"}));
}

// Before protocol 66 a batch answers a count per set; a failed set (-3)
// makes the call fail with the server's text.
TEST(BatchesOfCallsBeforeProtocol66, CountPerSet) {
    ServerProcess server({"--protocol", "65"});
    CoreObject* connection = connectTo(server.port());
    ASSERT_NE(connection, nullptr) << shown(lastMessage());
    {
        Cursor c(connection);
        Owned result = c.many(L"CALL Ledger.Scale(?, ?)", list({list({integer(1), integer(2)}), list({integer(3), integer(4)})}));
        ASSERT_NE(result, nullptr) << shown(lastMessage());
        EXPECT_EQ(shownResult(result.get()), "[1, 1]");
        EXPECT_EQ(c.rowcount(), 2);
        EXPECT_EQ(c.many(L"CALL Ledger.Scale(?, ?)", list({list({integer(1), integer(2)}), list({text(L"x"), integer(4)})})),
                  nullptr);
        EXPECT_EQ(shown(lastMessage()), "Procedure Ledger.Scale: amount must be an integer, not 'x'");
        EXPECT_EQ(c.column(L"SELECT 4"), (std::vector<std::string>{"4"}));
    }
    pantucore_decrementReferenceCount(connection);
}

TEST_F(Procedures, NamedValues) {
    Cursor c(connection);
    c.named(true);
    Owned kAmount(text(L"amount")), kScaled(text(L"scaled")), amount(integer(9)), nothing(Variable::new_none());
    NamedParameterMap values{{kAmount.get(), amount.get()}, {kScaled.get(), nothing.get()}};
    // The second run is the cached call's: the names still map the values.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(callproc(c, L"CALL Ledger.Scale(:amount, , :scaled)", Variable::new_extension_object(&values)), "[9, 18]")
            << run;
    // A bare name takes positional values only.
    EXPECT_EQ(callproc(c, L"Ledger.Scale", Variable::new_extension_object(&values)),
              "error: callproc takes a procedure call: CALL name(...), {call name(...)} or {? = call name(...)}");
}

// A reply the cursor cannot read (a broken list element in place of the
// body) is a clear error, and the session goes on.
TEST(BrokenProcedureAndBatchReplies, FailCleanlyAndTheSessionGoesOn) {
    const struct {
        const char* fault;
        std::function<Owned(Cursor&)> run;
    } cases[] = {
        {"malformed@PU#2",
         [](Cursor& c) {
             c.ok(L"CREATE TABLE IF NOT EXISTS broken (n INTEGER)");
             return c.many(L"INSERT INTO broken VALUES (?)", list({integer(1), integer(2)}));
         }},
        {"malformed@SU",
         [](Cursor& c) {
             return callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Scale(?, ?, ?)}",
                             list({integer(1), integer(2), Variable::new_none()}));
         }},
        {"malformed@MS",
         [](Cursor& c) {
             return callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Tables()}");
         }},
        {"malformed@MR",
         [](Cursor& c) {
             Owned first = callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Tables()}");
             EXPECT_NE(first, nullptr) << shown(lastMessage());
             return c.call(DBAPICode::NEXTSET);
         }},
        {"malformed@FR",
         [](Cursor& c) {
             return callWith(c, DBAPICode::CALLPROC, L"CALL Ledger.OpenSquares(?, ?)",
                             list({integer(2), Variable::new_none()}));
         }},
        // "DS": a broken first reply (an update), a broken second one (the
        // rows of a query, read when fetched), an error in place of either.
        {"malformed@DS",
         [](Cursor& c) {
             return callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Scale(?, ?, ?)}",
                             list({integer(1), integer(2), Variable::new_none()}));
         }},
        {"malformed@DS",
         [](Cursor& c) {
             Owned outputs = callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Squares(?, ?)}",
                                      list({integer(2), Variable::new_none()}));
             EXPECT_NE(outputs, nullptr) << shown(lastMessage());
             return c.call(DBAPICode::FETCHALL);
         }},
        {"status:-400@DS",
         [](Cursor& c) {
             return callWith(c, DBAPICode::EXECUTE, L"EXEC Ledger.Scale 1, 2");
         }},
        {"status:-400@DS",
         [](Cursor& c) {
             return callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Squares(?, ?)}",
                             list({integer(2), Variable::new_none()}));
         }},
        // Outputs that cannot be read, with the rows' reply still to come.
        {"malformed-first@SQ",
         [](Cursor& c) {
             return callWith(c, DBAPICode::CALLPROC, L"{call Ledger.Squares(?, ?)}",
                             list({integer(2), Variable::new_none()}));
         }},
        {"malformed-first@DS",
         [](Cursor& c) {
             return callWith(c, DBAPICode::EXECUTE, L"CALL Ledger.Squares(?, ?)",
                             list({integer(2), Variable::new_none()}));
         }},
        {"malformed@SS",
         [](Cursor& c) {
             c.ok(L"CREATE TABLE IF NOT EXISTS notes (body CLOB)");
             c.ok(L"INSERT INTO notes VALUES (?)", list({text(L"long")}));
             c.ok(L"SELECT body FROM notes");
             return c.call(DBAPICode::FETCHALL);
         }},
    };
    for (const auto& k : cases) {
        // A "DS" is only sent for a call the server forgot.
        const bool direct = std::string(k.fault).find("@DS") != std::string::npos;
        ServerProcess server(direct ? std::vector<std::string>{"--forget-prepared", "--fault", k.fault}
                                    : std::vector<std::string>{"--fault", k.fault});
        CoreObject* connection = connectTo(server.port());
        ASSERT_NE(connection, nullptr) << shown(lastMessage());
        {
            Cursor c(connection);
            EXPECT_EQ(k.run(c), nullptr) << k.fault;
            EXPECT_FALSE(lastMessage().empty()) << k.fault;
            EXPECT_EQ(c.column(L"SELECT 3"), (std::vector<std::string>{"3"})) << k.fault;
        }
        pantucore_decrementReferenceCount(connection);
    }
}

namespace {

// Requests of some types the server received since the snapshot.
class Sent {
public:
    explicit Sent(const ServerProcess& server) : m_server(server) {
        for (const char* type : s_TYPES) m_start.push_back(received(server, type));
    }
    // "SP 1, SU 3, ..." for the types that were sent.
    std::string since() const {
        std::string out;
        for (size_t i = 0; i < std::size(s_TYPES); ++i) {
            const int n = received(m_server, s_TYPES[i]) - m_start[i];
            if (n != 0) out += (out.empty() ? "" : ", ") + std::string(s_TYPES[i]) + " " + std::to_string(n);
        }
        return out;
    }

private:
    static constexpr const char* s_TYPES[] = {"SP", "DS", "SU", "SQ", "MS", "FR"};
    const ServerProcess& m_server;
    std::vector<int> m_start;
};

// One run of a call: the text, its values (copied per run) and what it
// answers: callproc's values or execute's count, then the rows, if any.
struct CallRun {
    DBAPICode code;
    std::wstring call;
    std::shared_ptr<Variable> values;
    std::string expected;
    std::string rows;
};

std::string runCall(Cursor& c, const CallRun& run) {
    Variable* values = run.values ? run.values->make_clone_COPY() : nullptr;
    Owned r = callWith(c, run.code, run.call, values);
    if (!r) return "error: " + shown(lastMessage());
    std::string out = shownResult(r.get());
    if (!run.rows.empty()) out += " rows " + shownResult(c.call(DBAPICode::FETCHALL).get());
    return out;
}

std::shared_ptr<Variable> shared(Variable* v) { return std::shared_ptr<Variable>(v); }

}  // namespace

// A repeated call runs under the statement id its first "SP" got: no new
// "SP", only the run requests. Each run answers as a freshly prepared call
// does, with its own values: the outputs NONE marks, defaults, return
// values present, NULL or missing, result sets and result-set outputs,
// and the arguments of each EXEC text (EXEC texts of one procedure share
// one entry, the procedure's name).
TEST_F(Procedures, RepeatedCallsAreNotPreparedAgain) {
    const DBAPICode CALLPROC = DBAPICode::CALLPROC, EXECUTE = DBAPICode::EXECUTE,
                    DIRECT = DBAPICode::DIRECT_EXECUTE;
    const std::wstring scale = L"{call Ledger.Scale(?, ?, ?)}", memo = L"{? = call Ledger.Memo(?)}",
                       missing = L"{? = call Ledger.Scale(?, ?, ?)}", squares = L"{call Ledger.Squares(?, ?)}",
                       open = L"CALL Ledger.OpenSquares(?, ?)", fewer = L"CALL Ledger.Scale(?, ?)";
    auto none = [] { return Variable::new_none(); };
    const struct {
        std::vector<CallRun> runs;
        std::string sent;
    } cases[] = {
        {{{CALLPROC, scale, shared(list({integer(7), integer(3), none()})), "[7, 3, 21]", ""},
          {CALLPROC, scale, shared(list({integer(7), none(), none()})), "[7, 2, 14]", ""},
          {CALLPROC, scale, shared(list({integer(5)})), "[5, 2, 10]", ""},
          {CALLPROC, scale, shared(list({integer(7), integer(3), none()})), "[7, 3, 21]", ""}},
         "SP 1, SU 4"},
        {{{CALLPROC, fewer, shared(list({integer(6), integer(5)})), "[6, 5]", ""},
          {CALLPROC, fewer, shared(list({integer(6), integer(5)})), "[6, 5]", ""}},
         "SP 1, SU 2"},
        {{{CALLPROC, memo, shared(list({text(L"rent")})), "[paid monthly, rent]", ""},
          {CALLPROC, memo, shared(list({text(L"gifts")})), "[none, gifts]", ""},
          {CALLPROC, memo, shared(list({text(L"rent")})), "[paid monthly, rent]", ""}},
         "SP 1, SU 3"},
        {{{CALLPROC, missing, shared(list({integer(2), integer(2), none()})), "['', 2, 2, 4]", ""},
          {CALLPROC, missing, shared(list({integer(3), integer(2), none()})), "['', 3, 2, 6]", ""}},
         "SP 1, SU 2"},
        {{{CALLPROC, squares, shared(list({integer(3), none()})), "[3, 14]", "[[1, 1], [2, 4], [3, 9]]"},
          {CALLPROC, squares, shared(list({integer(2), none()})), "[2, 5]", "[[1, 1], [2, 4]]"},
          {DIRECT, squares, shared(list({integer(1), none()})), "-1", "[[1, 1]]"},
          {EXECUTE, squares, shared(list({integer(2), none()})), "-1", "[[1, 1], [2, 4]]"}},
         "SP 1, SQ 4"},
        {{{CALLPROC, open, shared(list({integer(2), none()})), "[2, [[1, 1], [2, 4]]]", ""},
          {CALLPROC, open, shared(list({integer(3), none()})), "[3, [[1, 1], [2, 4], [3, 9]]]", ""}},
         "SP 1, SU 2, FR 2"},
        {{{EXECUTE, L"EXEC Ledger.Scale 5, @factor = 3", nullptr, "1", ""},
          {DIRECT, L"EXEC Ledger.Scale 5, @factor = 3", nullptr, "1", ""},
          {CALLPROC, L"EXEC Ledger.Scale 5, @factor = 3, @scaled OUTPUT", nullptr, "[15]", ""},
          {CALLPROC, L"EXEC Ledger.Scale @amount = 4, @scaled OUTPUT", nullptr, "[8]", ""},
          {CALLPROC, L"EXEC Ledger.Scale @amount = ?, @factor = ?, @scaled = ?", shared(list({integer(6), none()})),
           "[6, 2, 12]", ""},
          {CALLPROC, L"EXEC Ledger.Scale 5, 2", nullptr, "none", ""}},
         "SP 1, SU 6"},
        // With and without the return value named in the text.
        {{{CALLPROC, L"EXEC Ledger.Memo 'rent'", nullptr, "none", ""},
          {CALLPROC, L"EXEC @memo = Ledger.Memo 'rent'", nullptr, "none", ""},
          {EXECUTE, L"EXEC @memo = Ledger.Memo 'gifts'", nullptr, "0", ""}},
         "SP 1, SU 3"},
        // A call that does not match is refused each time, as when prepared.
        {{{CALLPROC, L"CALL Ledger.Scale(?)", shared(list({integer(1)})), "error: Parameter list mismatch.", ""},
          {CALLPROC, L"CALL Ledger.Scale(?)", shared(list({integer(1)})), "error: Parameter list mismatch.", ""}},
         "SP 2"},
    };
    for (const auto& k : cases) {
        // A session of its own: nothing cached before.
        CoreObject* session = connectTo(s_server->port());
        ASSERT_NE(session, nullptr) << shown(lastMessage());
        {
            Cursor c(session);
            const Sent sent(*s_server);
            for (const CallRun& run : k.runs) {
                const std::string expected = run.rows.empty() ? run.expected : run.expected + " rows " + run.rows;
                EXPECT_EQ(runCall(c, run), expected) << shown(run.call);
            }
            EXPECT_EQ(sent.since(), k.sent) << shown(k.runs.front().call);
            EXPECT_EQ(c.column(L"SELECT 6"), (std::vector<std::string>{"6"}));
        }
        pantucore_decrementReferenceCount(session);
    }
}

// A call with several result sets is prepared for every run; each run
// reads its own result sets.
TEST_F(Procedures, CallsWithSeveralResultSetsAreNotCached) {
    Cursor c(connection);
    const Sent sent(*s_server);
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(callproc(c, L"{call Ledger.Tables()}"), "true");
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 4], [3, 9]]");
        EXPECT_EQ(shownResult(c.call(DBAPICode::NEXTSET).get()), "true");
        EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 8], [3, 27]]");
    }
    EXPECT_EQ(sent.since(), "SP 2, MS 2");
}

// The server forgets its prepared statements before the second run of each
// call: that run goes again with "DS", which is cached in place of the
// forgotten entry, and the third runs under the new id.
TEST_F(Procedures, ForgottenCachedCallRunsDirectlyOnce) {
    CoreObject* session =
        connectTo(s_server->port(), L"PANTU;fault=forget-prepared@SU#2;fault=forget-prepared@SQ#2");
    ASSERT_NE(session, nullptr) << shown(lastMessage());
    {
        Cursor c(session);
        Sent sent(*s_server);
        for (int run = 0; run < 3; ++run)
            EXPECT_EQ(callproc(c, L"{? = call Ledger.Scale(?, ?, ?)}", list({integer(2), integer(3), Variable::new_none()})),
                      "['', 2, 3, 6]")
                << run;
        EXPECT_EQ(sent.since(), "SP 1, DS 1, SU 3");
        const Sent rows(*s_server);
        for (int run = 0; run < 3; ++run) {
            EXPECT_EQ(callproc(c, L"{call Ledger.Squares(?, ?)}", list({integer(2), Variable::new_none()})), "[2, 5]")
                << run;
            EXPECT_EQ(shownResult(c.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 4]]") << run;
        }
        EXPECT_EQ(rows.since(), "SP 1, DS 1, SQ 3");
    }
    pantucore_decrementReferenceCount(session);
}

// Cursors of one connection share its cache. A cursor still reading the
// rows of a call holds its id: another cursor prepares the call anew
// meanwhile, and each reads its own rows.
TEST_F(Procedures, CachedCallsOnTwoCursors) {
    Cursor a(connection), b(connection);
    const Sent sent(*s_server);
    EXPECT_EQ(callproc(a, L"{call Ledger.Scale(?, ?, ?)}", list({integer(7), integer(3), Variable::new_none()})),
              "[7, 3, 21]");
    EXPECT_EQ(callproc(b, L"{call Ledger.Scale(?, ?, ?)}", list({integer(4), Variable::new_none()})), "[4, 2, 8]");
    EXPECT_EQ(sent.since(), "SP 1, SU 2");

    const Sent rows(*s_server);
    EXPECT_EQ(callproc(a, L"{call Ledger.Squares(?, ?)}", list({integer(2500), Variable::new_none()})),
              "[2500, 5211458750]");
    Owned first = a.call(DBAPICode::FETCHONE);
    ASSERT_NE(first, nullptr) << shown(lastMessage());
    EXPECT_EQ(callproc(b, L"{call Ledger.Squares(?, ?)}", list({integer(3), Variable::new_none()})), "[3, 14]");
    EXPECT_EQ(shownResult(b.call(DBAPICode::FETCHALL).get()), "[[1, 1], [2, 4], [3, 9]]");
    Owned rest = a.call(DBAPICode::FETCHALL);
    ASSERT_NE(rest, nullptr) << shown(lastMessage());
    ASSERT_EQ(rest->get_length(), 2499u);
    EXPECT_EQ(shownResult(rest->get_array_item(2498)), "[2500, 6250000]");
    EXPECT_EQ(rows.since(), "SP 2, SQ 2");
    // Read to the end, the call is found cached again.
    const Sent again(*s_server);
    EXPECT_EQ(callproc(b, L"{call Ledger.Squares(?, ?)}", list({integer(1), Variable::new_none()})), "[1, 1]");
    EXPECT_EQ(shownResult(b.call(DBAPICode::FETCHALL).get()), "[[1, 1]]");
    EXPECT_EQ(again.since(), "SQ 1");
}

// executemany of a call runs under the cached id too.
TEST_F(Procedures, RepeatedBatchesOfCalls) {
    Cursor c(connection);
    const Sent sent(*s_server);
    for (int run = 0; run < 2; ++run) {
        Owned result = c.many(L"CALL Ledger.Scale(?, ?)", list({list({integer(1), integer(2)}), list({integer(3), integer(4)})}));
        ASSERT_NE(result, nullptr) << shown(lastMessage());
        EXPECT_EQ(shownResult(result.get()), "[1, 1]");
    }
    EXPECT_EQ(callproc(c, L"CALL Ledger.Scale(?, ?)", list({integer(6), integer(5)})), "[6, 5]");
    EXPECT_EQ(sent.since(), "SP 1, SU 3");
}
