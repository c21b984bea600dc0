// RequestHandler — whoever serves the requests a server sends while a reply
// is awaited (the host objects' gateway). The protocol reads such a request
// and hands it over through this interface, so it depends on nothing above
// it; the layer that serves them installs a factory for the handlers.
#ifndef PANTU_PROTOCOL_REQUESTHANDLER_H
#define PANTU_PROTOCOL_REQUESTHANDLER_H

#include <memory>

namespace pantu {

class Connection;
class InStream;

class RequestHandler {
public:
    // Makes the handler one thread of `connection` uses for the server's
    // requests during its waits.
    using Factory = std::unique_ptr<RequestHandler> (*)(Connection& connection);

    RequestHandler() = default;
    virtual ~RequestHandler() = default;
    RequestHandler(const RequestHandler&) = delete;
    RequestHandler& operator=(const RequestHandler&) = delete;

    // Serves the request now in `in`'s reader and sends its answer; the
    // reader holds the awaited reply's buffer again when this returns.
    virtual void serveRequest(InStream& in) = 0;
};

}  // namespace pantu

#endif
