// pantucore_executeVARNList: the list operations.
#include <string>

#include "core/CoreException.h"
#include "core/Operations.h"

namespace pantu {

Variable* executeVARNListOperation(VARNListCode code, CoreObject* /*handle*/, MetaType /*return_type*/,
                                   Variable* /*index*/, Variable* /*args*/) {
    int value = static_cast<int>(code);
    // A code outside NEW..LOCALE throws a plain-text error with the general code that names the
    // number, for example "Unsupported VARNListCode: 99". Codes in range throw the
    // unimplemented-method error.
    if (value < static_cast<int>(VARNListCode::NEW) || value > static_cast<int>(VARNListCode::LOCALE)) {
        throw CoreException("Unsupported VARNListCode: " + std::to_string(value));
    }
    throw CoreException(ERROR_UNIMPL);
}

}  // namespace pantu
