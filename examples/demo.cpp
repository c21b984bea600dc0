// The demo: connects to a server through the public header, shows what was
// negotiated, works with globals and calls server code (native calls), then
// does real SQL work through a cursor: creates a table,
// inserts rows with positional and named parameters, selects them into an
// aligned table whose headings come from the cursor's description, updates
// rows, inserts two rows in one batch, calls a stored procedure, rolls a
// change back, and shows a SQL error arriving as a clear
// message while the cursor stays usable. Last, a refused login reaches the
// host through the last error.
//
//   demo HOST PORT [NAMESPACE USERNAME PASSWORD]
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "ValueText.h"
#include "pantucore.h"

using example::written;
using pantu::Variable;
using pantu::VARNConnectionCode;

namespace {

// Same byte-per-character widening as example::widen, for the C strings of argv.
std::wstring widen(const char* text) {
    std::wstring wide;
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
    return wide;
}

void printLastError(const char* what) {
    // Reads the library's last error, so it must be called straight after the failing call, before
    // another call can replace it.
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    std::printf("%s failed: error %d: %ls\n", what, static_cast<int>(e->errorCode), e->errorMessage.c_str());
}

// Several lines of text on one line, runs of blanks as one space.
std::wstring oneLine(const std::wstring& text) {
    // Each run of space, tab, newline or carriage return becomes one space, leading ones are
    // dropped because the line is still empty, and the loop below trims the end: "a\n\t b \n"
    // gives "a b".
    std::wstring line;
    for (wchar_t c : text) {
        const bool blank = c == L'\n' || c == L'\t' || c == L' ' || c == L'\r';
        if (!blank) line.push_back(c);
        else if (!line.empty() && line.back() != L' ') line.push_back(L' ');
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    return line;
}

// Runs one connection operation and prints its result (an operation that
// answers nothing shows "done"); false on failure.
bool show(pantu::CoreObject* connection, VARNConnectionCode code, const char* label, Variable* value = nullptr) {
    // A null result means failure with the reason in the last error; a non-null result is owned
    // here and freed below.
    Variable* result = pantucore_executeVARNConnection(connection, code, value);
    if (result == nullptr) {
        printLastError(label);
        return false;
    }
    // An operation that answers none prints "done" instead of NULL.
    std::wstring text = result->is_none() ? L"done" : written(result);
    // The locale arrives as a number and is shown by name instead.
    if (code == VARNConnectionCode::GET_SERVER_LOCALE) text = example::characterSetName(result->get_int64());
    // The connection's own description may span lines; flattened so the output keeps one line per
    // operation.
    if (code == VARNConnectionCode::TO_STRING) text = oneLine(text);
    std::printf("  %-18s %ls\n", label, text.c_str());
    delete result;
    return true;
}

pantu::CoreObject* connect(const std::wstring& host, int port, const std::wstring& ns, const std::wstring& user,
                           const std::wstring& password) {
    // Returns null when the connection or login fails, leaving the reason for
    // pantucore_getLastError, which main relies on for the wrong password.
    return pantucore_createConnection(nullptr, host.c_str(), port, ns.c_str(), user.c_str(), password.c_str(), 10,
                                      false, nullptr, nullptr, true, 0, nullptr);
}


// ---- native calls ------------------------------------------------------------
// Arguments follow the host convention of docs/c-binding.md: primary name, secondary
// name, counted arguments, post values.

// An ARRAY owning the given Variables.
Variable* array(std::initializer_list<Variable*> items) {
    Variable* a = Variable::new_array(items.size());
    size_t i = 0;
    // The array takes v; set_array_item hands back what the slot held before, which is freed here.
    for (Variable* v : items) delete a->set_array_item(i++, v);
    return a;
}

// One native call; takes (and frees) the Variables it is given. Null on
// failure, after printing why.
Variable* native(pantu::CoreObject* varn, pantu::NativeCode code, pantu::MetaType type, Variable* primary,
                 Variable* secondary, Variable* args, Variable* post, const char* label) {
    // All four inputs are freed after the call whether it worked or not, so callers pass freshly
    // made Variables and never touch them again; absent ones are nullptr, for which delete does
    // nothing.
    Variable* result = pantucore_executeNative(varn, code, type, primary, secondary, args, post);
    if (result == nullptr) printLastError(label);
    delete primary;
    delete secondary;
    delete args;
    delete post;
    return result;
}

bool setAndReadGlobals(pantu::CoreObject* varn) {
    struct Account {
        const char* name;
        long cents;
    };
    // Balances are held in cents so that new_decimal(cents, -2) gives the exact amount: 120050 is
    // 1200.50.
    const Account accounts[] = {{"Cobalt Mills", 120050}, {"Amber & Lune", 31000}, {"Birch Row", 8725}};
    long id = 1;
    for (const Account& account : accounts) {
        // ^DemoAcct(id) = name, ^DemoAcct(id, "balance") = amount
        delete native(varn, pantu::SET_NODE, pantu::MetaType::NONE, Variable::new_string("^DemoAcct"), nullptr,
                      array({Variable::new_integer(id)}), Variable::new_string(account.name), "set");
        // Only this second set is checked; the name set's result above was freed unchecked, and a
        // failure there has already printed its error.
        Variable* set = native(varn, pantu::SET_NODE, pantu::MetaType::NONE, Variable::new_string("^DemoAcct"), nullptr,
                               array({Variable::new_integer(id), Variable::new_string("balance")}),
                               Variable::new_decimal(account.cents, -2), "set");
        if (set == nullptr) return false;
        delete set;
        // Whole units and two-digit cents from the integer: 8725 prints 87.25 and 31000 prints
        // 310.00.
        std::printf("  set ^DemoAcct(%ld) = \"%s\", ^DemoAcct(%ld,\"balance\") = %ld.%02ld\n", id, account.name, id,
                    account.cents / 100, account.cents % 100);
        ++id;
    }
    Variable* name = native(varn, pantu::GET_NODE, pantu::MetaType::STRING, Variable::new_string("^DemoAcct"), nullptr,
                            array({Variable::new_integer(2L)}), nullptr, "get");
    if (name == nullptr) return false;
    std::printf("  get ^DemoAcct(2) -> \"%ls\"\n", written(name).c_str());
    delete name;
    // Subscript 9 was never set: the call still succeeds, and the empty answer shows as is_none.
    Variable* none = native(varn, pantu::GET_NODE, pantu::MetaType::STRING, Variable::new_string("^DemoAcct"), nullptr,
                            array({Variable::new_integer(9L)}), nullptr, "get");
    if (none == nullptr) return false;
    std::printf("  get ^DemoAcct(9) -> %s\n", none->is_none() ? "no value" : "a value");
    delete none;
    return true;
}

bool walkGlobals(pantu::CoreObject* varn) {
    std::printf("  walk ^DemoAcct with ORDER:\n");
    // The empty subscript starts ORDER before the first node; at passes into the args array of
    // each call, which native frees.
    Variable* at = Variable::new_string("");
    for (;;) {
        // Direction 1 asks for the subscript that follows at.
        Variable* next = native(varn, pantu::ORDER, pantu::MetaType::VARIANT, Variable::new_string("^DemoAcct"),
                                nullptr, array({at}), Variable::new_integer(1L), "order");
        if (next == nullptr) return false;
        std::wstring sub = written(next);
        // An empty answer means no subscript follows, which ends the walk; sub was taken before so
        // next can be freed here.
        if (next->is_empty()) {
            delete next;
            return true;
        }
        // Clones are passed because native frees its arguments while next must survive as the
        // start of the following ORDER.
        Variable* balance = native(varn, pantu::GET_NODE, pantu::MetaType::STRING, Variable::new_string("^DemoAcct"),
                                   nullptr, array({next->make_clone_COPY(), Variable::new_string("balance")}), nullptr,
                                   "get");
        Variable* name = native(varn, pantu::GET_NODE, pantu::MetaType::STRING, Variable::new_string("^DemoAcct"),
                                nullptr, array({next->make_clone_COPY()}), nullptr, "get");
        if (balance == nullptr || name == nullptr) {
            delete balance;
            delete name;
            delete next;
            return false;
        }
        // The database keeps numbers in their shortest form (1200.50 as
        // 1200.5); a balance is shown with its two places.
        std::printf("    %ls: %ls, balance %ls\n", sub.c_str(), written(name).c_str(),
                    example::withPlaces(written(balance), 2).c_str());
        delete balance;
        delete name;
        // next becomes the starting point; it is not freed here since the next ORDER call consumes
        // it.
        at = next;
    }
}

bool callWithReferences(pantu::CoreObject* varn) {
    // Pantu.Calc.DivMod(a, b, &quotient, &remainder) returns 1 and fills the
    // two arguments passed by reference.
    Variable* seed = Variable::new_integer(0L);
    // Both references start from the same seed, which is freed once both exist.
    Variable* quotient = pantucore_executeVARNReference(pantu::VARNReferenceCode::NEW, nullptr, pantu::MetaType::NONE, seed);
    Variable* remainder = pantucore_executeVARNReference(pantu::VARNReferenceCode::NEW, nullptr, pantu::MetaType::NONE, seed);
    delete seed;
    // Clones go into the call since native frees its arguments; the originals are kept to read the
    // filled values afterwards. With 1597 = 12 × 133 + 1, the call should leave q = 133 and r = 1.
    Variable* result = native(varn, pantu::VALUE_CLASSMETHOD, pantu::MetaType::INTEGER, Variable::new_string("Pantu.Calc"),
                              Variable::new_string("DivMod"),
                              array({Variable::new_integer(1597L), Variable::new_integer(12L),
                                     quotient->make_clone_COPY(), remainder->make_clone_COPY()}),
                              nullptr, "class method");
    bool ok = result != nullptr;
    if (ok) {
        Variable* q = pantucore_executeVARNReference(pantu::VARNReferenceCode::GET_VALUE, quotient->get_core_object(),
                                                     pantu::MetaType::INTEGER, nullptr);
        Variable* r = pantucore_executeVARNReference(pantu::VARNReferenceCode::GET_VALUE, remainder->get_core_object(),
                                                     pantu::MetaType::INTEGER, nullptr);
        std::printf("  Pantu.Calc.DivMod(1597, 12, .q, .r) returned %ls; q = %ls, r = %ls\n", written(result).c_str(),
                    written(q).c_str(), written(r).c_str());
        delete q;
        delete r;
    }
    delete result;
    delete quotient;
    delete remainder;
    return ok;
}

// Globals and a class method through the connection's native-call executor.
bool showNativeCalls(pantu::CoreObject* connection) {
    std::printf("Native calls:\n");
    // The executor works over the given connection; null means failure with the reason in the last
    // error.
    pantu::CoreObject* varn = pantucore_createVARN(connection);
    if (varn == nullptr) {
        printLastError("createVARN");
        return false;
    }
    // && stops at the first failed step, but the kill below runs either way so the global does not
    // stay behind.
    bool ok = setAndReadGlobals(varn) && walkGlobals(varn) && callWithReferences(varn);
    // An empty subscript list kills the whole ^DemoAcct global.
    delete native(varn, pantu::KILL_NODE, pantu::MetaType::NONE, Variable::new_string("^DemoAcct"), nullptr, array({}),
                  nullptr, "kill");
    // The executor is released through its reference count, not deleted.
    pantucore_decrementReferenceCount(varn);
    return ok;
}
// ---- SQL through a cursor ------------------------------------------------------------------

using pantu::CoreObject;
using pantu::DBAPICode;

Variable* text(const std::wstring& s) { return Variable::new_string(s); }

// [values...] as an ARRAY Variable that owns them.
Variable* list(std::vector<Variable*> values) {
    Variable* array = Variable::new_array(values.size());
    // The array takes ownership of each value, so deleting the array frees them.
    for (size_t i = 0; i < values.size(); ++i) array->set_array_item(i, values[i]);
    return array;
}

// Runs `sql` with `parameters` (an ARRAY or a named-parameter dictionary,
// or none) and returns the row count, or -2 after printing the error.
long long run(CoreObject* cursor, const std::wstring& sql, Variable* parameters = nullptr) {
    // Deleting arguments afterwards also frees parameters, so each call consumes the parameters it
    // is given.
    Variable* arguments = parameters ? list({text(sql), parameters}) : list({text(sql)});
    Variable* count = pantucore_executeDBAPI(DBAPICode::EXECUTE, cursor, arguments);
    delete arguments;
    if (count == nullptr) {
        printLastError("statement");
        // -2 rather than -1, so a failure is never confused with a count of -1.
        return -2;
    }
    long long n = count->get_int64();
    delete count;
    return n;
}

// The server's SQL type codes the demo shows by name.
const char* typeName(long long code) {
    switch (code) {
        case 4: return "INTEGER";
        case -5: return "BIGINT";
        case 12: return "VARCHAR";
        case 8: return "DOUBLE";
        case 2: return "NUMERIC";
        case 1091: return "DATE";
        case 1092: return "TIME";
        case 1093: return "TIMESTAMP";
        case -3: return "VARBINARY";
        // Codes not listed show as OTHER.
        default: return "OTHER";
    }
}

// Fetches every row of the cursor's query and prints them under headings
// made from its description: "name (TYPE)".
void printTable(CoreObject* cursor) {
    // Both are fetched before either is checked; a none description means the last statement made
    // no result set, which is treated as a failure too.
    Variable* description = pantucore_executeDBAPI(DBAPICode::DESCRIPTION, cursor, nullptr);
    Variable* rows = pantucore_executeDBAPI(DBAPICode::FETCHALL, cursor, nullptr);
    if (description == nullptr || rows == nullptr || description->is_none()) {
        printLastError("fetch");
        delete description;
        delete rows;
        return;
    }
    std::vector<std::vector<std::wstring>> cells(1);
    for (size_t c = 0; c < description->get_length(); ++c) {
        const Variable* column = description->get_array_item(c);
        // Each description entry is an array whose item 0 is the column name and item 1 its type
        // code, giving e.g. "price (NUMERIC)".
        std::wstring heading = written(column->get_array_item(0)) + L" (";
        for (const char* p = typeName(column->get_array_item(1)->get_int64()); *p; ++p) heading.push_back(*p);
        cells[0].push_back(heading + L")");
    }
    // A NUMERIC column's values keep the places its scale gives (12.50).
    std::vector<int> places;
    for (size_t c = 0; c < description->get_length(); ++c) {
        const Variable* column = description->get_array_item(c);
        const bool numeric = column->get_array_item(1)->get_int64() == 2;
        // Item 5 is read as the scale only when the entry has more than five items; non-NUMERIC
        // columns get 0, which withPlaces ignores.
        const Variable* scale = column->get_length() > 5 ? column->get_array_item(5) : nullptr;
        places.push_back(numeric && scale != nullptr && !scale->is_none() ? static_cast<int>(scale->get_int64()) : 0);
    }
    for (size_t r = 0; !rows->is_none() && r < rows->get_length(); ++r) {
        cells.emplace_back();
        const Variable* row = rows->get_array_item(r);
        for (size_t c = 0; c < row->get_length(); ++c) {
            const Variable* value = row->get_array_item(c);
            std::wstring text = written(value);
            // NULL cells keep the text NULL instead of being padded.
            if (c < places.size() && value != nullptr && !value->is_none()) text = example::withPlaces(text, places[c]);
            cells.back().push_back(text);
        }
    }
    // Each column is as wide as its longest cell, heading included; cells beyond the heading count
    // are neither measured nor printed.
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto& line : cells)
        for (size_t c = 0; c < line.size() && c < width.size(); ++c) width[c] = std::max(width[c], line[c].size());
    for (size_t r = 0; r < cells.size(); ++r) {
        std::printf(" ");
        for (size_t c = 0; c < cells[r].size() && c < width.size(); ++c)
            std::printf(" %-*ls |", static_cast<int>(width[c]), cells[r][c].c_str());
        std::printf("\n");
        if (r == 0) {
            std::printf(" ");
            // Each dash run is w + 2 wide and + closes it, the same w + 3 characters as a " %-*ls
            // |" cell.
            for (size_t w : width) std::printf("-%s-+", std::string(w, '-').c_str());
            std::printf("\n");
        }
    }
    delete description;
    delete rows;
}

long long countRows(CoreObject* cursor) {
    // -1 covers both a failed query and a missing row.
    if (run(cursor, L"SELECT COUNT(*) FROM ledger_items") == -2) return -1;
    Variable* row = pantucore_executeDBAPI(DBAPICode::FETCHONE, cursor, nullptr);
    long long n = -1;
    if (row != nullptr && row->get_core_object() != nullptr) {
        Variable* first = list({Variable::new_integer(0L)});
        // Index 0 picks the single COUNT(*) column out of the fetched row.
        Variable* value = pantucore_executeDBAPI_fetchvalue(row->get_core_object(), first);
        if (value != nullptr) n = value->get_int64();
        delete value;
        delete first;
    }
    delete row;
    return n;
}

// The SQL part of the demo; false when a step that must work did not.
bool sqlWork(CoreObject* connection) {
    // made owns the cursor object; cursor is only a borrowed pointer, valid until made is deleted
    // at the end.
    Variable* made = pantucore_executeDBAPI(DBAPICode::NEW_CURSOR, connection, nullptr);
    if (made == nullptr) {
        printLastError("new cursor");
        return false;
    }
    CoreObject* cursor = made->get_core_object();
    bool ok = true;

    std::printf("SQL:\n  create table ledger_items\n");
    // A failed CREATE clears ok, which stops the inserts and the select below.
    ok = run(cursor, L"CREATE TABLE ledger_items (id INTEGER, item VARCHAR(30), qty INTEGER, "
                     L"price NUMERIC(10,2), added DATE)") != -2;

    std::printf("  insert three rows with positional parameters\n");
    const wchar_t* items[] = {L"lamp", L"desk", L"chair"};
    const long long qty[] = {4, 1, 6};
    const char* added[] = {"2024-01-15", "2024-02-29", "2024-03-01"};
    // Each insert must report exactly one row; ids run 1 to 3 and prices come out as 12.50, 22.50
    // and 32.50 (1250, 2250, 3250 with scale -2).
    for (int i = 0; ok && i < 3; ++i)
        ok = run(cursor, L"INSERT INTO ledger_items VALUES (?, ?, ?, ?, ?)",
                 list({Variable::new_integer(static_cast<long long>(i + 1)), text(items[i]),
                       Variable::new_integer(qty[i]), Variable::new_decimal(1250LL + 1000 * i, -2),
                       Variable::new_date_COPY(added[i])})) == 1;

    std::printf("  insert a row with named parameters\n");
    Variable* on = Variable::new_bool(true);
    // Named style is switched on only for the next statement and off again below, so the other
    // statements keep positional ? markers.
    delete pantucore_executeDBAPI(DBAPICode::SET_NAMED_PARAMSTYLE, cursor, on);
    Variable *kId = text(L"id"), *kItem = text(L"item"), *kQty = text(L"qty"), *kPrice = text(L"price"),
             *kAdded = text(L"added");
    Variable *vId = Variable::new_integer(4L), *vItem = text(L"bookshelf"), *vQty = Variable::new_integer(2L),
             *vPrice = Variable::new_decimal(8999L, -2), *vAdded = Variable::new_date_COPY("2024-04-02");
    // The map and its ten Variables live here: the map is passed by address, and the loop below
    // frees the keys and values only after run has returned.
    pantu::NamedParameterMap named{{kId, vId}, {kItem, vItem}, {kQty, vQty}, {kPrice, vPrice}, {kAdded, vAdded}};
    if (ok)
        ok = run(cursor, L"INSERT INTO ledger_items VALUES (:id, :item, :qty, :price, :added)",
                 Variable::new_extension_object(&named)) == 1;
    for (Variable* v : {kId, kItem, kQty, kPrice, kAdded, vId, vItem, vQty, vPrice, vAdded}) delete v;
    Variable* off = Variable::new_bool(false);
    delete pantucore_executeDBAPI(DBAPICode::SET_NAMED_PARAMSTYLE, cursor, off);
    delete on;
    delete off;

    // The select and table run only while every earlier step worked.
    if (ok && run(cursor, L"SELECT id, item, qty, price, added FROM ledger_items ORDER BY id") != -2) {
        std::printf("  select (headings from the cursor's description):\n");
        printTable(cursor);
    }

    // The quantities are 4, 1, 6 and 2, so the rows with 4, 1 and 2 qualify and the count is 3,
    // which the return value checks.
    long long updated = ok ? run(cursor, L"UPDATE ledger_items SET qty = qty + 1 WHERE qty < ?",
                                 list({Variable::new_integer(5L)}))
                           : -2;
    std::printf("  update qty < 5: rowcount %lld\n", updated);

    // Two rows in one request; then a stored procedure with an output.
    Variable* batch = list({text(L"INSERT INTO ledger_items (id, item, qty) VALUES (?, ?, ?)"),
                            list({list({Variable::new_integer(5L), text(L"rug"), Variable::new_integer(1L)}),
                                  list({Variable::new_integer(6L), text(L"vase"), Variable::new_integer(3L)})})});
    Variable* sets = pantucore_executeDBAPI(DBAPICode::EXECUTEMANY, cursor, batch);
    delete batch;
    if (sets == nullptr) printLastError("executemany");
    else std::printf("  executemany of 2 rows in one request, per row: %ls\n", written(sets).c_str());
    delete sets;
    // Scale gets 7, 3 and a none value in the position of its output parameter; outputs holds what
    // comes back.
    Variable* call = list({text(L"{call Ledger.Scale(?, ?, ?)}"),
                           list({Variable::new_integer(7L), Variable::new_integer(3L), Variable::new_none()})});
    Variable* outputs = pantucore_executeDBAPI(DBAPICode::CALLPROC, cursor, call);
    delete call;
    if (outputs == nullptr) printLastError("callproc");
    else std::printf("  callproc Ledger.Scale(7, 3, OUT): %ls\n", written(outputs).c_str());
    delete outputs;

    std::printf("  auto-commit off, delete every row, roll back:\n");
    Variable* manual = Variable::new_bool(false);
    // Results of the auto-commit and rollback calls are freed unchecked; auto-commit stays off for
    // the rest of the session.
    delete pantucore_executeVARNConnection(connection, VARNConnectionCode::SET_AUTO_COMMIT, manual);
    delete manual;
    long long deleted = run(cursor, L"DELETE FROM ledger_items");
    // Inside the open transaction the count already sees the delete; the rollback below then
    // brings the deleted rows back.
    std::printf("    deleted %lld rows, %lld left before the rollback\n", deleted, countRows(cursor));
    delete pantucore_executeVARNConnection(connection, VARNConnectionCode::ROLLBACK, nullptr);
    std::printf("    after the rollback: %lld rows\n", countRows(cursor));

    std::printf("  a SQL error:\n    ");
    // The statement must fail, and its success counts against the demo; the indentation printed
    // above puts run's error message on its own indented line.
    if (run(cursor, L"SELECT * FROM ledger_missing") != -2) ok = false;
    // A count after the error shows the same cursor still answers queries.
    std::printf("  the cursor goes on: %lld rows in ledger_items\n", countRows(cursor));

    // The cursor is closed before made, which holds it, is freed.
    delete pantucore_executeDBAPI(DBAPICode::CLOSE, cursor, nullptr);
    delete made;
    return ok && updated == 3;
}

}  // namespace

int main(int argc, char** argv) {
    // %ls converts wide text through the C library's character type, so a UTF-8 locale lets
    // non-ASCII text print.
    std::setlocale(LC_ALL, "C.UTF-8");
    // Either host and port alone, with the defaults below, or all five arguments; anything else
    // exits with 2.
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT [NAMESPACE PANTU PASSWORD]\n", argv[0]);
        return 2;
    }
    std::wstring host = widen(argv[1]);
    // atoi gives 0 for a port that is not a number.
    int port = std::atoi(argv[2]);
    std::wstring ns = argc == 6 ? widen(argv[3]) : L"PANTU";
    std::wstring user = argc == 6 ? widen(argv[4]) : L"LedgerAdmin";
    std::wstring password = argc == 6 ? widen(argv[5]) : L"Ledger7";

    std::printf("libpantucore %d.%d.%d\n", pantucore_getMajorVersion(), pantucore_getMinorVersion(),
                pantucore_getPatchVersion());
    std::printf("Connecting to %ls:%d, namespace %ls, as %ls\n", host.c_str(), port, ns.c_str(), user.c_str());
    pantu::CoreObject* connection = connect(host, port, ns, user, password);
    if (connection == nullptr) {
        printLastError("connect");
        return 1;
    }
    // && stops at the first failing operation, after show has printed why.
    bool ok = show(connection, VARNConnectionCode::GET_SERVER_VERSION, "server version") &&
              show(connection, VARNConnectionCode::GET_PROTOCOL_VERSION, "protocol") &&
              show(connection, VARNConnectionCode::GET_NAMESPACE, "namespace") &&
              show(connection, VARNConnectionCode::GET_SERVER_LOCALE, "character set") &&
              show(connection, VARNConnectionCode::GET_SERVER_IS_UNICODE, "unicode server") &&
              show(connection, VARNConnectionCode::GET_COMPACT_DOUBLE, "compact doubles") &&
              show(connection, VARNConnectionCode::TO_STRING, "connection");
    ok = ok && showNativeCalls(connection);
    // The SQL part runs only after every earlier step worked.
    if (ok) ok = sqlWork(connection);
    if (ok) {
        std::printf("Disconnecting:\n");
        ok = show(connection, VARNConnectionCode::DISCONNECT, "disconnect") &&
             show(connection, VARNConnectionCode::GET_IS_CLOSED, "closed");
    }
    // Released whether or not the steps above worked.
    pantucore_decrementReferenceCount(connection);

    std::printf("A wrong password:\n");
    // Appending to the password makes it differ from the right one; a connect that still succeeds
    // makes the demo fail.
    pantu::CoreObject* refused = connect(host, port, ns, user, password + L"-wrong");
    if (refused != nullptr) {
        std::printf("  the server accepted a wrong password\n");
        pantucore_decrementReferenceCount(refused);
        return 1;
    }
    // The failed connect left its reason as the last error.
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    std::printf("  refused: error %d: %ls\n", static_cast<int>(e->errorCode), e->errorMessage.c_str());
    return ok ? 0 : 1;
}
