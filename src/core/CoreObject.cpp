#include "pantucore.h"

namespace pantu {

CoreObject::~CoreObject() = default;

void CoreObject::increment_reference_count() { ++m_reference_count; }

void CoreObject::decrement_reference_count() {
    if (--m_reference_count <= 0) delete this;
}

}  // namespace pantu
