// The Variable record: factories with their ownership modes, destruction,
// arrays, clones, persistence, equality and the display text.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "core/RowBlock.h"
#include "pantucore.h"

namespace pantu {

namespace {

// Allocates `length` units of T. Lengths too large for the unit width throw
// std::bad_array_new_length instead of wrapping around.
template <typename T>
T* allocateUnits(uint64_t length) {
    // The test is made in element counts, so length * sizeof(T) can never pass SIZE_MAX. With an
    // 8-byte T, any length above SIZE_MAX / 8 throws here, before the cast to size_t could cut a
    // 64-bit length short on a 32-bit build.
    if (length > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    // The trailing () value-initialises every unit, so a new array of item pointers starts all
    // null and a new text buffer starts all zero.
    return new T[static_cast<size_t>(length)]();
}

// The buffer is allocated even for a null source or a zero length; only the memcpy is skipped. The
// copy is therefore always a fresh owning buffer, never the source pointer.
template <typename T>
T* copyUnits(const T* source, uint64_t length) {
    T* copy = allocateUnits<T>(length);
    if (source != nullptr && length > 0) std::memcpy(copy, source, static_cast<size_t>(length) * sizeof(T));
    return copy;
}

// Unit width in bytes of the buffer kinds; 0 for kinds without a buffer.
size_t unitWidth(Variable::Type type) {
    // This width is also the key that copyBuffer and freeBuffer switch on, so a buffer must be
    // freed under the same kind it was allocated for. The digit kinds and the date and time kinds
    // are byte text here.
    switch (type) {
        case Variable::INTEGER_CCHARS:
        case Variable::DECIMAL_CCHARS:
        case Variable::BYTES:
        case Variable::CCHARS:
        case Variable::CCHARS_OREF:
        case Variable::DATE:
        case Variable::TIME:
        case Variable::DATETIME:
        case Variable::RAWBYTES:
            return 1;
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
            return sizeof(wchar_t);
        case Variable::UCHARS:
        case Variable::UCHARS_OREF:
            return sizeof(char16_t);
        default:
            return 0;
    }
}

// These kinds hold a reference-counted CoreObject. The destructor releases it by decrementing the
// count instead of freeing it as a buffer.
bool isObjectKind(Variable::Type type) {
    return type == Variable::CORE_OBJECT || type == Variable::VARNLIST || type == Variable::VARNREFERENCE;
}

// Copies `length` units of the kind's width into a new owning buffer.
void* copyBuffer(const void* source, uint64_t length, size_t width) {
    // The switch is on width, not kind. Width 1 falls to the default and is copied as unsigned
    // char, which matches how freeBuffer deletes it.
    switch (width) {
        case sizeof(wchar_t):
            return copyUnits(static_cast<const wchar_t*>(source), length);
        case sizeof(char16_t):
            return copyUnits(static_cast<const char16_t*>(source), length);
        default:
            return copyUnits(static_cast<const unsigned char*>(source), length);
    }
}

// This must mirror copyBuffer, so that delete[] runs with the same element type that new[] used
// for this width.
void freeBuffer(void* buffer, size_t width) {
    switch (width) {
        case sizeof(wchar_t):
            delete[] static_cast<wchar_t*>(buffer);
            break;
        case sizeof(char16_t):
            delete[] static_cast<char16_t*>(buffer);
            break;
        default:
            delete[] static_cast<unsigned char*>(buffer);
            break;
    }
}

// A buffer Variable by mode: BORROW points, TRANSFER adopts, COPY copies.
Variable* newBuffer(Variable::Type type, const void* data, uint64_t length, Variable::Mode mode) {
    // With BORROW the Variable never frees the data, so the caller must keep it alive. With
    // TRANSFER the pointer is adopted as is and later freed by freeBuffer with delete[] of the
    // kind's unit type. With COPY, a failed allocation deletes the half-made Variable before
    // rethrowing. m_bOwnsBuffer is still false at that point, so that delete frees only the
    // record.
    Variable* v = new Variable(type);
    v->m_iLength = length;
    if (mode == Variable::COPY_DATA) {
        try {
            v->m_pData = copyBuffer(data, length, unitWidth(type));
        } catch (...) {
            delete v;
            throw;
        }
        v->m_bOwnsBuffer = true;
    } else {
        v->m_pData = const_cast<void*>(data);
        v->m_bOwnsBuffer = (mode == Variable::TRANSFER_OWNERSHIP);
    }
    return v;
}

// COPY takes a new reference, while TRANSFER adopts the caller's reference without incrementing
// the count. Both set ownership, so the destructor releases exactly one reference. A null object
// with COPY takes nothing, and the destructor skips it.
Variable* newObject(Variable::Type type, CoreObject* object, Variable::Mode mode) {
    Variable* v = new Variable(type);
    v->m_pData = object;
    if (mode == Variable::BORROW_DATA) {
        v->m_bOwnsBuffer = false;  // a borrowed handle holds no reference
    } else {
        v->m_bOwnsBuffer = true;
        if (mode == Variable::COPY_DATA && object != nullptr) object->increment_reference_count();
    }
    return v;
}

// Scalars keep their value in m_iData and stay non-owning, since they have nothing to free.
Variable* newScalar(Variable::Type type, int64_t value) {
    Variable* v = new Variable(type);
    v->m_iData = value;
    return v;
}

// Null text counts as empty, so a factory given null makes a zero-length Variable. Under COPY that
// Variable still gets an allocated, empty buffer.
size_t lengthOf(const char* text) { return text ? std::strlen(text) : 0; }
size_t lengthOf(const wchar_t* text) { return text ? std::wcslen(text) : 0; }
// Counts char16_t units up to the first zero unit; null gives 0.
size_t lengthOf(const char16_t* text) {
    size_t n = 0;
    if (text) {
        while (text[n] != 0) ++n;
    }
    return n;
}

// Code unit `i` of a text Variable, whatever its width.
uint32_t unitAt(const Variable* v, uint64_t i) {
    // Each unit is widened to uint32_t, so units of different widths compare by code value: 'A'
    // reads 65 whether it is stored as a byte, a wchar_t or a char16_t. The index is not checked
    // here; each caller keeps i below m_iLength.
    switch (unitWidth(v->m_iType)) {
        case sizeof(wchar_t):
            return static_cast<uint32_t>(v->m_wData[i]);
        case sizeof(char16_t):
            return v->m_uData[i];
        default:
            return v->m_bData[i];
    }
}

// Compares unit by unit across widths, so CCHARS "ab" equals UCHARS u"ab". The lengths are tested
// first, so the loop never reads past either buffer. Two zero-length texts are equal without their
// buffers being read.
bool sameUnits(const Variable* a, const Variable* b) {
    if (a->m_iLength != b->m_iLength) return false;
    for (uint64_t i = 0; i < a->m_iLength; ++i) {
        if (unitAt(a, i) != unitAt(b, i)) return false;
    }
    return true;
}

// These groups let equals() compare text regardless of width, while a plain text and an oref text
// still never match each other.
bool isPlainText(Variable::Type t) { return t == Variable::CCHARS || t == Variable::WCHARS || t == Variable::UCHARS; }
bool isOrefText(Variable::Type t) {
    return t == Variable::CCHARS_OREF || t == Variable::WCHARS_OREF || t == Variable::UCHARS_OREF;
}

// The caller has already matched the lengths. A zero length is equal whatever the pointers are.
// Otherwise a single null buffer makes the pair unequal, and two null buffers make it equal.
bool sameBytes(const Variable* a, const Variable* b) {
    if (a->m_iLength == 0) return true;
    if (a->m_bData == nullptr || b->m_bData == nullptr) return a->m_bData == b->m_bData;
    return std::memcmp(a->m_bData, b->m_bData, static_cast<size_t>(a->m_iLength)) == 0;
}

// Each code unit becomes one wchar_t without decoding: a two-byte UTF-8 character shows as two
// units, and a UTF-16 surrogate pair stays two units. A null buffer gives empty text even when the
// length is nonzero.
std::wstring unitsText(const Variable* v) {
    std::wstring text;
    if (v->m_pData == nullptr) return text;
    text.reserve(static_cast<size_t>(v->m_iLength));
    for (uint64_t i = 0; i < v->m_iLength; ++i) text.push_back(static_cast<wchar_t>(unitAt(v, i)));
    return text;
}

std::wstring pointerText(const wchar_t* label, const void* pointer) {
    wchar_t hex[32];
    // PRIxPTR prints uintptr_t as lowercase hex without a prefix, and 32 units hold the 16 digits
    // of a 64-bit pointer. A pointer 0x7f00 labelled core_object shows as core_object(0x7f00).
    std::swprintf(hex, 32, L"%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return std::wstring(label) + L"(0x" + hex + L")";
}

// %f always prints six decimals, which are then trimmed: 2.5 gives "2.500000" and then "2.5", and
// 3.0 gives "3.000000" and then "3". inf and nan have no '.', so they are not trimmed. 512 bytes
// hold the 309 integer digits of the largest double.
std::wstring doubleText(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    std::string s(text);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    // Widening byte by byte is enough here because the text is only ASCII digits, sign, point or
    // letters.
    return std::wstring(s.begin(), s.end());
}

std::wstring numberText(int64_t value) {
    std::string s = std::to_string(value);
    return std::wstring(s.begin(), s.end());
}

}  // namespace

// A bare record owns nothing, so destroying it before a factory fills it frees nothing.
Variable::Variable(Type type) : m_iType(type), m_iLength(0), m_bOwnsBuffer(false), m_iScale(0), m_iData(0) {}

// Only owned contents are released, so a borrowed Variable's destructor touches nothing but the
// record. Buffer kinds are recognised by their width first, then object kinds, arrays and meta
// types.
Variable::~Variable() {
    if (!m_bOwnsBuffer) return;
    if (size_t width = unitWidth(m_iType)) {
        freeBuffer(m_pData, width);
    } else if (isObjectKind(m_iType)) {
        if (m_pData) get_core_object()->decrement_reference_count();
    } else if (m_iType == ARRAY) {
        // RowBlock rows and row lists keep their items on an arena page. The plain loop below
        // would delete those page-held Variables one by one, so these arrays are handed to
        // RowBlock instead.
        if (RowBlock::holds(this)) {
            RowBlock::destroy(this);
        } else if (RowBlock::holdsRows(this)) {
            RowBlock::destroyRows(this);
        } else if (m_vaData) {
            // A plain array owns every item it holds. Deleting a null slot does nothing, so empty
            // entries are fine.
            for (uint64_t i = 0; i < m_iLength; ++i) delete m_vaData[i];
            delete[] m_vaData;
        }
    } else if (m_iType == METATYPE) {
        // A meta type owns its class-name Variable, which may be null.
        delete m_vData;
    }
}

// ---- scalar factories -----------------------------------------------------

Variable* Variable::new_none() { return new Variable(NONE); }
// BOOL is stored as exactly 0 or 1, so equals() can compare m_iData directly.
Variable* Variable::new_bool(bool value) { return newScalar(BOOL, value ? 1 : 0); }
Variable* Variable::new_integer(int value) { return newScalar(INT64, value); }
Variable* Variable::new_integer(long value) { return newScalar(INT64, value); }
Variable* Variable::new_integer(long long value) { return newScalar(INT64, value); }
// The cast to int64_t wraps large values; for example SIZE_MAX on a 64-bit build becomes -1.
Variable* Variable::new_integer(size_t value) { return newScalar(INT64, static_cast<int64_t>(value)); }
Variable* Variable::new_integer(MetaType value) { return newScalar(INT64, static_cast<int64_t>(value)); }
Variable* Variable::new_integer(VARNLocale value) { return newScalar(INT64, value); }
Variable* Variable::new_integer(CollectionType value) { return newScalar(INT64, static_cast<int64_t>(value)); }

// The digits are copied as INTEGER_CCHARS bytes and are not parsed. Null gives empty digits.
Variable* Variable::new_integer(const char* digits) {
    return newBuffer(INTEGER_CCHARS, digits, lengthOf(digits), COPY_DATA);
}

// Both narrower mantissas widen to long long, so one body serves all three overloads.
Variable* Variable::new_decimal(int mantissa, int scale) { return new_decimal(static_cast<long long>(mantissa), scale); }
Variable* Variable::new_decimal(long mantissa, int scale) { return new_decimal(static_cast<long long>(mantissa), scale); }
// The mantissa goes to m_iData and the scale to m_iScale. For example, (125, -2) displays as
// decimal(125E-2).
Variable* Variable::new_decimal(long long mantissa, int scale) {
    Variable* v = newScalar(DECIMAL, mantissa);
    v->m_iScale = scale;
    return v;
}

Variable* Variable::new_decimal(const char* digits, int scale) {
    Variable* v = newBuffer(DECIMAL_CCHARS, digits, lengthOf(digits), COPY_DATA);
    v->m_iScale = scale;
    return v;
}

// equals() compares this value with ==, so NaN never equals itself and 0.0 equals -0.0.
Variable* Variable::new_double(double value) {
    Variable* v = new Variable(DOUBLE);
    v->m_dData = value;
    return v;
}

// ---- bytes ------------------------------------------------------------------

Variable* Variable::new_bytes(const unsigned char* data, size_t length, Mode mode) {
    // The length is counted in bytes.
    return newBuffer(BYTES, data, length, mode);
}
Variable* Variable::new_bytes_COPY(const unsigned char* data, size_t length) { return new_bytes(data, length, COPY_DATA); }
Variable* Variable::new_bytes_BORROW(const unsigned char* data, size_t length) {
    return new_bytes(data, length, BORROW_DATA);
}
Variable* Variable::new_bytes_TRANSFER(const unsigned char* data, size_t length) {
    return new_bytes(data, length, TRANSFER_OWNERSHIP);
}

Variable* Variable::new_rawbytes_BORROW(const unsigned char* data, size_t length, VARNLocale locale) {
    Variable* v = newBuffer(RAWBYTES, data, length, BORROW_DATA);
    // The locale shares the field that make_clone_COPY carries over together with the buffer.
    v->m_locale = locale;
    return v;
}
Variable* Variable::new_rawbytes_TRANSFER(const unsigned char* data, size_t length, VARNLocale locale) {
    Variable* v = newBuffer(RAWBYTES, data, length, TRANSFER_OWNERSHIP);
    v->m_locale = locale;
    return v;
}

// ---- narrow text --------------------------------------------------------------

Variable* Variable::new_string(bool isOref, const char* text, size_t length, Mode mode) {
    // The length counts units without a terminator. Every reader here goes by m_iLength, so the
    // buffer need not end in zero.
    return newBuffer(isOref ? CCHARS_OREF : CCHARS, text, length, mode);
}
Variable* Variable::new_string(const char* text) { return new_string(false, text, lengthOf(text), COPY_DATA); }
Variable* Variable::new_string(const char* text, size_t length) { return new_string(false, text, length, COPY_DATA); }
// The text is copied, so the Variable outlives the std::string.
Variable* Variable::new_string(const std::string& text) { return new_string(false, text.data(), text.size(), COPY_DATA); }
// The caller must keep the text alive and unchanged as long as the Variable exists, or call
// persist() to take a copy.
Variable* Variable::new_string_BORROW(const char* text, size_t length) {
    return new_string(false, text, length, BORROW_DATA);
}
// The Variable adopts the text and frees it with delete[] when it is destroyed.
Variable* Variable::new_string_TRANSFER(const char* text, size_t length) {
    return new_string(false, text, length, TRANSFER_OWNERSHIP);
}
Variable* Variable::new_string_TRANSFER(bool isOref, const char* text, size_t length) {
    return new_string(isOref, text, length, TRANSFER_OWNERSHIP);
}

// ---- wide text ------------------------------------------------------------------

Variable* Variable::new_string(bool isOref, const wchar_t* text, size_t length, Mode mode) {
    // The length is counted in wchar_t units.
    return newBuffer(isOref ? WCHARS_OREF : WCHARS, text, length, mode);
}
Variable* Variable::new_string(const wchar_t* text) { return new_string(false, text, lengthOf(text), COPY_DATA); }
Variable* Variable::new_string(const wchar_t* text, size_t length) { return new_string(false, text, length, COPY_DATA); }
Variable* Variable::new_string(const std::wstring& text) { return new_string(false, text.data(), text.size(), COPY_DATA); }
Variable* Variable::new_string_BORROW(const wchar_t* text, size_t length) {
    return new_string(false, text, length, BORROW_DATA);
}
Variable* Variable::new_string_TRANSFER(const wchar_t* text, size_t length) {
    return new_string(false, text, length, TRANSFER_OWNERSHIP);
}
Variable* Variable::new_string_TRANSFER(bool isOref, const wchar_t* text, size_t length) {
    return new_string(isOref, text, length, TRANSFER_OWNERSHIP);
}

// ---- UTF-16 text ------------------------------------------------------------------

Variable* Variable::new_string(bool isOref, const char16_t* text, size_t length, Mode mode) {
    // The length is counted in char16_t units.
    return newBuffer(isOref ? UCHARS_OREF : UCHARS, text, length, mode);
}
Variable* Variable::new_string(const char16_t* text) { return new_string(false, text, lengthOf(text), COPY_DATA); }
Variable* Variable::new_string(const char16_t* text, size_t length) {
    return new_string(false, text, length, COPY_DATA);
}
Variable* Variable::new_string(const std::u16string& text) {
    return new_string(false, text.data(), text.size(), COPY_DATA);
}
Variable* Variable::new_string_BORROW(const char16_t* text, size_t length) {
    return new_string(false, text, length, BORROW_DATA);
}
Variable* Variable::new_string_TRANSFER(const char16_t* text, size_t length) {
    return new_string(false, text, length, TRANSFER_OWNERSHIP);
}
Variable* Variable::new_string_TRANSFER(bool isOref, const char16_t* text, size_t length) {
    return new_string(isOref, text, length, TRANSFER_OWNERSHIP);
}

// ---- arrays ------------------------------------------------------------------------

Variable* Variable::new_array(size_t n) {
    // The item array is allocated first, so a length that is too large throws before any Variable
    // exists. All items start null; n = 0 still gives a valid empty array.
    Variable** items = allocateUnits<Variable*>(n);
    Variable* v = new Variable(ARRAY);
    v->m_iLength = n;
    v->m_vaData = items;
    v->m_bOwnsBuffer = true;
    return v;
}

// Exactly n Variable* arguments must follow, starting with first, and the array owns all of them.
// With n = 0, first is ignored.
Variable* Variable::new_array(size_t n, Variable* first, ...) {
    Variable* v = new_array(n);
    if (n == 0) return v;
    v->m_vaData[0] = first;
    va_list rest;
    va_start(rest, first);
    for (size_t i = 1; i < n; ++i) v->m_vaData[i] = va_arg(rest, Variable*);
    va_end(rest);
    return v;
}

// The pointer stays the array's. Null means a non-array, an index out of range or an empty slot,
// and the caller cannot tell which.
Variable* Variable::get_array_item(size_t index) const {
    if (m_iType != ARRAY || index >= m_iLength || m_vaData == nullptr) return nullptr;
    return m_vaData[index];
}

// The returned previous item becomes the caller's, and the array owns new_value. When null is
// returned because the target is not an array or the index is out of range, new_value was not
// stored and remains the caller's. Rows go through RowBlock so that a page-held previous value
// comes back as a Variable the caller can delete.
Variable* Variable::set_array_item(size_t index, Variable* new_value) {
    if (m_iType != ARRAY || index >= m_iLength || m_vaData == nullptr) return nullptr;
    if (RowBlock::holds(this)) return RowBlock::exchange(this, index, new_value);
    if (RowBlock::holdsRows(this)) return RowBlock::exchangeRow(this, index, new_value);
    Variable* previous = m_vaData[index];
    m_vaData[index] = new_value;
    return previous;
}

// ---- objects -------------------------------------------------------------------------

Variable* Variable::new_core_object(CoreObject* object) { return newObject(CORE_OBJECT, object, COPY_DATA); }
Variable* Variable::new_core_object(CoreObject* object, Mode mode) { return newObject(CORE_OBJECT, object, mode); }
Variable* Variable::new_core_object_TRANSFER(CoreObject* object) {
    return newObject(CORE_OBJECT, object, TRANSFER_OWNERSHIP);
}
Variable* Variable::new_varnlist(CoreObject* list) { return newObject(VARNLIST, list, COPY_DATA); }
Variable* Variable::new_varnlist(CoreObject* list, Mode mode) { return newObject(VARNLIST, list, mode); }
Variable* Variable::new_varnlist_TRANSFER(CoreObject* list) { return newObject(VARNLIST, list, TRANSFER_OWNERSHIP); }
Variable* Variable::new_varnreference(CoreObject* reference) { return newObject(VARNREFERENCE, reference, COPY_DATA); }
Variable* Variable::new_varnreference(CoreObject* reference, Mode mode) {
    return newObject(VARNREFERENCE, reference, mode);
}
Variable* Variable::new_varnreference_TRANSFER(CoreObject* reference) {
    return newObject(VARNREFERENCE, reference, TRANSFER_OWNERSHIP);
}

Variable* Variable::new_extension_object(void* object) {
    Variable* v = new Variable(EXT_OBJECT);
    v->m_pData = object;
    return v;
}

// ---- dates and times ---------------------------------------------------------------------

Variable* Variable::new_datetime_common(const char* text, size_t length, Type type, Mode mode) {
    return newBuffer(type, text, length, mode);
}
Variable* Variable::new_date(const char* text, Mode mode) { return new_datetime_common(text, lengthOf(text), DATE, mode); }
Variable* Variable::new_date_COPY(const char* text) { return new_date(text, COPY_DATA); }
Variable* Variable::new_date_BORROW(const char* text) { return new_date(text, BORROW_DATA); }
Variable* Variable::new_date_TRANSFER(const char* text) { return new_date(text, TRANSFER_OWNERSHIP); }
Variable* Variable::new_time(const char* text, Mode mode) { return new_datetime_common(text, lengthOf(text), TIME, mode); }
Variable* Variable::new_time_COPY(const char* text) { return new_time(text, COPY_DATA); }
Variable* Variable::new_time_BORROW(const char* text) { return new_time(text, BORROW_DATA); }
Variable* Variable::new_time_TRANSFER(const char* text) { return new_time(text, TRANSFER_OWNERSHIP); }
Variable* Variable::new_datetime(const char* text, Mode mode) {
    return new_datetime_common(text, lengthOf(text), DATETIME, mode);
}
Variable* Variable::new_datetime_COPY(const char* text) { return new_datetime(text, COPY_DATA); }
Variable* Variable::new_datetime_BORROW(const char* text) { return new_datetime(text, BORROW_DATA); }
Variable* Variable::new_datetime_TRANSFER(const char* text) { return new_datetime(text, TRANSFER_OWNERSHIP); }

// ---- meta types ------------------------------------------------------------------------------

Variable* Variable::new_metatype(MetaType type) { return new_metatype(type, nullptr); }

Variable* Variable::new_metatype(MetaType type, Variable* classname) {
    Variable* v = new Variable(METATYPE);
    v->m_MetaType = type;
    v->m_vData = classname;
    v->m_bOwnsBuffer = true;
    return v;
}

// ---- clones and persistence --------------------------------------------------------------------

Variable* Variable::make_clone_COPY() const {
    // A deep copy: each non-null item is cloned recursively and null slots stay null. A RowBlock
    // row clones into an ordinary array.
    if (m_iType == ARRAY) {
        Variable* clone = new_array(static_cast<size_t>(m_iLength));
        for (uint64_t i = 0; i < m_iLength && m_vaData; ++i) {
            if (m_vaData[i]) clone->m_vaData[i] = m_vaData[i]->make_clone_COPY();
        }
        return clone;
    }
    // The class name is cloned as well, so the clone owns its own copy.
    if (m_iType == METATYPE) return new_metatype(m_MetaType, m_vData ? m_vData->make_clone_COPY() : nullptr);
    // Every buffer kind gets a new owning copy, even when the source only borrowed its buffer.
    if (unitWidth(m_iType) != 0) {
        Variable* clone = newBuffer(m_iType, m_pData, m_iLength, COPY_DATA);
        clone->m_iScale = m_iScale;  // the whole 32-bit union: scale or locale
        return clone;
    }
    // Object kinds share the same object and take one more reference to it.
    if (isObjectKind(m_iType)) return newObject(m_iType, get_core_object(), COPY_DATA);
    // Scalars and EXT_OBJECT are copied field for field. EXT_OBJECT never owns its pointer, so
    // sharing it is harmless to the destructor.
    Variable* clone = new Variable(m_iType);
    clone->m_iScale = m_iScale;
    clone->m_iData = m_iData;
    return clone;
}

// A shallow copy with m_bOwnsBuffer false. It frees nothing when destroyed and relies on this
// Variable's contents staying alive.
Variable* Variable::make_clone_BORROW() const {
    Variable* clone = new Variable(m_iType);
    clone->m_iLength = m_iLength;
    clone->m_iScale = m_iScale;
    clone->m_iData = m_iData;
    clone->m_bOwnsBuffer = false;
    return clone;
}

// Turns a borrowed text or byte buffer into an owned copy, so the Variable can outlive its source.
// Owned Variables and unlisted kinds are left as they are. The digit kinds are only ever made by
// copying, so they already own their buffer.
void Variable::persist() {
    if (m_bOwnsBuffer) return;
    switch (m_iType) {
        case BYTES:
        case CCHARS:
        case CCHARS_OREF:
        case WCHARS:
        case WCHARS_OREF:
        case UCHARS:
        case UCHARS_OREF:
        case DATE:
        case TIME:
        case DATETIME:
        case RAWBYTES:
            // copyBuffer allocates even for a null source, so m_pData is non-null afterwards.
            m_pData = copyBuffer(m_pData, m_iLength, unitWidth(m_iType));
            m_bOwnsBuffer = true;
            break;
        default:
            break;
    }
}

// ---- equality ----------------------------------------------------------------------------------------

bool Variable::equals(const Variable* other) const {
    if (other == nullptr) return false;
    // Text is matched across widths before the kind test, so CCHARS "abc" equals WCHARS L"abc". An
    // oref against plain text fails both tests and then fails the kind comparison.
    if (isPlainText(m_iType) && isPlainText(other->m_iType)) return sameUnits(this, other);
    if (isOrefText(m_iType) && isOrefText(other->m_iType)) return sameUnits(this, other);
    // Every other kind must match in kind and length exactly.
    if (m_iType != other->m_iType || m_iLength != other->m_iLength) return false;
    switch (m_iType) {
        case NONE:
            return true;
        case BOOL:
        case INT64:
        case EXT_OBJECT:
        case CORE_OBJECT:
        case VARNLIST:
        case VARNREFERENCE:
            // These kinds are compared through m_iData alone.
            return m_iData == other->m_iData;
        case DOUBLE:
            return m_dData == other->m_dData;
        case DECIMAL:
            // Decimals are not normalised: mantissa 10 with scale 0 and mantissa 1 with scale 1
            // are unequal.
            return m_iScale == other->m_iScale && m_iData == other->m_iData;
        case DECIMAL_CCHARS:
        case BYTES:
        case RAWBYTES:
            // For RAWBYTES, m_iScale is the locale, so bytes under different locales are unequal.
            return m_iScale == other->m_iScale && sameBytes(this, other);
        case INTEGER_CCHARS:
        case DATE:
        case TIME:
        case DATETIME:
            return sameBytes(this, other);
        case ARRAY:
            // Items are compared recursively, and a null slot equals only a null slot. RowBlock
            // rows compare like plain arrays.
            for (uint64_t i = 0; i < m_iLength; ++i) {
                const Variable* a = m_vaData[i];
                const Variable* b = other->m_vaData[i];
                if (a == nullptr || b == nullptr) {
                    if (a != b) return false;
                } else if (!a->equals(b)) {
                    return false;
                }
            }
            return true;
        case METATYPE:
            if (m_MetaType != other->m_MetaType) return false;
            // Null class names equal only each other.
            if (m_vData == nullptr || other->m_vData == nullptr) return m_vData == other->m_vData;
            return m_vData->equals(other->m_vData);
        // Kinds not listed never compare equal, not even to themselves.
        default:
            return false;
    }
}

// Each byte of text, read as unsigned, is compared to one code unit of any width, with no
// decoding. A UTF-8 "é" is two bytes, so it never equals a single-unit UCHARS "é".
bool Variable::equals(const char* text) const {
    if (!is_string() || text == nullptr) return false;
    size_t n = std::strlen(text);
    if (m_iLength != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (unitAt(this, i) != static_cast<unsigned char>(text[i])) return false;
    }
    return true;
}

// ---- display text ----------------------------------------------------------------------------------------

std::wstring Variable::toString() const {
    switch (m_iType) {
        case NONE:
            return L"void";
        case BOOL:
            return m_iData ? L"true" : L"false";
        case INT64:
            return numberText(m_iData);
        case INTEGER_CCHARS:
        case CCHARS:
        case WCHARS:
        case UCHARS:
            return unitsText(this);
        case DOUBLE:
            return doubleText(m_dData);
        case DECIMAL:
            // Mantissa 125 with scale -2 shows as decimal(125E-2).
            return L"decimal(" + numberText(m_iData) + L"E" + numberText(m_iScale) + L")";
        case DECIMAL_CCHARS:
            return L"decimal(" + unitsText(this) + L"E" + numberText(m_iScale) + L")";
        case BYTES:
            // The byte contents are never shown.
            return L"bytes(...)";
        case RAWBYTES:
            return L"rawbytes(...)";
        case CCHARS_OREF:
        case WCHARS_OREF:
        case UCHARS_OREF:
            return L"oref(" + unitsText(this) + L")";
        case EXT_OBJECT:
            return pointerText(L"ext_object", m_pData);
        case CORE_OBJECT:
            return pointerText(L"core_object", m_pData);
        case VARNLIST:
            return pointerText(L"varnlist", m_pData);
        case VARNREFERENCE:
            return pointerText(L"varnreference", m_pData);
        // Items are joined by commas with no brackets, and a null item shows as nothing. An array
        // of 1, null and 3 gives "1,,3", and nested arrays show flattened.
        case ARRAY: {
            std::wstring text;
            for (uint64_t i = 0; i < m_iLength; ++i) {
                if (i > 0) text += L",";
                if (m_vaData && m_vaData[i]) text += m_vaData[i]->toString();
            }
            return text;
        }
        case DATE:
            return L"date(" + unitsText(this) + L")";
        case TIME:
            return L"time(" + unitsText(this) + L")";
        case DATETIME:
            return L"datetime(" + unitsText(this) + L")";
        default:
            return L"unknown";
    }
}

}  // namespace pantu
