// Calls a class method of the reference server's Pantu.Diagnostics (an
// administrator's session only) on a logged-in connection: what the server
// itself saw or holds, never the library's own bookkeeping.
#ifndef PANTU_TESTS_SESSION_DIAGNOSTICS_H
#define PANTU_TESTS_SESSION_DIAGNOSTICS_H

#include <mutex>
#include <string>
#include <vector>

#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"

namespace diagnostics {

// The reader is left at the method's return value. Arguments go as wide
// strings, so an 8-bit server receives them in its own character set.
inline pantu::BufferReader* call(pantu::Connection& connection, const char* method,
                                 const std::vector<std::wstring>& arguments = {}) {
    std::lock_guard<std::recursive_mutex> hold(connection.getLock());
    pantu::BufferWriter* out = connection.getOutStream()->wire;
    out->writeHeaderSysio(11);
    out->set(std::string("Pantu.Diagnostics"));
    out->set(std::string(method));
    out->set(static_cast<long>(arguments.size()));
    for (const std::wstring& a : arguments) out->set(a);
    int seq = connection.getNewSequenceNumber();
    connection.getOutStream()->send(seq);
    connection.getInStream()->readMessageSysio(seq, 0);
    return connection.getInStream()->wire;
}

}  // namespace diagnostics

#endif
