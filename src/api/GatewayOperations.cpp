// The gateway server entry point.
#include "api/Operations.h"
#include "gateway/Gateway.h"

namespace pantu {

bool startGatewayServerOperation(int port, const wchar_t* logfile, const wchar_t* serverName,
                                 const wchar_t* allowedAddress, const wchar_t* sslconfig) {
    // A failure can leave this only as a thrown exception, so true is returned whenever
    // createGateway returns normally.
    Gateway::createGateway(port, logfile, serverName, allowedAddress, sslconfig);
    return true;
}

}  // namespace pantu
