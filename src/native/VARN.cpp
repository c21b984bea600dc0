/*
 * Sends one native request to the server and turns its reply into host values. execute writes the
 * request into the output stream's buffer: a header, a primary name (a host object as its server
 * reference), a secondary name, a count of arguments, the arguments and any post values. It then
 * sends the request and reads the reply under the connection lock. Next it reads the return value
 * and, for non-global codes only, one value for each by-reference argument in order. On a
 * CoreException the output buffer is reset before the exception goes on.
 */
#include "native/VARN.h"

#include <mutex>
#include <string>

#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "native/VARNReference.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/OutStream.h"

namespace pantu {

namespace {

const char* const kObjectAsSubscript = "Object as global subscript not supported";

// Null for a null variable, for any other type, or when the core object is not a VARNReference.
VARNReference* referenceOf(const Variable* v) {
    if (v == nullptr || v->get_type() != Variable::VARNREFERENCE) return nullptr;
    return dynamic_cast<VARNReference*>(v->get_core_object());
}

// Server references travel as text; a reference that is not a number cannot
// be mapped, and saying so beats mapping it to reference 0.
uint64_t referenceNumber(const std::wstring& text) {
    // 20 digits is the most a uint64_t can have. Any non-digit is refused.
    if (text.empty() || text.size() > 20) throw CoreException(ERROR_GENERAL, L"invalid object reference \"" + text + L"\"");
    uint64_t n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') throw CoreException(ERROR_GENERAL, L"invalid object reference \"" + text + L"\"");
        uint64_t next = n * 10 + static_cast<uint64_t>(c - L'0');
        // A wrap is caught by dividing back: "18446744073709551616" wraps to 0, and 0 / 10 differs
        // from the previous value.
        if (next / 10 != n) throw CoreException(ERROR_GENERAL, L"invalid object reference \"" + text + L"\"");
        n = next;
    }
    return n;
}

}  // namespace

VARN::VARN(Connection* connection)
    : m_pConnection(connection),
      m_pInStream(new InStream(connection)),
      m_pOutStream(new OutStream(connection)) {}

VARN::~VARN() = default;

// Only the listed codes are non-global. They allow by-reference arguments and host objects, and
// they read values back into references. Every other code, GET_NODE included, is global.
bool VARN::is_code_global(int code) {
    switch (code) {
        case VALUE_FUNCTION:
        case VALUE_CLASSMETHOD:
        case VOID_CLASSMETHOD:
        case VOID_ROUTINE:
        case VOID_PROCEDURE:
        case VALUE_METHOD:
        case VOID_METHOD:
        case GET_PROPERTY:
        case SET_PROPERTY:
            return false;
        default:
            return true;
    }
}

Variable* VARN::execute(NativeCode sysio_code, MetaType return_type, Variable* primary_name,
                        Variable* secondary_name, Variable* args, Variable* post_values) {
    try {
        // Called with false before each request is written.
        m_pConnection->release_closed_OREFs(false);
        const bool global = is_code_global(sysio_code);
        writeRequest(sysio_code, global, primary_name, secondary_name, args, post_values);
        int status = exchange(sysio_code);
        // A GET_NODE answer with no value gives NONE without reading the reply body.
        if (status == s_NODE_HAS_NO_VALUE && sysio_code == GET_NODE) return Variable::new_none();
        std::unique_ptr<Variable> result(readReturnValue(return_type, global));
        // By-reference values follow the return value in the reply, so they can be read only after
        // it.
        if (!global) updateByReference(args);
        return result.release();
    } catch (const CoreException&) {
        // The next call must not start behind a half-written request.
        m_pOutStream->wire->reset();
        throw;
    }
}

void VARN::writeRequest(NativeCode sysio_code, bool global, Variable* primary_name, Variable* secondary_name,
                        Variable* args, Variable* post_values) {
    BufferWriter* out = m_pOutStream->wire;
    // Sections are written in a fixed order. Post values carry no count, while arguments do.
    out->writeHeaderSysio(sysio_code);
    if (primary_name != nullptr) {
        if (primary_name->get_type() == Variable::EXT_OBJECT) {
            out->setAsOref(static_cast<unsigned long long>(
                m_pConnection->registry_VARNObject_get_oref_from_object(primary_name->get_pointer())));
        } else {
            out->set(primary_name);
        }
    }
    if (secondary_name != nullptr) out->set(secondary_name);
    if (args != nullptr) {
        if (args->get_type() == Variable::ARRAY) {
            const size_t n = static_cast<size_t>(args->get_length());
            // The count comes first. A single non-array argument is sent with a count of 1.
            out->set(static_cast<long>(n));
            for (size_t i = 0; i < n; ++i) marshal_one_parameter(args->get_array_item(i), global);
        } else {
            out->set(1L);
            marshal_one_parameter(args, global);
        }
    }
    if (post_values != nullptr) {
        if (post_values->get_type() == Variable::ARRAY) {
            const size_t n = static_cast<size_t>(post_values->get_length());
            for (size_t i = 0; i < n; ++i) marshal_one_parameter(post_values->get_array_item(i), global);
        } else {
            marshal_one_parameter(post_values, global);
        }
    }
}

void VARN::marshal_one_parameter(Variable* arg, bool global) {
    BufferWriter* out = m_pOutStream->wire;
    if (arg == nullptr) {
        out->setNull();
        return;
    }
    if (!global) {
        if (VARNReference* reference = referenceOf(arg)) {
            const Variable* value = reference->value();
            if (!value->is_datatype() && value->get_type() != Variable::VARNLIST) {
                // A by-reference host object has no server form to mark.
                throw CoreException(ERROR_BAD_ARG, "a by-reference argument must hold a data value");
            }
            // The offset is saved before the value is written, so that the value's own type mark
            // can be changed to pass-by-reference afterwards.
            out->save_current_offset();
            out->set(value);
            out->set_saved_offset_type_as_pass_by_reference();
            return;
        }
    }
    if (arg->is_datatype() || arg->get_type() == Variable::VARNLIST) {
        out->set(arg);
        return;
    }
    if (global) throw CoreException(kObjectAsSubscript);  // ERROR_GENERAL, the text as it stands
    if (arg->get_type() != Variable::EXT_OBJECT) {
        // Only host objects have server proxies; a library handle, an array
        // inside the arguments or a type description has none.
        throw CoreException(ERROR_BAD_ARG, "argument of type " + std::to_string(arg->get_type()) +
                                               " cannot be passed to the server");
    }
    // Any other host object is sent as the server reference its proxy registry gives.
    uint64_t oref = m_pConnection->registry_NetRemoteObject_VARNObject_get_oref_from_object(arg, nullptr);
    out->setAsOref(static_cast<unsigned long long>(oref));
}

int VARN::exchange(NativeCode sysio_code) {
    // GET_NODE is the only code for which the non-zero status s_NODE_HAS_NO_VALUE is allowed.
    const int allowed = sysio_code == GET_NODE ? s_NODE_HAS_NO_VALUE : 0;
    // The lock covers numbering, sending and reading, so a reply is read with the same sequence
    // number its request was sent with.
    std::lock_guard<std::recursive_mutex> hold(m_pConnection->getLock());
    int seq = m_pConnection->getNewSequenceNumber();
    m_pOutStream->send(seq);
    return m_pInStream->readMessageSysio(seq, allowed);
}

Variable* VARN::readReturnValue(MetaType return_type, bool global) {
    // TUPLE reads a non-null string, then a non-null variant, into a 2-element array. A missing
    // value becomes NONE.
    if (return_type != MetaType::TUPLE) return unmarshal_returnvalue(return_type, global);
    std::unique_ptr<Variable> first(unmarshal_returnvalue(MetaType::NON_NULL_STRING, global));
    std::unique_ptr<Variable> second(unmarshal_returnvalue(MetaType::NON_NULL_VARIANT, global));
    Variable* pair = Variable::new_array(2);
    // set_array_item returns the item it replaced, which is deleted.
    delete pair->set_array_item(0, first ? first.release() : Variable::new_none());
    delete pair->set_array_item(1, second ? second.release() : Variable::new_none());
    return pair;
}

Variable* VARN::unmarshal_returnvalue(MetaType return_type, bool /*global*/) {
    if (return_type == MetaType::NONE) return Variable::new_none();
    BufferReader* in = m_pInStream->wire;
    // A reply with no more data gives null.
    if (in->isEnd()) return nullptr;
    if (return_type == MetaType::NULLABLE_VARIANT || return_type == MetaType::NON_NULL_VARIANT) {
        std::unique_ptr<Variable> value(in->getVariable(return_type));
        // Plain values are returned as read. Server references are mapped to their host objects.
        if (value == nullptr || !value->is_oref()) return value.release();
        std::unique_ptr<Variable> text(value->convert_to_wstring_variable());
        uint64_t oref = referenceNumber(text ? text->get_wstring() : std::wstring());
        try {
            return Variable::new_extension_object(m_pConnection->registry_map_oref_to_object(oref));
        } catch (const CoreException&) {
            // No proxy holds the object: the server must still learn that
            // this reference is not kept.
            m_pConnection->close_unused_OREF(oref);
            throw;
        }
    }
    // Filled by getVariable when the reply value is a server object.
    WOREF oref;
    std::unique_ptr<Variable> value(in->getVariable(return_type, oref));
    // An object the caller did not ask for as an object is released at once,
    // or the server would keep it for the life of the session.
    if (!oref.val.empty()) m_pConnection->close_unused_OREF(referenceNumber(oref.val));
    return value.release();
}

void VARN::updateByReference(Variable* args) {
    if (args == nullptr) return;
    const bool many = args->get_type() == Variable::ARRAY;
    // Arguments are walked as writeRequest sent them: each element of an array, or the single
    // argument.
    const size_t n = many ? static_cast<size_t>(args->get_length()) : 1;
    for (size_t i = 0; i < n; ++i) {
        VARNReference* reference = referenceOf(many ? args->get_array_item(i) : args);
        if (reference == nullptr) continue;
        // Only references get a reply value. Skipping other arguments keeps the reads aligned with
        // what the server sent.
        Variable* value = unmarshal_returnvalue(MetaType::NULLABLE_VARIANT, false);
        // The reply buffer is reused by the next call: a value borrowing it
        // would change under the host.
        if (value != nullptr && CoreOption::get_BORROW_BUFFER_ELEMENTS()) value->persist();
        reference->adoptValue(value);
    }
}

}  // namespace pantu
