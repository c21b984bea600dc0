/*
 * Holds one member's result type, its own clone of a class name and a new[] array of parameter
 * types that all start as VARIANT; the destructor frees both.
 */
#include "gateway/MetaData.h"

namespace pantu {

MetaData::MetaData(size_t count) : secondaryCount(count) {
    if (count > 0) {
        e_secondaryTypes = new MetaType[count];
        for (size_t i = 0; i < count; ++i) e_secondaryTypes[i] = MetaType::VARIANT;
    }
}

MetaData::~MetaData() {
    delete v_primaryClassname;
    delete[] e_secondaryTypes;
}

void MetaData::setPrimaryClassname(const Variable* classname) {
    delete v_primaryClassname;
    // The old clone is deleted first, so calling this again never leaks the earlier one.
    v_primaryClassname = classname ? classname->make_clone_COPY() : nullptr;
}

// Past the declared parameters the value is taken as it comes.
MetaType MetaData::secondaryType(size_t index) const {
    return index < secondaryCount ? e_secondaryTypes[index] : MetaType::VARIANT;
}

}  // namespace pantu
