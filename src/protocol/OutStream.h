// OutStream — sends one request written in its BufferWriter.
#ifndef PANTU_PROTOCOL_OUTSTREAM_H
#define PANTU_PROTOCOL_OUTSTREAM_H

namespace pantu {

class BufferWriter;
class Connection;

class OutStream {
public:
    explicit OutStream(Connection* connection);
    ~OutStream();
    OutStream(const OutStream&) = delete;
    OutStream& operator=(const OutStream&) = delete;

    // Completes the header (length, sequence number), sends header and body
    // in one write, traces them and resets the writer for the next request.
    void send(int sequenceNumber);

    BufferWriter* wire;

private:
    Connection* m_connection;
};

}  // namespace pantu

#endif
