// The connection functions of the C interface.
#include "core/CoreException.h"
#include "core/Operations.h"

namespace pantu {

// Every argument is unnamed and unused; each call throws the unimplemented-method error with its
// fixed text.
CoreObject* createConnectionOperation(const wchar_t*, int, const wchar_t*, const wchar_t*, const wchar_t*, int, bool,
                                      const wchar_t*, const wchar_t*, bool, int, const wchar_t*) {
    throw CoreException(ERROR_UNIMPL);
}

Variable* executeVARNConnectionOperation(CoreObject* /*handle*/, VARNConnectionCode code, Variable* /*value*/) {
    int value = static_cast<int>(code);
    // A code below zero or past GET_AUTO_COMMIT returns null without throwing. Any code in that
    // range reaches the unimplemented-method error.
    if (value < 0 || value > static_cast<int>(VARNConnectionCode::GET_AUTO_COMMIT)) return nullptr;
    throw CoreException(ERROR_UNIMPL);
}

void removeVARNObjectOperation(CoreObject*, Variable*) {}

}  // namespace pantu
