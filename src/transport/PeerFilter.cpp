#include "transport/PeerFilter.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/CoreException.h"

namespace pantu {

namespace {

constexpr uint32_t kLoopbackNet = 0x7F000000;  // 127.0.0.0/8

bool isLoopback(uint32_t address) { return (address & 0xFF000000) == kLoopbackNet; }

// Host names and dotted addresses are ASCII; anything else cannot resolve.
std::string ascii(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c > 0 && c < 0x80 ? static_cast<char>(c) : '#');
    return out;
}

// Every IPv4 address the text stands for, in host byte order.
std::vector<uint32_t> resolve(const std::wstring& text) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    const std::string host = ascii(text);
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
        throw CoreException(ERROR_BAD_ARG, L"invalid allowed address: " + text);
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(raw, ::freeaddrinfo);
    std::vector<uint32_t> addresses;
    for (const addrinfo* a = raw; a != nullptr; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        const uint32_t address = ntohl(in->sin_addr.s_addr);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    return addresses;
}

}  // namespace

PeerFilter::PeerFilter(const std::wstring& allowedAddress) : m_listenAddress(allowedAddress) {
    if (allowedAddress.empty()) {
        m_kind = ANY;
        return;
    }
    m_addresses = resolve(allowedAddress);
    if (std::find(m_addresses.begin(), m_addresses.end(), INADDR_ANY) != m_addresses.end()) {
        m_kind = ANY;
    } else if (std::all_of(m_addresses.begin(), m_addresses.end(), isLoopback)) {
        // Whoever reaches a loopback address is on this machine, whichever
        // loopback address it comes from.
        m_kind = LOOPBACK;
    } else if (std::none_of(m_addresses.begin(), m_addresses.end(), isLocal)) {
        // Another machine's address: it reaches this one on any interface.
        m_listenAddress = L"0.0.0.0";
    }
}

bool PeerFilter::accepts(const std::wstring& peerHost) const {
    if (m_kind == ANY) return true;
    in_addr peer{};
    if (::inet_pton(AF_INET, ascii(peerHost).c_str(), &peer) != 1) return false;
    const uint32_t address = ntohl(peer.s_addr);
    if (m_kind == LOOPBACK) return isLoopback(address);
    return std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end();
}

// One of this machine's addresses: a socket can be bound to it.
bool PeerFilter::isLocal(uint32_t address) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;  // cannot tell: listen where the host said, as before
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    ::close(probe);
    return bound;
}

}  // namespace pantu
