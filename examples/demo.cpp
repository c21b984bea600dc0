// The demo: connects to a server through the public header, shows what was
// negotiated, commits, rolls back and disconnects, then shows how a refused
// login reaches the host through the last error.
//
//   demo HOST PORT [NAMESPACE PANTU PASSWORD]
#include <clocale>
#include <cstdio>
#include <cstdlib>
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
