// The demo: connects to a server through the public header, shows what was
// negotiated, works with globals and calls server code (native calls),
// commits, rolls back and disconnects, then shows how a refused login reaches
// the host through the last error.
//
//   demo HOST PORT [NAMESPACE PANTU PASSWORD]
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "pantucore.h"

using pantu::Variable;
using pantu::VARNConnectionCode;

namespace {

std::wstring widen(const char* text) {
    std::wstring wide;
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
    return wide;
}

void printLastError(const char* what) {
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    std::printf("%s failed: error %d: %ls\n", what, static_cast<int>(e->errorCode), e->errorMessage.c_str());
}

// Runs one connection operation and prints its result; false on failure.
bool show(pantu::CoreObject* connection, VARNConnectionCode code, const char* label, Variable* value = nullptr) {
    Variable* result = pantucore_executeVARNConnection(connection, code, value);
    if (result == nullptr) {
        printLastError(label);
        return false;
    }
    std::printf("  %-18s %ls\n", label, result->toString().c_str());
    delete result;
    return true;
}

pantu::CoreObject* connect(const std::wstring& host, int port, const std::wstring& ns, const std::wstring& user,
                           const std::wstring& password) {
    return pantucore_createConnection(nullptr, host.c_str(), port, ns.c_str(), user.c_str(), password.c_str(), 10,
                                      false, nullptr, nullptr, true, 0, nullptr);
}


// ---- native calls ------------------------------------------------------------
// Arguments follow the host convention in the README: primary name, secondary
// name, counted arguments, post values.

// An ARRAY owning the given Variables.
Variable* array(std::initializer_list<Variable*> items) {
    Variable* a = Variable::new_array(items.size());
    size_t i = 0;
    for (Variable* v : items) delete a->set_array_item(i++, v);
    return a;
}

// One native call; takes (and frees) the Variables it is given. Null on
// failure, after printing why.
Variable* native(pantu::CoreObject* varn, pantu::NativeCode code, pantu::MetaType type, Variable* primary,
                 Variable* secondary, Variable* args, Variable* post, const char* label) {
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
    const Account accounts[] = {{"Cobalt Mills", 120050}, {"Amber & Lune", 31000}, {"Birch Row", 8725}};
    long id = 1;
    for (const Account& account : accounts) {
        // ^DemoAcct(id) = name, ^DemoAcct(id, "balance") = amount
        delete native(varn, pantu::SET_NODE, pantu::MetaType::NONE, Variable::new_string("^DemoAcct"), nullptr,
                      array({Variable::new_integer(id)}), Variable::new_string(account.name), "set");
        Variable* set = native(varn, pantu::SET_NODE, pantu::MetaType::NONE, Variable::new_string("^DemoAcct"), nullptr,
                               array({Variable::new_integer(id), Variable::new_string("balance")}),
                               Variable::new_decimal(account.cents, -2), "set");
        if (set == nullptr) return false;
        delete set;
        std::printf("  set ^DemoAcct(%ld) = \"%s\", ^DemoAcct(%ld,\"balance\") = %ld.%02ld\n", id, account.name, id,
                    account.cents / 100, account.cents % 100);
        ++id;
    }
    Variable* name = native(varn, pantu::GET_NODE, pantu::MetaType::STRING, Variable::new_string("^DemoAcct"), nullptr,
                            array({Variable::new_integer(2L)}), nullptr, "get");
    if (name == nullptr) return false;
    std::printf("  get ^DemoAcct(2) -> \"%ls\"\n", name->toString().c_str());
    delete name;
    Variable* none = native(varn, pantu::GET_NODE, pantu::MetaType::STRING, Variable::new_string("^DemoAcct"), nullptr,
                            array({Variable::new_integer(9L)}), nullptr, "get");
    if (none == nullptr) return false;
    std::printf("  get ^DemoAcct(9) -> %s\n", none->is_none() ? "no value" : "a value");
    delete none;
    return true;
}

bool walkGlobals(pantu::CoreObject* varn) {
    std::printf("  walk ^DemoAcct with ORDER:\n");
    Variable* at = Variable::new_string("");
    for (;;) {
        Variable* next = native(varn, pantu::ORDER, pantu::MetaType::VARIANT, Variable::new_string("^DemoAcct"),
                                nullptr, array({at}), Variable::new_integer(1L), "order");
        if (next == nullptr) return false;
        std::wstring sub = next->toString();
        if (next->is_empty()) {
            delete next;
            return true;
        }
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
        std::printf("    %ls: %ls, balance %ls\n", sub.c_str(), name->toString().c_str(), balance->toString().c_str());
        delete balance;
        delete name;
        at = next;
    }
}

bool callWithReferences(pantu::CoreObject* varn) {
    // Pantu.Calc.DivMod(a, b, &quotient, &remainder) returns 1 and fills the
    // two arguments passed by reference.
    Variable* seed = Variable::new_integer(0L);
    Variable* quotient = pantucore_executeVARNReference(pantu::VARNReferenceCode::NEW, nullptr, pantu::MetaType::NONE, seed);
    Variable* remainder = pantucore_executeVARNReference(pantu::VARNReferenceCode::NEW, nullptr, pantu::MetaType::NONE, seed);
    delete seed;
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
        std::printf("  Pantu.Calc.DivMod(1597, 12, .q, .r) returned %ls; q = %ls, r = %ls\n", result->toString().c_str(),
                    q->toString().c_str(), r->toString().c_str());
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
    pantu::CoreObject* varn = pantucore_createVARN(connection);
    if (varn == nullptr) {
        printLastError("createVARN");
        return false;
    }
    bool ok = setAndReadGlobals(varn) && walkGlobals(varn) && callWithReferences(varn);
    delete native(varn, pantu::KILL_NODE, pantu::MetaType::NONE, Variable::new_string("^DemoAcct"), nullptr, array({}),
                  nullptr, "kill");
    pantucore_decrementReferenceCount(varn);
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT [NAMESPACE PANTU PASSWORD]\n", argv[0]);
        return 2;
    }
    std::wstring host = widen(argv[1]);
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
    bool ok = show(connection, VARNConnectionCode::GET_SERVER_VERSION, "server version") &&
              show(connection, VARNConnectionCode::GET_PROTOCOL_VERSION, "protocol") &&
              show(connection, VARNConnectionCode::GET_NAMESPACE, "namespace") &&
              show(connection, VARNConnectionCode::GET_SERVER_LOCALE, "server locale") &&
              show(connection, VARNConnectionCode::GET_SERVER_IS_UNICODE, "unicode server") &&
              show(connection, VARNConnectionCode::GET_COMPACT_DOUBLE, "compact doubles") &&
              show(connection, VARNConnectionCode::TO_STRING, "connection");
    ok = ok && showNativeCalls(connection);
    if (ok) {
        std::printf("Transactions:\n");
        Variable* off = Variable::new_bool(false);
        ok = show(connection, VARNConnectionCode::SET_AUTO_COMMIT, "auto-commit off", off) &&
             show(connection, VARNConnectionCode::COMMIT, "commit") &&
             show(connection, VARNConnectionCode::ROLLBACK, "rollback") &&
             show(connection, VARNConnectionCode::DISCONNECT, "disconnect") &&
             show(connection, VARNConnectionCode::GET_IS_CLOSED, "closed");
        delete off;
    }
    pantucore_decrementReferenceCount(connection);

    std::printf("A wrong password:\n");
    pantu::CoreObject* refused = connect(host, port, ns, user, password + L"-wrong");
    if (refused != nullptr) {
        std::printf("  the server accepted a wrong password\n");
        pantucore_decrementReferenceCount(refused);
        return 1;
    }
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    std::printf("  refused: error %d: %ls\n", static_cast<int>(e->errorCode), e->errorMessage.c_str());
    return ok ? 0 : 1;
}
