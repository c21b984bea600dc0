// VARNReference — the holder through which the host passes an argument by
// reference to a native call and reads back what the server put into it.
#ifndef PANTU_NATIVE_VARNREFERENCE_H
#define PANTU_NATIVE_VARNREFERENCE_H

#include "pantucore.h"

namespace pantu {

class VARNReference : public CoreObject {
public:
    // Keeps a deep copy of `value` (null stores NONE) and the type the host
    // wants the value delivered as.
    VARNReference(const Variable* value, MetaType type);
    ~VARNReference() override;

    // A new Variable: the stored value converted to `meta_type` (or to the
    // stored type when `meta_type` is NONE); a borrowing clone when neither
    // names a conversion.
    Variable* getValue(MetaType meta_type) const;
    // Replaces the stored value with a deep copy of `value`; returns NONE.
    Variable* setValue(const Variable* value);
    Variable* getType() const;
    Variable* setType(MetaType type);

    // What a native call stores after the server answered: takes `value`
    // (null stores NONE) as it is, without another copy.
    void adoptValue(Variable* value);
    const Variable* value() const { return m_value; }

private:
    static Variable* copyOf(const Variable* value);

    Variable* m_value;
    MetaType m_type;
};

}  // namespace pantu

#endif
