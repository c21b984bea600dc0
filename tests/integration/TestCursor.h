// A cursor through the C interface, with the shortcuts the integration tests
// use: execute with failure output, executemany, rowcount, a query's first
// column as text, and the named parameter style.
#ifndef PANTU_TESTS_TESTCURSOR_H
#define PANTU_TESTS_TESTCURSOR_H

#include <cstdint>
#include <string>
#include <vector>

#include "TestCalls.h"

namespace pantu_test {

class TestCursor {
public:
    explicit TestCursor(pantu::CoreObject* connection);
    ~TestCursor();
    TestCursor(const TestCursor&) = delete;
    TestCursor& operator=(const TestCursor&) = delete;

    Owned call(pantu::DBAPICode code, pantu::Variable* argument = nullptr);
    // The row count, or null with the last error set.
    Owned run(const std::wstring& statement, pantu::Variable* parameters = nullptr, bool direct = false);
    // run() that expects success; the row count, INT64_MIN on failure.
    int64_t ok(const std::wstring& statement, pantu::Variable* parameters = nullptr, bool direct = false);
    // executemany([statement, sets]); null with the last error on failure.
    Owned many(const std::wstring& statement, pantu::Variable* sets);
    int64_t rowcount();
    // The first column of every row of a query, as text.
    std::vector<std::string> column(const std::wstring& query);
    void named(bool on);

    pantu::CoreObject* cursor = nullptr;
};

}  // namespace pantu_test

#endif
