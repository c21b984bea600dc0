/*
 * Default bodies for the optional operations of Socket, and text helpers shared by transports:
 * narrowing host names, widening library byte strings and recognising loopback addresses.
 * receiveSome falls back on a one-byte receive.
 */
#include "transport/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <locale>

namespace pantu {

Socket::~Socket() = default;

int Socket::getLocalPort() const { return -1; }

void Socket::cutOff() {}

bool Socket::isEncrypted() const { return false; }

bool Socket::peerIsLoopback() const { return false; }

bool Socket::isLoopbackAddress(const std::string& numeric) {
    in_addr v4{};
    if (::inet_pton(AF_INET, numeric.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, numeric.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string Socket::narrowHost(const std::wstring& host) {
    std::string narrow(host.size(), '#');
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale());
    facet.narrow(host.data(), host.data() + host.size(), '#', narrow.data());
    return narrow;
}

std::wstring Socket::widenBytes(const char* text) {
    std::wstring wide;
    if (!text) return wide;
    // The cast through unsigned char maps bytes 0x80 and above to 128–255 instead of negative
    // values.
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
    return wide;
}

int Socket::receiveSome(unsigned char* buffer, size_t length, const timeval* timeout, size_t* received) {
    *received = 0;
    if (length == 0) return 0;
    // A single byte satisfies receive as soon as it arrives, so the wait stays within one
    // time-out.
    const int status = receive(buffer, 1, timeout);
    if (status == 0) *received = 1;
    return status;
}

}  // namespace pantu
