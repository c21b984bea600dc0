// PeerFilter: the peers a listener serves for the address its host allows,
// and where it listens for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreException.h"
#include "transport/PeerFilter.h"

using pantu::CoreException;
using pantu::PeerFilter;

namespace {

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(PeerFilter, ServesOnlyPeersFromTheAllowedAddress) {
    struct Case {
        const wchar_t* allowed;
        const wchar_t* listenOn;
        std::vector<const wchar_t*> accepted;
        std::vector<const wchar_t*> refused;
    };
    const Case cases[] = {
        // Loopback: any peer on this machine, listening where the host said.
        {L"127.0.0.1", L"127.0.0.1", {L"127.0.0.1", L"127.0.0.9"}, {L"10.1.2.3", L"192.0.2.7", L"", L"not an address"}},
        {L"127.0.0.2", L"127.0.0.2", {L"127.0.0.1"}, {L"10.1.2.3"}},
        {L"localhost", L"localhost", {L"127.0.0.1"}, {L"10.1.2.3"}},
        // Another machine: that one only, reaching this one on any interface.
        {L"10.1.2.3", L"0.0.0.0", {L"10.1.2.3"}, {L"10.1.2.4", L"127.0.0.1", L"0.0.0.0"}},
        // Wildcards: anyone.
        {L"0.0.0.0", L"0.0.0.0", {L"10.1.2.3", L"127.0.0.1"}, {}},
        {L"", L"", {L"10.1.2.3", L"127.0.0.1"}, {}},
    };
    for (const Case& c : cases) {
        PeerFilter filter(c.allowed);
        EXPECT_EQ(narrow(filter.listenAddress()), narrow(c.listenOn)) << narrow(c.allowed);
        for (const wchar_t* peer : c.accepted) EXPECT_TRUE(filter.accepts(peer)) << narrow(c.allowed) << " " << narrow(peer);
        for (const wchar_t* peer : c.refused) EXPECT_FALSE(filter.accepts(peer)) << narrow(c.allowed) << " " << narrow(peer);
    }
}

TEST(PeerFilter, AnAddressThatDoesNotResolveIsRefused) {
    for (const wchar_t* bad : {L"no-such-gateway.invalid", L"10.1.2.3.4"}) {
        try {
            PeerFilter filter(bad);
            ADD_FAILURE() << "accepted " << narrow(bad);
        } catch (const CoreException& e) {
            EXPECT_EQ(e.code(), pantu::ERROR_BAD_ARG);
            EXPECT_NE(e.wwhat().find(bad), std::wstring::npos);
        }
    }
}

}  // namespace
