// OutStream — sends one request written in its BufferWriter.
#ifndef PANTU_PROTOCOL_OUTSTREAM_H
#define PANTU_PROTOCOL_OUTSTREAM_H

#include <utility>
#include <vector>

namespace pantu {

class BufferWriter;
class Connection;

class OutStream {
public:
    explicit OutStream(Connection* connection);
    ~OutStream();
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    // Elements of a body, as [start, end) offsets from the body's start,
    // that a trace shows as "***" instead of their bytes: credentials.
    using Secrets = std::vector<std::pair<int, int>>;

    // Completes the header (length, sequence number), sends header and body
    // in one write, traces them (each secret element as "***") and resets
    // the writer for the next request.
    void send(int sequenceNumber, const Secrets& secrets = {});

    // The body as a trace shows it: each secret element replaced by the
    // 8-bit string element "***".
    static std::vector<unsigned char> withoutSecrets(const unsigned char* body, int length, const Secrets& secrets);

    BufferWriter* wire;

private:
    Connection* m_connection;
};

}  // namespace pantu

#endif
