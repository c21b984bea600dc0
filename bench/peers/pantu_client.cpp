// Our side of the peer comparison: the work of one measurement through the
// library's exported interface (pantucore.h), as a C++ host program uses it.
//
//   pantu_client HOST PORT fetch    execute + fetchall of the whole peer_rows table, every value read,
//                                   the rows and the cursor released
//   pantu_client HOST PORT select   a prepared one-row SELECT, 10^4 times, each row's values read
//   pantu_client HOST PORT select-sink  the same, the row read through a RowSink (FETCH_INTO): the
//                                   values handed over in place, no row handle or Variable per value
//   pantu_client HOST PORT insert   executemany of 10^5 rows into peer_batch, read from a parameter set
//                                   source row by row
//   pantu_client HOST PORT connect  100 connections opened, logged in and closed
//
// Prints "peak-rss-kib N" (the process's peak resident memory) and then, as
// its last line, "cpu SECONDS COUNT": this process's user+system CPU for the
// measured part alone (set-up such as the first login is left out) and how
// many rows, round trips or connections it covered; the select modes add the
// wall time of the same part ("cpu SECONDS COUNT WALL"). A library that
// answers ERROR_UNIMPL prints "unimplemented TEXT" and exits with 3.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pantucore.h"

using pantu::CoreObject;
using pantu::DBAPICode;
using pantu::Variable;
using VariablePtr = std::unique_ptr<Variable>;

namespace {

long peakResidentKiB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall time of the measured part of a round-trip loop (0: not measured), so
// that a peer can be made to wait as long as we do.
double g_wall = 0;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const char* what) {
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    if (e->errorCode == pantu::ERROR_UNIMPL) {
        std::printf("unimplemented %s: %ls\n", what, e->errorMessage.c_str());
        std::exit(3);
    }
    std::fprintf(stderr, "%s failed (%d): %ls\n", what, static_cast<int>(e->errorCode), e->errorMessage.c_str());
    std::exit(1);
}

CoreObject* login(const std::wstring& host, int port) {
    CoreObject* c = pantucore_createConnection(nullptr, host.c_str(), port, L"PANTU", L"LedgerAdmin", L"Ledger7", 10,
                                               false, L"", nullptr, true, 0, L"");
    if (c == nullptr) fail("connect");
    return c;
}

void logout(CoreObject* connection) {
    delete pantucore_executeVARNConnection(connection, pantu::VARNConnectionCode::DISCONNECT, nullptr);
    pantucore_decrementReferenceCount(connection);
}

VariablePtr call(DBAPICode code, CoreObject* handle, Variable* arguments, const char* what) {
    VariablePtr result(pantucore_executeDBAPI(code, handle, arguments));
    if (!result) fail(what);
    return result;
}

VariablePtr sqlArguments(const wchar_t* sql, Variable* parameters) {
    VariablePtr a(Variable::new_array(parameters ? 2 : 1));
    a->set_array_item(0, Variable::new_string(sql));
    if (parameters) a->set_array_item(1, parameters);
    return a;
}

// What a caller does with a value it fetched: look at it once.
long long touch(const Variable* v) {
    if (v == nullptr) return 0;
    switch (v->get_type()) {
        case Variable::INT64:
        case Variable::DECIMAL:
            return v->get_int64();
        case Variable::DOUBLE:
            return static_cast<long long>(v->get_double());
        default:
            return static_cast<long long>(v->get_length());
    }
}

double fetch(CoreObject* cursor, long long& rows) {
    auto sql = sqlArguments(L"SELECT n, half, label, amount, day FROM peer_rows", nullptr);
    const double start = cpuSeconds();
    call(DBAPICode::EXECUTE, cursor, sql.get(), "execute");
    VariablePtr all = call(DBAPICode::FETCHALL, cursor, nullptr, "fetchall");
    long long sum = 0;
    rows = all->get_type() == Variable::ARRAY ? static_cast<long long>(all->get_length()) : 0;
    for (long long r = 0; r < rows; ++r) {
        const Variable* row = all->get_array_item(static_cast<size_t>(r));
        for (size_t c = 0; c < row->get_length(); ++c) sum += touch(row->get_array_item(c));
    }
    all.reset();
    // Closing the cursor frees the last reply; counted as libpq's PQclear is.
    call(DBAPICode::CLOSE, cursor, nullptr, "close");
    const double spent = cpuSeconds() - start;
    if (sum == 42) std::puts("");  // keeps the reads
    return spent;
}

double select(CoreObject* cursor, long long& trips) {
    trips = 10000;
    VariablePtr parameters(Variable::new_array(1));
    parameters->set_array_item(0, Variable::new_integer(7LL));
    auto sql = sqlArguments(L"SELECT n, half, label, amount, day FROM peer_one WHERE n = ?", parameters.release());
    VariablePtr index[5];
    for (int c = 0; c < 5; ++c) {
        index[c].reset(Variable::new_array(1));
        index[c]->set_array_item(0, Variable::new_integer(static_cast<long long>(c)));
    }
    long long sum = 0;
    const double start = cpuSeconds();
    const double began = wallSeconds();
    for (long long i = 0; i < trips; ++i) {
        call(DBAPICode::EXECUTE, cursor, sql.get(), "execute");
        VariablePtr row = call(DBAPICode::FETCHONE, cursor, nullptr, "fetchone");
        CoreObject* handle = row->get_core_object();
        if (handle == nullptr) fail("one-row select (no row)");
        for (int c = 0; c < 5; ++c) {
            VariablePtr value(pantucore_executeDBAPI_fetchvalue(handle, index[c].get()));
            if (!value) fail("fetchvalue");
            sum += touch(value.get());
        }
    }
    const double spent = cpuSeconds() - start;
    g_wall = wallSeconds() - began;
    if (sum == 42) std::puts("");
    return spent;
}

// Looks at each value handed over once, as touch() does; dates and
// timestamps come as counts.
class TouchingSink : public pantu::RowSink {
public:
    long long sum = 0;
    bool beginRow(size_t) override { return true; }
    bool value(size_t, const Variable& v) override {
        sum += touch(&v);
        return true;
    }
    bool date(size_t, int64_t days) override {
        sum += days;
        return true;
    }
    bool timestamp(size_t, int64_t microseconds) override {
        sum += microseconds;
        return true;
    }
    bool endRow() override { return true; }
};

double selectIntoSink(CoreObject* cursor, long long& trips) {
    trips = 10000;
    VariablePtr parameters(Variable::new_array(1));
    parameters->set_array_item(0, Variable::new_integer(7LL));
    auto sql = sqlArguments(L"SELECT n, half, label, amount, day FROM peer_one WHERE n = ?", parameters.release());
    TouchingSink sink;
    VariablePtr intoSink(Variable::new_array(2));
    intoSink->set_array_item(0, Variable::new_integer(1LL));
    intoSink->set_array_item(1, Variable::new_extension_object(&sink));
    const double start = cpuSeconds();
    const double began = wallSeconds();
    for (long long i = 0; i < trips; ++i) {
        call(DBAPICode::EXECUTE, cursor, sql.get(), "execute");
        VariablePtr handed = call(DBAPICode::FETCH_INTO, cursor, intoSink.get(), "fetch into");
        if (handed->get_int64() != 1) fail("one-row select (no row)");
    }
    const double spent = cpuSeconds() - start;
    g_wall = wallSeconds() - began;
    if (sink.sum == 42) std::puts("");
    return spent;
}

// The rows of the insert, made one at a time as the library reads them: the
// values are written into the set the library hands over, the texts borrowed
// from buffers that are reused for the next row.
struct InsertRows {
    long long next = 0;
    long long total = 0;
    char label[32];
    char amount[32];
    char day[16];
};

void borrowText(Variable* item, const char* text, int length) {
    item->m_iType = Variable::CCHARS;
    item->m_cData = const_cast<char*>(text);
    item->m_iLength = static_cast<uint64_t>(length);
}

int nextInsertRow(void* context, Variable* set) {
    auto* rows = static_cast<InsertRows*>(context);
    if (rows->next == rows->total) return 0;
    const long long r = rows->next++;
    Variable* n = set->get_array_item(0);
    n->m_iType = Variable::INT64;
    n->m_iData = r;
    Variable* half = set->get_array_item(1);
    half->m_iType = Variable::DOUBLE;
    half->m_dData = static_cast<double>(r) * 0.5;
    borrowText(set->get_array_item(2), rows->label, std::snprintf(rows->label, sizeof rows->label, "item-%015lld", r));
    borrowText(set->get_array_item(3), rows->amount, std::snprintf(rows->amount, sizeof rows->amount, "%lld.99", r));
    borrowText(set->get_array_item(4), rows->day,
               std::snprintf(rows->day, sizeof rows->day, "2005-%02lld-%02lld", 1 + r % 12, 1 + r % 28));
    return 1;
}

double insert(CoreObject* cursor, long long& rows) {
    rows = 100000;
    InsertRows source;
    source.total = rows;
    pantu::ParameterSetSource sets;
    sets.next = nextInsertRow;
    sets.context = &source;
    auto sql = sqlArguments(L"INSERT INTO peer_batch (n, half, label, amount, day) VALUES (?, ?, ?, ?, ?)",
                            Variable::new_extension_object(&sets));
    const double start = cpuSeconds();
    call(DBAPICode::EXECUTEMANY, cursor, sql.get(), "executemany");
    return cpuSeconds() - start;
}

double connects(const std::wstring& host, int port, long long& count) {
    count = 100;
    const double start = cpuSeconds();
    for (long long i = 0; i < count; ++i) logout(login(host, port));
    return cpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST PORT fetch|select|select-sink|insert|connect\n", argv[0]);
        return 2;
    }
    const std::string narrowHost = argv[1];
    const std::wstring host(narrowHost.begin(), narrowHost.end());
    const int port = std::atoi(argv[2]);
    const std::string mode = argv[3];
    long long count = 0;
    double spent = 0;
    if (mode == "connect") {
        logout(login(host, port));  // the library's one-time set-up is not a connection's cost
        spent = connects(host, port, count);
    } else {
        CoreObject* connection = login(host, port);
        VariablePtr cursorVariable = call(DBAPICode::NEW_CURSOR, connection, nullptr, "new cursor");
        CoreObject* cursor = cursorVariable->get_core_object();
        if (mode == "fetch") spent = fetch(cursor, count);
        else if (mode == "select") spent = select(cursor, count);
        else if (mode == "select-sink") spent = selectIntoSink(cursor, count);
        else if (mode == "insert") spent = insert(cursor, count);
        else {
            std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
            return 2;
        }
        cursorVariable.reset();
        logout(connection);
    }
    std::printf("peak-rss-kib %ld\n", peakResidentKiB());
    if (g_wall > 0) std::printf("cpu %.6f %lld %.6f\n", spent, count, g_wall);
    else std::printf("cpu %.6f %lld\n", spent, count);
    return 0;
}
