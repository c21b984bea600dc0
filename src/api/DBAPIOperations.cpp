// DB-API operations: cursors and fetched rows.
#include "core/CoreException.h"
#include "api/Operations.h"

namespace pantu {

Variable* executeDBAPIOperation(DBAPICode code, CoreObject*, Variable*) {
    int value = static_cast<int>(code);
    if (value < 0 || value > static_cast<int>(DBAPICode::SET_NAMED_PARAMSTYLE)) return nullptr;
    throw CoreException(ERROR_UNIMPL);
}

Variable* fetchValueOperation(CoreObject*, Variable*) { throw CoreException(ERROR_UNIMPL); }

Variable* dataRowLengthOperation(CoreObject*) { throw CoreException(ERROR_UNIMPL); }

}  // namespace pantu
