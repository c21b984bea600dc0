// PeerFilter — which peers a listener serves, from the one address its host
// allows: any peer for a wildcard address ("" or 0.0.0.0), any peer on this
// machine for a loopback address, else only a peer whose address is the
// allowed one (a host name allows each IPv4 address it resolves to). The
// listener listens where those peers reach it: on the allowed address itself
// when it is one of this machine's (as it always did), else on every
// interface.
#ifndef PANTU_TRANSPORT_PEERFILTER_H
#define PANTU_TRANSPORT_PEERFILTER_H

#include <cstdint>
#include <string>
#include <vector>

namespace pantu {

class PeerFilter {
public:
    // Fails with ERROR_BAD_ARG when the address does not resolve.
    explicit PeerFilter(const std::wstring& allowedAddress);

    // The address to listen on.
    const std::wstring& listenAddress() const { return m_listenAddress; }
    // `peerHost`: the dotted address of an accepted peer.
    bool accepts(const std::wstring& peerHost) const;

private:
    enum Kind { ANY, LOOPBACK, LISTED };
    static bool isLocal(uint32_t address);

    Kind m_kind = LISTED;
    std::wstring m_listenAddress;
    std::vector<uint32_t> m_addresses;  // LISTED: host byte order
};

}  // namespace pantu

#endif
