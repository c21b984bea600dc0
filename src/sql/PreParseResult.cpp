/*
 * Defines PreParseResult's defaulted constructor and virtual destructor out of line.
 */
#include "sql/PreParseResult.h"

namespace pantu {

PreParseResult::PreParseResult() = default;

PreParseResult::~PreParseResult() = default;

}  // namespace pantu
