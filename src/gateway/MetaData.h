// MetaData — the declared types of one host constructor, method or property:
// how the gateway reads the arguments and writes the result.
#ifndef PANTU_GATEWAY_METADATA_H
#define PANTU_GATEWAY_METADATA_H

#include <cstddef>
#include <memory>

#include "pantucore.h"

namespace pantu {

class MetaData {
public:
    // `secondaryCount` parameter types, each VARIANT until told otherwise.
    explicit MetaData(size_t secondaryCount);
    ~MetaData();
    MetaData(const MetaData&) = delete;
    MetaData& operator=(const MetaData&) = delete;

    // A copy of `classname` becomes the metadata's own (null clears it).
    void setPrimaryClassname(const Variable* classname);
    MetaType secondaryType(size_t index) const;

    MetaType e_primaryType = MetaType::NONE;
    Variable* v_primaryClassname = nullptr;
    MetaType* e_secondaryTypes = nullptr;
    size_t secondaryCount = 0;
};

}  // namespace pantu

#endif
