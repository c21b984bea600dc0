#include "dbapi/Column.h"

namespace pantu {

Column::~Column() = default;

}  // namespace pantu
