/*
 * Wraps one cursor, made through NEW_CURSOR and held by reference count for the object's lifetime.
 * Every shortcut goes through call(), which passes the code, the cursor and at most one argument
 * to executeDBAPI and gives back the result as Owned. run() builds the [statement] or [statement,
 * parameters] list, ok() adds a failure expectation, and rowcount() and column() read back what
 * the last statement left.
 */
#include "TestCursor.h"

#include <gtest/gtest.h>

#include <climits>

using namespace pantu;

namespace pantu_test {

TestCursor::TestCursor(CoreObject* connection) {
    Owned made(pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, connection, nullptr));
    // On failure cursor stays null, and every later call passes that null to the core.
    EXPECT_NE(made, nullptr) << lastShown();
    if (made) {
        cursor = made->get_core_object();
        // The extra reference keeps the cursor alive after made is freed at the end of the
        // constructor; the destructor's decrement balances it.
        pantucore_incrementReferenceCount(cursor);  // the Variable's reference goes with it
    }
}

TestCursor::~TestCursor() {
    if (cursor) pantucore_decrementReferenceCount(cursor);
}

Owned TestCursor::call(DBAPICode code, Variable* argument) {
    return Owned(pantucore_executeDBAPI(code, cursor, argument));
}

Owned TestCursor::run(const std::wstring& statement, Variable* parameters, bool direct) {
    // The parameters move into the arguments array and are freed with it.
    Owned arguments(parameters ? list({text(statement), parameters}) : list({text(statement)}));
    return call(direct ? DBAPICode::DIRECT_EXECUTE : DBAPICode::EXECUTE, arguments.get());
}

int64_t TestCursor::ok(const std::wstring& statement, Variable* parameters, bool direct) {
    Owned r = run(statement, parameters, direct);
    EXPECT_NE(r, nullptr) << shown(statement) << ": " << lastShown();
    // INT64_MIN marks a failure apart from -1, which a successful statement can report.
    return r ? r->get_int64() : INT64_MIN;
}

Owned TestCursor::many(const std::wstring& statement, Variable* sets) {
    Owned arguments(list({text(statement), sets}));
    return call(DBAPICode::EXECUTEMANY, arguments.get());
}

int64_t TestCursor::rowcount() {
    Owned r = call(DBAPICode::ROWCOUNT);
    return r ? r->get_int64() : INT64_MIN;
}

std::vector<std::string> TestCursor::column(const std::wstring& query) {
    std::vector<std::string> out;
    // A failed query records a failure here; FETCHALL still runs and then returns an empty list.
    ok(query);
    Owned rows = call(DBAPICode::FETCHALL);
    if (!rows || rows->get_type() != Variable::ARRAY) return out;
    for (size_t i = 0; i < rows->get_length(); ++i)
        out.push_back(shown(rows->get_array_item(i)->get_array_item(0)->toString()));
    return out;
}

void TestCursor::named(bool on) {
    Owned flag(Variable::new_bool(on));
    call(DBAPICode::SET_NAMED_PARAMSTYLE, flag.get());
}

}  // namespace pantu_test
