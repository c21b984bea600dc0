// The client side of the mutating proxy's sessions (tools/mutating_proxy.py):
// one session through the library, as a host would run it, against whatever
// the proxy makes of the server's replies. Every failure the library reports
// is expected and ignored; what must never happen is a crash, a sanitizer
// report, an exception other than CoreException, a leak or a hang (the
// connect has its deadline, and every later wait a time-out of its own).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreException.h"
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
    for (const auto& s : steps) {
        if (!step(*c, s)) break;
    }
    c->disconnect();
    return 0;
}
