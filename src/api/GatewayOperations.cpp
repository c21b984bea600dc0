// The gateway server entry point.
#include "core/CoreException.h"
#include "api/Operations.h"

namespace pantu {

bool startGatewayServerOperation(int, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) {
    throw CoreException(ERROR_UNIMPL);
}

}  // namespace pantu
