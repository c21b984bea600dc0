// pantucore_executeVARNList: the list operations.
#include <climits>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "api/Operations.h"
#include "list/VARNList.h"

namespace pantu {

namespace {

// One message for every malformed NEW argument, whichever part of the array is wrong.
const char* const kBadNewArguments = "Invalid argument format for VARNList";

// A missing array item and an explicit none count the same: that part was left out.
bool absentOrNone(const Variable* v) { return v == nullptr || v->is_none(); }

// NEW: null, or an ARRAY [buffer, locale, compactDouble].
VARNList* newList(const Variable* args) {
    // Null arguments give the same list as [none, none, none]: no buffer, the Unicode set and
    // compact doubles off.
    if (args == nullptr) return new VARNList(Unicode, false);
    if (args->get_type() != Variable::ARRAY || args->get_length() != 3) throw CoreException(kBadNewArguments);
    const Variable* buffer = args->get_array_item(0);
    const Variable* locale = args->get_array_item(1);
    const Variable* compact = args->get_array_item(2);

    // A VARNLIST in the buffer slot makes a copy of that list, so locale and compactDouble must
    // both be left out; the copy constructor takes nothing else.
    if (buffer != nullptr && buffer->get_type() == Variable::VARNLIST) {
        if (!absentOrNone(locale) || !absentOrNone(compact)) throw CoreException(kBadNewArguments);
        // The variable's type tag alone is not trusted: its core object must really be a VARNList.
        const auto* source = dynamic_cast<const VARNList*>(buffer->get_core_object());
        if (source == nullptr) throw CoreException(kBadNewArguments);
        return new VARNList(*source);
    }
    // Each part's type is checked before any is read, so get_bytes, get_int64 and the BOOL read
    // below never see a value of the wrong type.
    if (!absentOrNone(buffer) && buffer->get_type() != Variable::BYTES) throw CoreException(kBadNewArguments);
    if (!absentOrNone(locale) && locale->get_type() != Variable::INT64) throw CoreException(kBadNewArguments);
    if (!absentOrNone(compact) && compact->get_type() != Variable::BOOL) throw CoreException(kBadNewArguments);

    VARNLocale charset = Unicode;
    if (!absentOrNone(locale)) {
        // Only the character sets the library knows: anything else would fail
        // later, far from its cause.
        if (locale->get_int64() < Unicode || locale->get_int64() > CP1258) throw CoreException(kBadNewArguments);
        // The cast happens only after the range check, so every stored charset lies between
        // Unicode and CP1258.
        charset = static_cast<VARNLocale>(locale->get_int64());
    }
    // True only for a BOOL part with a non-zero value; an absent or none part gives false.
    bool compactDouble = !absentOrNone(compact) && compact->get_int64() != 0;
    // Without a buffer the list starts empty; with one it is built from the buffer's bytes and
    // their length, in the checked charset.
    if (absentOrNone(buffer)) return new VARNList(charset, compactDouble);
    return new VARNList(buffer->get_bytes(), static_cast<size_t>(buffer->get_length()), charset, compactDouble);
}

// A null handle fails in requireHandle, and an object of another class fails here, both before any
// list method runs.
VARNList* listOf(CoreObject* handle) {
    requireHandle(handle, "VARNList");
    auto* list = dynamic_cast<VARNList*>(handle);
    if (list == nullptr) throw CoreException(ERROR_BAD_ARG, "the handle is not a VARNList");
    return list;
}

// The position argument. An index outside the int range is refused rather
// than wrapped onto some other element.
int indexOf(const Variable* index) {
    // A BOOL is accepted as an index and read through get_int64 like an integer.
    if (index == nullptr || (index->get_type() != Variable::INT64 && index->get_type() != Variable::BOOL)) {
        throw CoreException(ERROR_BAD_ARG, "the list index must be an integer");
    }
    int64_t value = index->get_int64();
    // For example, 4294967296 is refused with ERROR_WRONG_INDEX and "4294967296" as the message,
    // where a plain narrowing cast could give 0.
    if (value < INT_MIN || value > INT_MAX) throw CoreException(ERROR_WRONG_INDEX, std::to_string(value));
    return static_cast<int>(value);
}

Variable* getElement(VARNList* list, const Variable* index, MetaType type) {
    Variable* value = list->get(indexOf(index), type);
    // A null result would reach the host as a failure with no error recorded.
    if (value == nullptr) {
        // The message carries the meta type's number, for example "a list element cannot be read
        // as meta type 3".
        throw CoreException(ERROR_BAD_ARG, "a list element cannot be read as meta type " +
                                               std::to_string(static_cast<int>(type)));
    }
    return value;
}

// The list's size() is used as the byte length of the returned buffer; a null buffer gives a zero
// length.
Variable* bufferOf(const VARNList* list) {
    unsigned char* bytes = list->getBuffer();
    return Variable::new_bytes_TRANSFER(bytes, bytes ? static_cast<size_t>(list->size()) : 0);
}

// Anything but a VARNLIST variable holding a VARNList throws, rather than comparing as unequal.
Variable* equalsOf(const VARNList* list, const Variable* args) {
    if (args == nullptr || args->get_type() != Variable::VARNLIST) {
        throw CoreException("Invalid argument: Argument should be an VARNList.");
    }
    const auto* other = dynamic_cast<const VARNList*>(args->get_core_object());
    if (other == nullptr) throw CoreException("Invalid argument: Argument should be an VARNList.");
    return Variable::new_bool(list->equals(other));
}

}  // namespace

// The handle is used by every code except NEW, which reads only args. GET, SET and REMOVE take the
// position from index, GET also takes return_type, and ADD, SET and EQUALS take args.
Variable* executeVARNListOperation(VARNListCode code, CoreObject* handle, MetaType return_type, Variable* index,
                                   Variable* args) {
    switch (code) {
        case VARNListCode::NEW:
            return Variable::new_varnlist_TRANSFER(newList(args));
        case VARNListCode::GET:
            return getElement(listOf(handle), index, return_type);
        case VARNListCode::ADD:
            listOf(handle)->add(args);
            return Variable::new_none();
        case VARNListCode::SET:
            listOf(handle)->set(indexOf(index), args);
            return Variable::new_none();
        case VARNListCode::REMOVE:
            // A false result from remove becomes an error, so a NONE result always means the item
            // was removed.
            if (!listOf(handle)->remove(indexOf(index))) throw CoreException("Could not remove item from this index.");
            return Variable::new_none();
        case VARNListCode::CLEAR:
            listOf(handle)->clear();
            return Variable::new_none();
        case VARNListCode::COUNT:
            return Variable::new_integer(static_cast<long long>(listOf(handle)->count()));
        case VARNListCode::SIZE:
            // This is the same count of bytes that GET_BUFFER uses as its buffer's length.
            return Variable::new_integer(static_cast<long long>(listOf(handle)->size()));
        case VARNListCode::EQUALS:
            return equalsOf(listOf(handle), args);
        case VARNListCode::TO_STRING:
            return Variable::new_string(listOf(handle)->toString());
        case VARNListCode::GET_BUFFER:
            return bufferOf(listOf(handle));
        case VARNListCode::COMPACT_DOUBLE:
            return Variable::new_bool(listOf(handle)->isCompactDoubleEnabled());
        case VARNListCode::LOCALE:
            return Variable::new_integer(listOf(handle)->getCharSet());
    }
    // An unknown code throws here, unlike the reference and DB-API dispatchers, which return null
    // with no error.
    throw CoreException("Unsupported VARNListCode: " + std::to_string(static_cast<int>(code)));
}

}  // namespace pantu
