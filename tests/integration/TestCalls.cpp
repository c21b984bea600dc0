/*
 * Helpers the integration tests share: the last error as wide or narrow text, a connection to the
 * local server, builders for text, integer and array Variables, and a count of the requests the
 * verbose server logged. Each reads or builds through the core's public calls only.
 */
#include "TestCalls.h"

using namespace pantu;

namespace pantu_test {

std::wstring lastMessage() { return pantucore_getLastError()->errorMessage; }

std::string shown(const std::wstring& wide) {
    std::string narrow;
    // Only ASCII survives: L"é" becomes "?".
    for (wchar_t c : wide) narrow.push_back(c < 128 ? static_cast<char>(c) : '?');
    return narrow;
}

std::string lastShown() { return shown(lastMessage()); }

CoreObject* connectTo(int port, const std::wstring& ns) {
    return pantucore_createConnection(nullptr, L"127.0.0.1", port, ns.c_str(), L"test", L"test", 10, false, nullptr,
                                      L"tcp", true, 0, nullptr);
}

Variable* text(const std::wstring& s) { return Variable::new_string(s); }
Variable* integer(long long v) { return Variable::new_integer(v); }

Variable* list(std::initializer_list<Variable*> values) {
    Variable* array = Variable::new_array(values.size());
    size_t i = 0;
    for (Variable* v : values) array->set_array_item(i++, v);
    return array;
}

int received(const ServerProcess& server, const std::string& type) {
    const std::string log = server.errorOutput();
    const std::string mark = "<- " + type + " ";
    int n = 0;
    // Each search starts just after the previous match, so every "<- type " mark in the log is
    // counted once.
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + mark.size())) ++n;
    return n;
}

}  // namespace pantu_test
