/*
 * Keeps one owned Variable for a by-reference argument, together with the type it should be
 * delivered as. The constructor and setValue store deep copies, while adoptValue takes a Variable
 * without copying it. getValue hands out a new Variable on each call, so the stored value is freed
 * only by the destructor or by the next store.
 */
#include "native/VARNReference.h"

namespace pantu {

VARNReference::VARNReference(const Variable* value, MetaType type) : m_value(copyOf(value)), m_type(type) {}

VARNReference::~VARNReference() { delete m_value; }

Variable* VARNReference::copyOf(const Variable* value) {
    return value == nullptr ? Variable::new_none() : value->make_clone_COPY();
}

Variable* VARNReference::getValue(MetaType meta_type) const {
    // NONE falls back to the stored type: with INTEGER stored and NONE asked, the value is
    // converted to an integer. A type outside the listed cases reaches the borrowing clone.
    MetaType wanted = meta_type == MetaType::NONE ? m_type : meta_type;
    switch (wanted) {
        case MetaType::BOOL:
            return m_value->convert_to_bool_variable();
        case MetaType::BYTES:
            return m_value->convert_to_bytes_variable();
        case MetaType::INTEGER:
            return m_value->convert_to_integer_variable();
        case MetaType::DOUBLE:
            return m_value->convert_to_double_variable();
        case MetaType::DECIMAL:
            return m_value->convert_to_decimal_variable();
        case MetaType::STRING:
            return m_value->convert_to_string_variable();
        case MetaType::VARNLIST:
            return m_value->convert_to_varnlist_variable();
        default:
            // Valid while this reference keeps its value.
            return m_value->make_clone_BORROW();
    }
}

Variable* VARNReference::setValue(const Variable* value) {
    // Copy first: `value` may be (a clone borrowing) the stored value itself.
    Variable* copy = copyOf(value);
    delete m_value;
    m_value = copy;
    return Variable::new_none();
}

Variable* VARNReference::getType() const { return Variable::new_integer(static_cast<long long>(m_type)); }

Variable* VARNReference::setType(MetaType type) {
    m_type = type;
    return Variable::new_none();
}

// Unlike setValue, no copy is made: this object now deletes `value`, so the caller must not delete
// it too.
void VARNReference::adoptValue(Variable* value) {
    delete m_value;
    m_value = value == nullptr ? Variable::new_none() : value;
}

}  // namespace pantu
