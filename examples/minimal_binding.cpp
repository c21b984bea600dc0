// The smallest complete host binding: what a binding author writes first.
// It hands the library an extension callback, connects, runs a query with a
// parameter, reads the rows and their values, and releases every handle and
// result it was given. Usage: minimal_binding HOST PORT
#include "pantucore.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using pantu::CoreObject;
using pantu::DBAPICode;
using pantu::Variable;

namespace {

// Results belong to the host: hold each in a unique_ptr so it is deleted.
using Owned = std::unique_ptr<Variable>;

// This host has no objects of its own, so the server never asks it to build or
// call one. The callback still answers the thread and redirection codes the
// library issues with an empty value: a null result would be a failure.
Variable* extensionCallback(pantu::ExtensionCallbackCode, Variable*, Variable*) {
    return Variable::new_none();
}

// Every failure is a null result; the thread's last error says why.
bool failed(const void* result, const char* what) {
    if (result != nullptr) return false;
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    std::fprintf(stderr, "%s failed: %d %ls\n", what, static_cast<int>(e->errorCode), e->errorMessage.c_str());
    return true;
}

int run(CoreObject* connection) {
    // A cursor comes back inside a CORE_OBJECT Variable that holds its only
    // reference: keep the Variable as long as the cursor is used.
    Owned cursorHolder(pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, connection, nullptr));
    if (failed(cursorHolder.get(), "cursor")) return 1;
    CoreObject* cursor = cursorHolder->get_core_object();

    // EXECUTE takes an ARRAY [sql text, ARRAY of parameter values].
    Owned args(Variable::new_array(2, Variable::new_string(L"SELECT ? * 6, 'six times'"),
                                   Variable::new_array(1, Variable::new_integer(7L))));
    Owned rowcount(pantucore_executeDBAPI(DBAPICode::EXECUTE, cursor, args.get()));
    if (failed(rowcount.get(), "execute")) return 1;

    // FETCHONE gives a row handle (a null object after the last row); its
    // values are read by position with pantucore_executeDBAPI_fetchvalue.
    for (;;) {
        Owned row(pantucore_executeDBAPI(DBAPICode::FETCHONE, cursor, nullptr));
        if (failed(row.get(), "fetchone")) return 1;
        if (row->get_core_object() == nullptr) break;
        Owned length(pantucore_executeDBAPI_dataRowLength(row->get_core_object()));
        if (failed(length.get(), "row length")) return 1;
        for (int64_t i = 0; i < length->get_int64(); ++i) {
            Owned key(Variable::new_array(1, Variable::new_integer(static_cast<long>(i))));
            Owned value(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), key.get()));
            if (failed(value.get(), "fetchvalue")) return 1;
            std::printf("%s%ls", i ? " | " : "", value->toString().c_str());
        }
        std::printf("\n");
    }
    Owned closed(pantucore_executeDBAPI(DBAPICode::CLOSE, cursor, nullptr));
    return failed(closed.get(), "close") ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1];
    const std::wstring whost(host.begin(), host.end());

    // The connection handle is the host's: release it when done.
    CoreObject* connection = pantucore_createConnection(
        reinterpret_cast<void*>(&extensionCallback), whost.c_str(), std::atoi(argv[2]), L"PANTU", L"LedgerAdmin",
        L"Ledger7", 10, false, nullptr, nullptr, true, 0, nullptr);
    if (failed(connection, "connect")) return 1;
    int status = run(connection);
    Owned done(pantucore_executeVARNConnection(connection, pantu::VARNConnectionCode::DISCONNECT, nullptr));
    pantucore_decrementReferenceCount(connection);
    return status;
}
