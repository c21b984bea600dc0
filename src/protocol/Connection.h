// Connection — one session with a server. (The session itself is built on the
// transport and message layers; this header starts with the process option
// the C interface sets.)
#ifndef PANTU_PROTOCOL_CONNECTION_H
#define PANTU_PROTOCOL_CONNECTION_H

#include <cstdint>

#include "pantucore.h"

namespace pantu {

class Connection : public CoreObject {
public:
    // How many released server object references a connection collects
    // before it sends their release to the server unasked.
    static inline uint64_t closed_proxy_update_threshold = 100;
};

}  // namespace pantu

#endif
