// Variable conversions between kinds and writing into a caller's wide buffer.
// Numbers are parsed and formatted by TypeConversions; bytes are decoded
// with their character set by the same routines the list reader uses.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "convert/TypeConversions.h"
#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "list/VARNList.h"
#include "pantucore.h"

namespace pantu {

namespace {

// ---- reading a source ---------------------------------------------------------------

size_t lengthOf(const Variable* v) { return v->m_pData ? static_cast<size_t>(v->m_iLength) : 0; }

// Empty when the variable has no data pointer; otherwise exactly lengthOf(v) chars, so embedded
// NULs are kept.
std::string narrowOf(const Variable* v) {
    return v->m_cData ? std::string(v->m_cData, lengthOf(v)) : std::string();
}

// Takes over a new[] array handed out through a `const T**`.
template <typename T>
std::basic_string<T> adopt(const T* text, size_t len) {
    // The owner deletes the array when the function returns, after the string has copied it. A
    // null text gives an empty string.
    std::unique_ptr<const T[]> owner(text);
    return text ? std::basic_string<T>(text, len) : std::basic_string<T>();
}

// BYTES carry character set 0; RAWBYTES their own.
VARNLocale localeOf(const Variable* v) { return v->m_iType == Variable::RAWBYTES ? v->m_locale : Unicode; }

std::wstring decodeWide(const Variable* v) {
    const wchar_t* out = nullptr;
    // TypeConversions allocates the result and returns its length; adopt copies it and frees the
    // array.
    size_t n = TypeConversions::toString(v->m_bData, lengthOf(v), localeOf(v), &out);
    return adopt(out, n);
}

std::u16string decodeUtf16(const Variable* v) {
    const char16_t* out = nullptr;
    size_t n = TypeConversions::toString(v->m_bData, lengthOf(v), localeOf(v), &out);
    return adopt(out, n);
}

// True for zero-length data. decodeWide is needed only when some byte is at or above the limit.
bool allBytesBelow(const Variable* v, unsigned limit) {
    for (size_t i = 0; i < lengthOf(v); ++i) {
        if (v->m_bData[i] >= limit) return false;
    }
    return true;
}

// ---- numbers as text ------------------------------------------------------------------

// The decimal text of a numeric kind, or false for other kinds.
bool numberText(const Variable* v, std::string& text) {
    const char* out = nullptr;
    size_t n = 0;
    switch (v->m_iType) {
        case Variable::BOOL:
            // BOOL reads its flag from m_iData, so any non-zero value gives "1".
            text.assign(1, v->m_iData ? '1' : '0');
            return true;
        case Variable::INT64:
            text = std::to_string(v->m_iData);
            return true;
        case Variable::DOUBLE:
            n = TypeConversions::toString(v->m_dData, &out);
            break;
        case Variable::DECIMAL:
            // The mantissa is narrowed to long before formatting, together with its own scale.
            n = TypeConversions::toString(static_cast<long>(v->m_iData), v->m_iScale, &out);
            break;
        case Variable::DECIMAL_CCHARS: {
            std::string digits = narrowOf(v);
            n = TypeConversions::toString(digits.data(), digits.size(), v->m_iScale, &out);
            break;
        }
        default:
            return false;
    }
    // Reached only by the three kinds formatted by TypeConversions; the earlier cases have already
    // set `text`.
    text = adopt(out, n);
    return true;
}

// ---- results ------------------------------------------------------------------------------

Variable* bytesResult(const std::string& bytes) {
    return Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Variable* wideResult(const std::wstring& text) { return Variable::new_string(text); }

std::wstring widen(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return wide;
}

// An integer from its decimal digits: INT64 when it fits, else INTEGER_CCHARS.
Variable* integerFromDigits(const std::string& digits) {
    // errno must be cleared first, because strtoll sets it only on failure.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(digits.c_str(), &end, 10);
    // Out of range: the original digits are kept as text. For example, "9223372036854775808" gives
    // an INTEGER_CCHARS, while "9223372036854775807" still gives an INT64.
    if (errno == ERANGE) return Variable::new_integer(digits.c_str());
    return Variable::new_integer(value);
}

// Digits (optional "-") times 10^scale with the fraction cut off.
std::string truncatedDigits(std::string digits, int scale) {
    // The sign is removed and put back only at the end, so the shifting works on bare digits.
    bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.erase(0, 1);
    if (scale >= 0) {
        // A positive scale multiplies: "12" with scale 2 gives "1200". An all-zero number gets no
        // zeros appended.
        if (digits.find_first_not_of('0') != std::string::npos) digits.append(static_cast<size_t>(scale), '0');
    } else {
        size_t drop = static_cast<size_t>(-static_cast<long long>(scale));
        // A negative scale cuts digits from the right: "12345" with scale -2 gives "123", and "-5"
        // with scale -3 gives "0".
        digits = drop >= digits.size() ? "0" : digits.substr(0, digits.size() - drop);
    }
    // Leading zeros are removed: "0070" becomes "70", and all zeros become "0".
    size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    // A zero result drops the minus, so -0.5 truncates to "0" and not "-0".
    if (!negative || digits == "0") return digits;
    std::string signedDigits(1, '-');
    signedDigits.append(digits);
    return signedDigits;
}

Variable* truncatedDouble(double d) {
    // NaN and infinities have no integer value and are refused rather than mapped.
    if (std::isnan(d)) throw CoreException(ERROR_NAN_TO_INT);
    if (std::isinf(d)) throw CoreException(ERROR_INF_TO_INT);
    double whole = std::trunc(d);
    // These bounds are -2^63 inclusive and 2^63 exclusive, so the cast to long long cannot
    // overflow. A larger value such as 1e20 goes to text.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0) {
        return Variable::new_integer(static_cast<long long>(whole));
    }
    // 400 chars hold the widest %.0f result, since the largest double has 309 integer digits.
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", whole);
    return Variable::new_integer(text);
}

Variable* parsedInteger(std::string bigint, long value) {
    // A non-empty bigint means the parser found the value too large for `value`, so the digits are
    // used instead.
    if (!bigint.empty()) return Variable::new_integer(bigint.c_str());
    return Variable::new_integer(static_cast<long long>(value));
}

// Non-finite markers stay as text; "-0" is zero.
Variable* decimalResult(long mantissa, int exponent, const std::string& notFinite) {
    // Any other non-empty marker is kept as a decimal made from text with exponent 0.
    if (!notFinite.empty() && notFinite != "-0") return Variable::new_decimal(notFinite.c_str(), 0);
    return Variable::new_decimal(static_cast<long long>(mantissa), exponent);
}

// Writes `len` units widened plus a NUL; false (nothing written) when they do not fit.
template <typename Unit>
bool writeWide(const Unit* units, size_t len, wchar_t* buffer, size_t bufferSize) {
    // Room for the terminator is required: 5 units need a buffer size of 6.
    if (buffer == nullptr || bufferSize < len + 1) return false;
    for (size_t i = 0; i < len; ++i) {
        // Going through the unsigned type keeps a char of 0xFF at 255 instead of turning it into a
        // negative wchar_t.
        buffer[i] = static_cast<wchar_t>(static_cast<std::make_unsigned_t<Unit>>(units[i]));
    }
    buffer[len] = L'\0';
    return true;
}

// Narrow text written widened: its length, or 0 without writing when it does not fit.
int writeNarrow(const std::string& text, wchar_t* buffer, size_t bufferSize) {
    // A zero result is also what empty text returns, so the caller cannot tell the two apart from
    // the count alone.
    return writeWide(text.data(), text.size(), buffer, bufferSize) ? static_cast<int>(text.size()) : 0;
}

// Hands the text of a narrow, wide or UTF-16 kind to `parse(units, length)`
// at its own width; bytes are decoded with their locale first (null when they
// have no buffer). Other kinds give null.
template <typename Parse>
Variable* parseTextOf(const Variable* v, Parse&& parse) {
    // Each branch calls the same generic parser at the source's unit width: char, wchar_t or
    // char16_t.
    switch (v->m_iType) {
        case Variable::CCHARS:
        case Variable::CCHARS_OREF:
            return parse(v->m_cData, lengthOf(v));
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
            return parse(v->m_wData, lengthOf(v));
        case Variable::UCHARS:
        case Variable::UCHARS_OREF:
            return parse(v->m_uData, lengthOf(v));
        case Variable::BYTES:
        case Variable::RAWBYTES: {
            // BYTES and RAWBYTES with no buffer give null without decoding. Text kinds with a null
            // pointer are passed as length 0.
            if (v->m_bData == nullptr) return nullptr;
            std::wstring text = decodeWide(v);
            return parse(text.data(), text.size());
        }
        default:
            return nullptr;
    }
}

}  // namespace

// ---- booleans -------------------------------------------------------------------------------

Variable* Variable::convert_to_bool_variable() const {
    // Filled by parseInt only when an INTEGER_CCHARS is too big for long.
    std::string bigint;
    // Text is true when it reads as a non-zero or non-finite number.
    auto nonZero = [](const auto* units, size_t length) {
        int exp = 0;
        std::string notFinite;
        long mantissa = TypeConversions::parseDecimal(exp, notFinite, units, length);
        // Non-finite text such as infinity counts as true even though its mantissa is 0.
        return new_bool(mantissa != 0 || !notFinite.empty());
    };
    switch (m_iType) {
        case NONE:
            return new_none();
        case BOOL:
        case INT64:
        case DECIMAL:
        case EXT_OBJECT:
            // EXT_OBJECT is true when its m_iData is non-zero.
            return new_bool(m_iData != 0);
        case DOUBLE:
            return new_bool(m_dData != 0.0);
        case INTEGER_CCHARS: {
            // A value beyond long fills `bigint`, and such a number is never zero, so it is true.
            long value = TypeConversions::parseInt(bigint, m_cData, lengthOf(this));
            return new_bool(value != 0 || !bigint.empty());
        }
        case DECIMAL_CCHARS:
            return nonZero(m_cData, lengthOf(this));
        case BYTES:
        case RAWBYTES:
            // Bytes that do not read as a number are simply false.
            if (m_bData == nullptr) return new_bool(false);
            // Decode or parse failures turn into false for bytes only. For text kinds a
            // CoreException reaches the caller.
            try {
                return parseTextOf(this, nonZero);
            } catch (const CoreException&) {
                return new_bool(false);
            }
        default:
            // Kinds that are not text, such as lists, make parseTextOf return null.
            return parseTextOf(this, nonZero);
    }
}

// ---- integers --------------------------------------------------------------------------------

Variable* Variable::convert_to_integer_variable() const {
    std::string bigint;
    // Text of any unit width goes through the parser of that width.
    auto parsed = [&](const auto* units, size_t length) {
        long value = TypeConversions::parseInt(bigint, units, length);
        return parsedInteger(bigint, value);
    };
    switch (m_iType) {
        case NONE:
            return new_none();
        case BOOL:
        case INT64:
            // BOOL gives 0 or 1, taken from m_iData.
            return new_integer(static_cast<long long>(m_iData));
        case INTEGER_CCHARS:
            return make_clone_COPY();
        case DOUBLE:
            return truncatedDouble(m_dData);
        case DECIMAL:
            // m_iScale acts as a power of ten: 12345 with scale -2 gives 123, and 7 with scale 3
            // gives 7000. The result may still overflow to INTEGER_CCHARS.
            return integerFromDigits(truncatedDigits(std::to_string(m_iData), m_iScale));
        case DECIMAL_CCHARS:
            return integerFromDigits(truncatedDigits(narrowOf(this), m_iScale));
        default:
            return parseTextOf(this, parsed);
    }
}

int64_t Variable::convert_to_int64() const {
    std::unique_ptr<Variable> value(convert_to_integer_variable());
    // A null result means the kind has no integer reading, for example a list or object.
    if (!value) throw CoreException(ERROR_BAD_ARG, "the value cannot be read as an integer");
    // Digits of an integer beyond 64 bits are refused, not reinterpreted.
    if (value->m_iType == INTEGER_CCHARS) throw CoreException(ERROR_LARGE_ARG, value->get_string());
    return value->m_iData;
}

// ---- doubles -----------------------------------------------------------------------------------

Variable* Variable::convert_to_double_variable() const {
    // Each numeric kind is widened or scaled to a double. Text is parsed at its own width.
    switch (m_iType) {
        case NONE:
            return new_none();
        case BOOL:
            return new_double(m_iData ? 1.0 : 0.0);
        case INT64:
            return new_double(static_cast<double>(m_iData));
        case DOUBLE:
            return new_double(m_dData);
        case DECIMAL:
            // The mantissa is narrowed to long before TypeConversions applies the scale.
            return new_double(TypeConversions::toDouble(static_cast<long>(m_iData), m_iScale));
        case DECIMAL_CCHARS: {
            std::string digits = narrowOf(this);
            return new_double(TypeConversions::toDouble(digits.data(), digits.size(), m_iScale));
        }
        case INTEGER_CCHARS:
            return new_double(TypeConversions::parseDouble(m_cData, lengthOf(this)));
        default:
            return parseTextOf(this, [](const auto* units, size_t length) {
                return new_double(TypeConversions::parseDouble(units, length));
            });
    }
}

double Variable::convert_to_double() const {
    std::unique_ptr<Variable> value(convert_to_double_variable());
    if (!value) throw CoreException(ERROR_BAD_ARG, "the value cannot be read as a double");
    // A NONE source converts to a NONE variable, which reads as 0.0 here.
    return value->m_iType == DOUBLE ? value->m_dData : 0.0;
}

// ---- decimals ----------------------------------------------------------------------------------

Variable* Variable::convert_to_decimal_variable() const {
    int exp = 0;
    std::string notFinite;
    // Text of any unit width goes through the parser of that width.
    auto parsed = [&](const auto* units, size_t length) {
        long mantissa = TypeConversions::parseDecimal(exp, notFinite, units, length);
        return decimalResult(mantissa, exp, notFinite);
    };
    switch (m_iType) {
        case NONE:
            return new_none();
        case BOOL:
        case INT64:
            // Integers become decimals with exponent 0: 42 gives mantissa 42 and exponent 0.
            return new_decimal(static_cast<long long>(m_iData), 0);
        case INTEGER_CCHARS: {
            std::string digits = narrowOf(this);
            // The digit text is passed on as it stands, with exponent 0, so no precision is lost
            // for large integers.
            return new_decimal(digits.c_str(), 0);
        }
        case DECIMAL:
        case DECIMAL_CCHARS:
            return make_clone_COPY();
        case DOUBLE: {
            // TypeConversions splits the double into mantissa and exponent. A non-finite double is
            // reported through `notFinite` instead.
            long mantissa = TypeConversions::toDecimal(exp, m_dData, notFinite);
            return decimalResult(mantissa, exp, notFinite);
        }
        default:
            return parseTextOf(this, parsed);
    }
}

// ---- bytes ---------------------------------------------------------------------------------------

namespace {

// One byte per unit when every unit is below 256; otherwise the raw units in
// host byte order.
template <typename Unit>
Variable* unitsAsBytes(const Unit* units, size_t n) {
    bool narrow = true;
    for (size_t i = 0; i < n && narrow; ++i) narrow = static_cast<uint32_t>(units[i]) < 256;
    if (!narrow) return Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>(units), n * sizeof(Unit));
    std::string bytes(n, '\0');
    // Every unit fits a byte here, so the narrowing cast keeps its value.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(units[i]);
    return bytesResult(bytes);
}

}  // namespace

Variable* Variable::convert_to_bytes_variable() const {
    std::string text;
    if (m_iType == NONE) return new_none();
    // Numeric kinds become the ASCII digits of their decimal text; true, for example, becomes the
    // single byte '1'.
    if (numberText(this, text)) return bytesResult(text);
    const size_t n = lengthOf(this);
    switch (m_iType) {
        case INTEGER_CCHARS:
        case BYTES:
        case CCHARS:
        case CCHARS_OREF:
        case DATE:
        case TIME:
        case DATETIME:
        case RAWBYTES:
            // These kinds are copied byte for byte from the data pointer.
            return new_bytes_COPY(m_bData, n);
        case WCHARS:
        case WCHARS_OREF:
            return unitsAsBytes(m_wData, n);
        case UCHARS:
        case UCHARS_OREF:
            return unitsAsBytes(m_uData, n);
        case VARNLIST: {
            // A list converts to its encoded bytes. A list with no core object gives null.
            const auto* list = static_cast<const VARNList*>(get_core_object());
            if (list == nullptr) return nullptr;
            // data() is null when nothing was ever written, and then the length is forced to 0.
            return new_bytes_COPY(list->data(), list->data() ? static_cast<size_t>(list->size()) : 0);
        }
        default:
            return nullptr;
    }
}

// ---- strings ---------------------------------------------------------------------------------------

Variable* Variable::convert_to_string_variable() const {
    std::string text;
    if (m_iType == NONE) return new_none();
    // Numbers become narrow strings of their decimal text.
    if (numberText(this, text)) return new_string(text);
    switch (m_iType) {
        case INTEGER_CCHARS:
        case CCHARS:
        case CCHARS_OREF:
        case DATE:
        case TIME:
        case DATETIME:
            return new_string(narrowOf(this));
        case BYTES:
        case RAWBYTES:
            // Pure ASCII bytes are copied as a narrow string with no decoding.
            if (allBytesBelow(this, 0x80)) {
                return new_string(false, reinterpret_cast<const char*>(m_bData), lengthOf(this), COPY_DATA);
            }
            // The CHAR16_OUT option chooses the unit width of the decoded result.
            if (CoreOption::get_CHAR16_OUT()) return new_string(decodeUtf16(this));
            return new_string(decodeWide(this));
        case WCHARS:
        case WCHARS_OREF:
            return new_string(false, m_wData, lengthOf(this), COPY_DATA);
        case UCHARS:
        case UCHARS_OREF:
            return new_string(false, m_uData, lengthOf(this), COPY_DATA);
        default:
            return nullptr;
    }
}

Variable* Variable::convert_to_wstring_variable() const {
    std::string text;
    if (m_iType == NONE) return new_none();
    // The decimal text of a number is widened one char per unit.
    if (numberText(this, text)) return wideResult(widen(text));
    switch (m_iType) {
        case INTEGER_CCHARS:
        case CCHARS:
        case CCHARS_OREF:
        case DATE:
        case TIME:
        case DATETIME:
            return wideResult(widen(narrowOf(this)));
        case BYTES:
        case RAWBYTES:
            // BYTES always count as Unicode here, and so does RAWBYTES tagged Unicode. Their bytes
            // are widened one per unit rather than decoded.
            if (localeOf(this) == Unicode) {
                return wideResult(widen(std::string(reinterpret_cast<const char*>(m_bData), lengthOf(this))));
            }
            // A decoding failure gives null instead of an exception.
            try {
                return wideResult(decodeWide(this));
            } catch (const CoreException&) {
                return nullptr;
            }
        case WCHARS:
        case WCHARS_OREF:
            return new_string(false, m_wData, lengthOf(this), COPY_DATA);
        case UCHARS:
        case UCHARS_OREF: {
            std::wstring wide(lengthOf(this), L'\0');
            // Each UTF-16 unit is copied as a single wchar_t, so surrogate pairs stay as two
            // units.
            for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<wchar_t>(m_uData[i]);
            return wideResult(wide);
        }
        default:
            return nullptr;
    }
}

// ---- lists ---------------------------------------------------------------------------------------------

Variable* Variable::convert_to_varnlist_variable() const {
    switch (m_iType) {
        case NONE:
            return new_none();
        case VARNLIST:
            // The core object is handed over with COPY_DATA rather than transferred.
            return new_varnlist(get_core_object(), COPY_DATA);
        case BYTES:
        case RAWBYTES:
        case CCHARS:
        case CCHARS_OREF:
            // The bytes are parsed as an encoded list, always with the Unicode locale and compact
            // doubles off. Bytes that are not a list raise ERROR_NOT_LIST from the constructor.
            return new_varnlist_TRANSFER(new VARNList(m_bData, lengthOf(this), Unicode, false));
        default:
            return nullptr;
    }
}

// ---- writing into a caller's buffer ------------------------------------------------------------------------

int Variable::output_to_wstring(wchar_t* buffer, size_t buffer_size) const {
    // Returns the count of units written, without the NUL, or -1. A null buffer always gives -1.
    if (buffer == nullptr) return -1;
    const size_t n = lengthOf(this);
    switch (m_iType) {
        case NONE:
            // NONE writes only the terminator and needs room for one unit.
            if (buffer_size < 1) return -1;
            buffer[0] = L'\0';
            return 0;
        case BYTES:
        case RAWBYTES:
            // Narrow kinds report a buffer that is too small as 0 through writeNarrow. Wide,
            // UTF-16 and decoded text report it as -1.
            if (localeOf(this) == Unicode) return writeNarrow(std::string(reinterpret_cast<const char*>(m_bData), n), buffer, buffer_size);
            try {
                std::wstring text = decodeWide(this);
                return writeWide(text.data(), text.size(), buffer, buffer_size) ? static_cast<int>(text.size()) : -1;
            } catch (const CoreException&) {
                return -1;
            }
        case CCHARS:
        case CCHARS_OREF:
        case DATE:
        case TIME:
        case DATETIME:
            // Date and time kinds are written as their stored narrow text.
            return writeNarrow(narrowOf(this), buffer, buffer_size);
        case WCHARS:
        case WCHARS_OREF:
            return writeWide(m_wData, n, buffer, buffer_size) ? static_cast<int>(n) : -1;
        case UCHARS:
        case UCHARS_OREF:
            return writeWide(m_uData, n, buffer, buffer_size) ? static_cast<int>(n) : -1;
        case BOOL:
        case INT64:
        case INTEGER_CCHARS:
        case DOUBLE:
        case DECIMAL:
        case DECIMAL_CCHARS: {
            std::unique_ptr<Variable> text(convert_to_string_variable());
            // Every numeric kind here gets text from numberText, so the result of
            // convert_to_string_variable is never null.
            return writeNarrow(text->get_string(), buffer, buffer_size);
        }
        default:
            return -1;
    }
}

Variable* Variable::output_to_wstring_as_variable(wchar_t* buffer, size_t buffer_size) const {
    // A negative count means nothing usable was written, and null is returned. Otherwise the
    // result is made over the caller's buffer with the count written.
    int written = output_to_wstring(buffer, buffer_size);
    if (written < 0) return nullptr;
    return new_string_BORROW(buffer, static_cast<size_t>(written));
}

}  // namespace pantu
