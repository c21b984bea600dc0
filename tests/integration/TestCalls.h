// The small calls the integration tests share: the last error as text, a
// connection to the reference server as the user test, Variable builders, and
// the verbose server's count of received requests.
#ifndef PANTU_TESTS_TESTCALLS_H
#define PANTU_TESTS_TESTCALLS_H

#include <initializer_list>
#include <memory>
#include <string>

#include "ServerProcess.h"
#include "pantucore.h"

namespace pantu_test {

// A Variable the test owns.
using Owned = std::unique_ptr<pantu::Variable>;

std::wstring lastMessage();
// Wide text as narrow ASCII for failure output ('?' for the rest).
std::string shown(const std::wstring& wide);
// The last error as narrow text.
std::string lastShown();

// A session as test/test on the local reference server; `ns` may carry the
// server's test switches after a ';'.
pantu::CoreObject* connectTo(int port, const std::wstring& ns = L"PANTU");

pantu::Variable* text(const std::wstring& s);
pantu::Variable* integer(long long v);
// [values...] as an ARRAY Variable (the array owns them).
pantu::Variable* list(std::initializer_list<pantu::Variable*> values);

// Requests of `type` the verbose server logged as received.
int received(const ServerProcess& server, const std::string& type);

}  // namespace pantu_test

#endif
