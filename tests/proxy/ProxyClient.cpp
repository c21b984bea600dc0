// The client side of the mutating proxy's sessions (tools/mutating_proxy.py):
// one session through the library, as a host would run it, against whatever
// the proxy makes of the server's replies. Every failure the library reports
// is expected and ignored; what must never happen is a crash, a sanitizer
// report, an exception other than CoreException, a leak or a hang (the
// connect has its deadline, and every later wait a time-out of its own).
// The session sends every kind of request whose reply the proxy can aim at:
// SQL (prepared, direct, fetches, errors), procedures (one and several
// result sets, result-set outputs), long values, native calls, and a small
// host serves the requests the proxy sends during a wait.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreException.h"
#include "gateway/Gateway.h"
#include "pantucore.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"
#include "transport/Device.h"

using namespace pantu;

namespace {

// A class method of the reference server's diagnostics class; its reply is
// read as the caller says.
BufferReader* diagnostic(Connection& c, const char* method, const std::wstring& argument = std::wstring()) {
    std::lock_guard<std::recursive_mutex> hold(c.getLock());
    BufferWriter* out = c.getOutStream()->wire;
    out->writeHeaderSysio(11);
    out->set(std::string("Pantu.Diagnostics"));
    out->set(std::string(method));
    out->set(argument.empty() ? 0L : 1L);
    if (!argument.empty()) out->set(argument);
    int seq = c.getNewSequenceNumber();
    c.getOutStream()->send(seq);
    c.getInStream()->readMessageSysio(seq, 0);
    return c.getInStream()->wire;
}

// A host with one kind of object: whatever the server constructs is the same
// dummy, methods and properties answer 7, collections are empty.
int g_hostObject = 0;

Variable* hostCallback(ExtensionCallbackCode code, Variable*, Variable*) {
    switch (code) {
        case EXECUTE_CONSTRUCTOR:
        case CREATE_VARNOBJECT:
            return Variable::new_extension_object(&g_hostObject);
        case EXECUTE_METHOD:
        case EXECUTE_GET_PROPERTY:
            return Variable::new_integer(7);
        case GET_COLLECTION_TYPE:
        case GET_COLLECTION_LENGTH:
            return Variable::new_integer(0);
        case GET_INDEX_DATA:
        case GET_RANGE_DATA:
            return nullptr;  // a failure, with the text below
        case GET_LAST_ERROR_MESSAGE:
            return Variable::new_string(L"the proxy client's host has no such data");
        default:
            return Variable::new_none();
    }
}

using Owned = std::unique_ptr<Variable>;

Variable* text(const wchar_t* t) { return Variable::new_string(t); }

// Every value of every row of a FETCHMANY or FETCHALL result; the first row
// is taken out of the list and read again after the list is gone.
void readRowList(Variable* result) {
    Owned rows(result);
    if (rows == nullptr || rows->get_type() != Variable::ARRAY) return;
    for (size_t r = 0; r < rows->get_length(); ++r) {
        const Variable* row = rows->get_array_item(r);
        for (size_t i = 0; row != nullptr && i < row->get_length(); ++i) row->get_array_item(i);
    }
    Owned kept(rows->get_length() > 0 ? rows->set_array_item(0, nullptr) : nullptr);
    rows.reset();
    if (kept) kept->toString();
}

// A host's row sink that reads every byte it is handed, so a value pointing
// outside the reply is a sanitizer report.
class TouchingSink : public RowSink {
public:
    bool beginRow(size_t) override { return true; }
    bool value(size_t, const Variable& v) override {
        if (v.get_type() == Variable::CCHARS || v.get_type() == Variable::BYTES)
            for (size_t i = 0; i < v.get_length(); ++i) m_sum += v.m_bData[i];
        return true;
    }
    bool date(size_t, int64_t days) override { return (m_sum += static_cast<unsigned>(days), true); }
    bool timestamp(size_t, int64_t micros) override { return (m_sum += static_cast<unsigned>(micros), true); }
    bool endRow() override { return true; }

private:
    unsigned m_sum = 0;
};

// Runs a cursor operation with [text] or [text, values]; reads what comes
// back the way a host would (every row of a result, every value of a row):
// the first rows one at a time, a few as a list, a few handed to a row sink,
// the rest all at once.
void cursorStep(CoreObject* cursor, DBAPICode code, const wchar_t* sql, Variable* values = nullptr) {
    Owned arguments(values ? Variable::new_array(2, text(sql), values) : Variable::new_array(1, text(sql)));
    Owned result(pantucore_executeDBAPI(code, cursor, arguments.get()));
    if (!result) return;
    for (int set = 0; set < 3; ++set) {
        for (int row = 0; row < 2; ++row) {
            Owned next(pantucore_executeDBAPI(DBAPICode::FETCHONE, cursor, nullptr));
            if (!next || next->get_type() != Variable::CORE_OBJECT) break;
            Owned length(pantucore_executeDBAPI_dataRowLength(next->get_core_object()));
            const int64_t n = length && length->get_type() == Variable::INT64 ? length->get_int64() : 0;
            for (int64_t i = 0; i < n && i < 8; ++i) {
                Owned key(Variable::new_array(1, Variable::new_integer(static_cast<long long>(i))));
                Owned value(pantucore_executeDBAPI_fetchvalue(next->get_core_object(), key.get()));
            }
        }
        Owned few(Variable::new_integer(3));
        readRowList(pantucore_executeDBAPI(DBAPICode::FETCHMANY, cursor, few.get()));
        TouchingSink sink;
        Owned into(Variable::new_array(2, Variable::new_integer(4), Variable::new_extension_object(&sink)));
        Owned handed(pantucore_executeDBAPI(DBAPICode::FETCH_INTO, cursor, into.get()));
        readRowList(pantucore_executeDBAPI(DBAPICode::FETCHALL, cursor, nullptr));
        Owned more(pantucore_executeDBAPI(DBAPICode::NEXTSET, cursor, nullptr));
        if (!more || more->get_type() != Variable::BOOL) break;
    }
}

// One step of the session; false once the connection is closed.
template <typename F>
bool step(Connection& c, F&& body) {
    try {
        body();
    } catch (const CoreException&) {
        // A failure reported as such is what a broken peer deserves.
    }
    return !c.isClosed();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: proxy_client PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    Gateway::setExtensionCallback(reinterpret_cast<void*>(&hostCallback));
    std::unique_ptr<Connection> c(Connection::createConnection());
    try {
        c->connect(L"127.0.0.1", port, L"PANTU", L"LedgerAdmin", L"Ledger7", 2, false, L"", L"tcp", false, 0, L"");
    } catch (const CoreException&) {
        return 0;
    }
    c->getDevice()->setTimeout(1);
    // Each step reads what it asked for, so that bad bytes meet every reader.
    const std::vector<std::function<void()>> steps = {
        [&] { diagnostic(*c, "Query", L"SELECT hex(randomblob(1500))")->getWideString(); },
        [&] { c->commit(); },
        [&] { diagnostic(*c, "Job")->getInt(); },
        [&] { diagnostic(*c, "Query", L"SELECT 'caf\u00e9 \u20ac ' || 12345.678")->getWideString(); },
        [&] { c->rollback(); },
        [&] {
            for (uint64_t r = 1; r <= 3; ++r) c->close_unused_OREF(r);
            c->release_closed_OREFs(true);
        },
        [&] { diagnostic(*c, "Query", L"SELECT 3.25")->getDouble(); },
        [&] { c->commit(); },
    };
    bool open = true;
    for (const auto& s : steps) {
        if (!(open = step(*c, s))) break;
    }
    if (open) {
        // SQL, procedures and long values through a cursor, as a host runs them.
        Owned made(pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, c.get(), nullptr));
        CoreObject* cursor = made && made->get_type() == Variable::CORE_OBJECT ? made->get_core_object() : nullptr;
        if (cursor) pantucore_incrementReferenceCount(cursor);
        made.reset();
        const std::vector<std::function<void()>> sqlSteps = {
            // DU, PU
            [&] { cursorStep(cursor, DBAPICode::DIRECT_EXECUTE, L"CREATE TABLE IF NOT EXISTS proxy_rows (n INTEGER)"); },
            [&] {
                cursorStep(cursor, DBAPICode::EXECUTE,
                           L"INSERT INTO proxy_rows (n) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                           L"WHERE x < ?) SELECT x FROM c WHERE NOT EXISTS (SELECT 1 FROM proxy_rows)",
                           Variable::new_array(1, Variable::new_integer(2500)));
            },
            // PP, PQ, FD (2500 rows are several replies)
            [&] {
                cursorStep(cursor, DBAPICode::EXECUTE, L"SELECT n, 'row ' || n, n * 0.5 FROM proxy_rows WHERE n > ?",
                           Variable::new_array(1, Variable::new_integer(0)));
            },
            // DQ
            [&] { cursorStep(cursor, DBAPICode::DIRECT_EXECUTE, L"SELECT ?, 'caf\u00e9'", Variable::new_array(1, Variable::new_integer(12))); },
            // a failing statement and its OE; the long values' table
            [&] { cursorStep(cursor, DBAPICode::DIRECT_EXECUTE, L"CREATE TABLE IF NOT EXISTS proxy_notes (id INTEGER, scan BLOB, body CLOB)"); },
            [&] {
                cursorStep(cursor, DBAPICode::EXECUTE, L"INSERT INTO proxy_notes VALUES (?, randomblob(2500), ?)",
                           Variable::new_array(2, Variable::new_integer(1), text(L"a note \u20ac")));
            },
            [&] { cursorStep(cursor, DBAPICode::EXECUTE, L"SELECT nothing FROM nowhere_at_all"); },
            // SS, JS
            [&] { cursorStep(cursor, DBAPICode::EXECUTE, L"SELECT scan, body, id FROM proxy_notes LIMIT 3"); },
            // SP, SQ, SF; SU; MS, MD, MR; FR; DS
            [&] {
                cursorStep(cursor, DBAPICode::CALLPROC, L"{call Ledger.Squares(?, ?)}",
                           Variable::new_array(2, Variable::new_integer(250), Variable::new_none()));
            },
            [&] {
                cursorStep(cursor, DBAPICode::CALLPROC, L"CALL Ledger.Scale(?, ?, ?)",
                           Variable::new_array(3, Variable::new_integer(5), Variable::new_integer(2), Variable::new_none()));
            },
            [&] { cursorStep(cursor, DBAPICode::CALLPROC, L"{? = call Ledger.Tables(?)}", Variable::new_array(1, Variable::new_integer(120))); },
            [&] {
                cursorStep(cursor, DBAPICode::CALLPROC, L"CALL Ledger.OpenSquares(?, ?)",
                           Variable::new_array(2, Variable::new_integer(3), Variable::new_none()));
            },
            [&] { cursorStep(cursor, DBAPICode::DIRECT_EXECUTE, L"CALL Ledger.Squares(?, ?)", Variable::new_array(2, Variable::new_integer(4), Variable::new_none())); },
            // Prepared again: runs from the statement cache (PQ, SQ without a prepare).
            [&] {
                cursorStep(cursor, DBAPICode::EXECUTE, L"SELECT n, 'row ' || n, n * 0.5 FROM proxy_rows WHERE n > ?",
                           Variable::new_array(1, Variable::new_integer(2495)));
            },
        };
        for (const auto& s : sqlSteps) {
            if (!cursor || !step(*c, s)) break;
        }
        if (cursor) pantucore_decrementReferenceCount(cursor);
    }
    c->disconnect();
    return 0;
}
