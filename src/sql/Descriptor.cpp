/*
 * Constructors and a field-by-field copy for the type description shared by parameters and
 * columns.
 */
#include "sql/Descriptor.h"

namespace pantu {

Descriptor::Descriptor() = default;

// A descriptor built with a type starts nullable (1); the default one starts at 0.
Descriptor::Descriptor(int64_t type) : type(type), nullable(1) {}

Descriptor::Descriptor(int64_t type, int64_t precision, int64_t scale)
    : type(type), precision(precision), scale(scale), nullable(1) {}

Descriptor::~Descriptor() = default;

// Copies all six fields; because it is virtual, a derived class can copy its own fields as well.
void Descriptor::cloneMe(const Descriptor& other) {
    type = other.type;
    precision = other.precision;
    scale = other.scale;
    nullable = other.nullable;
    name = other.name;
    slotPosition = other.slotPosition;
}

}  // namespace pantu
