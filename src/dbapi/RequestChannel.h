// RequestChannel — a cursor's way to the server: the connection (one
// reference held), the out stream a request is written into and the in
// stream its reply is read into. It sends a request and reads its reply
// (or a second reply to the same request), and asks the server for the
// text of a failure. The caller holds the connection's lock around an
// exchange.
#ifndef PANTU_DBAPI_REQUESTCHANNEL_H
#define PANTU_DBAPI_REQUESTCHANNEL_H

#include <cstddef>
#include <memory>
#include <string>

namespace pantu {

class BufferReader;
class BufferWriter;
class Connection;
class InStream;
class OutStream;

class RequestChannel {
public:
    // Takes one reference on the connection.
    explicit RequestChannel(Connection* connection);
    RequestChannel(const RequestChannel&) = delete;
    RequestChannel& operator=(const RequestChannel&) = delete;
    ~RequestChannel();

    // Drops the streams and the reference; connection() is null after.
    void close();
    Connection* connection() const { return m_connection; }
    bool connectionOpen() const;

    // Starts a request of message type `type` in the out stream.
    BufferWriter& open(const unsigned char* type);
    BufferWriter& out();
    BufferReader& in();
    InStream& instream();

    // Sends the request written in the out stream under `statement` and
    // reads its reply: the reply's status.
    int exchange(int statement, int callType);
    // Reads the next reply to the request last sent (rows that follow the
    // metadata of a first reply).
    void readFollowingReply(int statement);
    // The reply status: the header's message-type field, a signed SQLCODE.
    int status();
    // The list offset the reader goes on from (the body start before any read).
    int readerOffset();
    // The end of the last reply's body in the reader's buffer.
    int bodyEnd() const;

    // The server's text for a failure `code` of the request last sent.
    std::wstring getErrorInfo(int code);
    [[noreturn]] void failWithServerError(int code);

private:
    Connection* m_connection;
    std::unique_ptr<InStream> m_instream;
    std::unique_ptr<OutStream> m_outstream;
    // Sequence number of the request last sent.
    int m_lastSequence = 0;
};

}  // namespace pantu

#endif
