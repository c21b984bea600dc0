// Variable conversions between kinds and writing into a caller's wide buffer.
#include "core/CoreException.h"
#include "pantucore.h"

namespace pantu {

// Every entry in this file throws CoreException with ERROR_UNIMPL for any Variable, without
// reading it. A caller gets an exception, never a converted value, whatever the kind.
Variable* Variable::convert_to_bool_variable() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_integer_variable() const { throw CoreException(ERROR_UNIMPL); }
int64_t Variable::convert_to_int64() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_double_variable() const { throw CoreException(ERROR_UNIMPL); }
double Variable::convert_to_double() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_decimal_variable() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_bytes_variable() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_string_variable() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_wstring_variable() const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::convert_to_varnlist_variable() const { throw CoreException(ERROR_UNIMPL); }
// The caller's buffer and size are never read or written before the throw, so the buffer keeps
// whatever it held.
int Variable::output_to_wstring(wchar_t*, size_t) const { throw CoreException(ERROR_UNIMPL); }
Variable* Variable::output_to_wstring_as_variable(wchar_t*, size_t) const { throw CoreException(ERROR_UNIMPL); }

}  // namespace pantu
