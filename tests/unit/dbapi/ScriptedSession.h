// A logged-in connection whose server is the test: the test answers the
// handshake and login itself (protocol version and granted feature options
// of its choosing), then writes the replies of each exchange as bytes
// spelled out by hand and reads back the requests the cursor sent. Nothing
// here uses the library's own encoder.
#ifndef PANTU_TESTS_DBAPI_SCRIPTEDSESSION_H
#define PANTU_TESTS_DBAPI_SCRIPTEDSESSION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Connection.h"

namespace scripted_session {

using Bytes = std::vector<unsigned char>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A 14-byte header: length, count, statement id, then the type or status
// as two bytes, low byte first.
inline Bytes header(uint32_t length, uint32_t count, uint32_t statement, uint16_t type) {
    Bytes h;
    for (uint32_t v : {length, count, statement})
        for (int i = 0; i < 4; ++i) h.push_back(static_cast<unsigned char>(v >> (8 * i)));
    h.push_back(static_cast<unsigned char>(type & 0xFF));
    h.push_back(static_cast<unsigned char>(type >> 8));
    return h;
}

// A reply: the status is the SQLCODE as the header's 16-bit field holds it.
inline Bytes reply(uint32_t count, uint32_t statement, int status, const Bytes& body) {
    Bytes r = header(static_cast<uint32_t>(body.size()), count, statement, static_cast<uint16_t>(status));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// Short list elements. An integer from 0 to 127 is one data byte after
// type 4 (0 has none); a UTF-16 string is type 2, two bytes per unit.
inline Bytes small(int v) {
    if (v < 0 || v > 127) throw std::invalid_argument("small integers only");
    return v == 0 ? Bytes{0x02, 0x04} : Bytes{0x03, 0x04, static_cast<unsigned char>(v)};
}
inline Bytes wide(const std::string& ascii) {
    Bytes e{static_cast<unsigned char>(2 + 2 * ascii.size()), 0x02};
    for (char c : ascii) {
        e.push_back(static_cast<unsigned char>(c));
        e.push_back(0);
    }
    return e;
}

// A list inside an element: 8-bit bytes (type 1) holding the elements.
inline Bytes inner(const Bytes& elements) {
    if (elements.size() > 253) throw std::invalid_argument("short elements only");
    return cat({{static_cast<unsigned char>(elements.size() + 2), 0x01}, elements});
}

// One column's description: name, type, precision, scale, nullable, label,
// table, schema, catalog, flags.
inline Bytes column(const std::string& name, int type) {
    return cat({wide(name), small(type), small(10), small(0), small(1), wide(name), wide("LEDGER"), wide(""), wide(""),
                wide("")});
}

class Session {
public:
    // The connection asks for `requested` feature options; the server
    // answers protocol `protocol` and grants `granted`.
    Session(int protocol, int granted, int requested) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("listen");
        std::thread server([&] {
            m_fd = ::accept(listener, nullptr, nullptr);
            try {
                readMessage();
                // Version, flags (Unicode, compact doubles), a zero byte,
                // the character set's name.
                write(reply(1, 0, 0,
                            {static_cast<unsigned char>(protocol), 0x00, 0x03, 0x00, 0x09, 0x01, 'U', 'N', 'I', 'C',
                             'O', 'D', 'E'}));
                login = readMessage();
                write(reply(3, 0, 0,
                            cat({wide("PantuRef Version 7.4.1|/opt/ref"), small(0), small(1), small(0), wide("4321"),
                                 {0x03, 0x01, 0x00}, small(granted)})));
            } catch (const std::exception&) {
                // the client gave up; its connect reports why
            }
        });
        connection = pantu::Connection::createConnection();
        connection->requestFeatureOptions(requested);
        try {
            connection->connect(L"127.0.0.1", ntohs(a.sin_port), L"LEDGER", L"Clerk", L"Tally9", 10, false, L"",
                                nullptr, true, 0, L"");
        } catch (...) {
            server.join();
            ::close(listener);
            connection->decrement_reference_count();
            closePeer();
            throw;
        }
        server.join();
        ::close(listener);
    }
    ~Session() {
        connection->decrement_reference_count();
        closePeer();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("peer write");
            done += static_cast<size_t>(n);
        }
    }
    // The next request the client sent, header and body.
    Bytes readMessage() {
        Bytes m = read(14);
        const uint32_t length = m[0] | (m[1] << 8) | (m[2] << 16) | (uint32_t(m[3]) << 24);
        Bytes body = read(length);
        m.insert(m.end(), body.begin(), body.end());
        return m;
    }
    // Just the two type letters of the next request, its count and id.
    struct Seen {
        std::string type;
        uint32_t count;
        uint32_t statement;
    };
    Seen next() {
        Bytes m = readMessage();
        auto at = [&](int o) { return m[o] | (m[o + 1] << 8) | (m[o + 2] << 16) | (uint32_t(m[o + 3]) << 24); };
        return {std::string{static_cast<char>(m[12]), static_cast<char>(m[13])}, at(4), at(8)};
    }

    // The types of the next n requests, in the order they were sent.
    std::string types(int n) {
        std::string all;
        for (int i = 0; i < n; ++i) all += next().type;
        return all;
    }

    pantu::Connection* connection = nullptr;
    Bytes login;

private:
    Bytes read(size_t n) {
        Bytes bytes(n);
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(m_fd, bytes.data() + done, n - done, 0);
            if (got <= 0) throw std::runtime_error("peer read");
            done += static_cast<size_t>(got);
        }
        return bytes;
    }
    void closePeer() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
};

}  // namespace scripted_session

#endif
