// Python values to Variable records and back.
//
// Text goes out as narrow text when it is 7-bit and as wide text otherwise;
// integers beyond 64 bits as digit text; decimals as mantissa and exponent
// (digits when the mantissa is beyond 64 bits); dates and times as their ISO
// text. Coming back, every kind becomes what a Python user expects: int of
// any size, float, Decimal, str, bytes, date, time, datetime, None.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Extension.h"

namespace pantu_py {

namespace {

PyObject* decimalType = nullptr;

// ---- outgoing -----------------------------------------------------------------------------
//
// Every value is first written as a view: a Variable that owns nothing and
// points into the Python value or into its ValueHold. toVariable() hands out
// an owning copy of the view; a parameter set source hands the view itself
// to the library, so the same conversion serves both.

// Borrows `owner` for as long as the view lives.
void keep(ValueHold& hold, PyObject* owner) { Py_XSETREF(hold.object, Py_NewRef(owner)); }

// Takes `made` (a new reference to a str, or null after a failure) into the
// hold and returns its UTF-8 bytes, valid while the hold keeps it; null
// with the Python error set.
const char* holdUtf8(PyObject* made, ValueHold& hold, size_t& length) {
    if (made == nullptr) return nullptr;
    Py_XSETREF(hold.object, made);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(made, &size);
    length = static_cast<size_t>(size);
    return bytes;
}

void viewScalar(Variable& view, Variable::Type type, int64_t payload) {
    view.m_iType = type;
    view.m_iLength = 0;
    view.m_bOwnsBuffer = false;
    view.m_iScale = 0;
    view.m_iData = payload;
}

void viewBuffer(Variable& view, Variable::Type type, const void* data, size_t length) {
    view.m_iType = type;
    view.m_iLength = length;
    view.m_bOwnsBuffer = false;
    view.m_iScale = 0;
    view.m_pData = const_cast<void*>(data);
}

bool viewWide(PyObject* text, Variable& view, ValueHold& hold) {
    static_assert(sizeof(wchar_t) == sizeof(Py_UCS4), "wide text is taken as 32-bit characters");
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_KIND(text) == PyUnicode_4BYTE_KIND) {
        keep(hold, text);
        viewBuffer(view, Variable::WCHARS, PyUnicode_DATA(text), static_cast<size_t>(length));
        return true;
    }
    try {
        hold.wide.resize(static_cast<size_t>(length) + 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    if (PyUnicode_AsWideChar(text, hold.wide.data(), length + 1) < 0) return false;
    viewBuffer(view, Variable::WCHARS, hold.wide.data(), static_cast<size_t>(length));
    return true;
}

bool viewText(PyObject* text, Variable& view, ValueHold& hold) {
    if (!PyUnicode_IS_ASCII(text)) return viewWide(text, view, hold);
    keep(hold, text);
    viewBuffer(view, Variable::CCHARS, PyUnicode_DATA(text), static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    return true;
}

bool viewInteger(PyObject* value, Variable& view, ValueHold& hold) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        if (n == -1 && PyErr_Occurred()) return false;
        viewScalar(view, Variable::INT64, n);
        return true;
    }
    size_t length = 0;
    const char* text = holdUtf8(PyObject_Str(value), hold, length);
    if (text == nullptr) return false;
    viewBuffer(view, Variable::INTEGER_CCHARS, text, length);
    return true;
}

// A decimal of `count` significant digits (`digits`, sign first when
// negative) times 10 to the `scale`: up to 18 digits as a 64-bit mantissa,
// 19 as their text; beyond that the wire's decimal would round the rest away
// silently, so the exact text `exact` (the value's str) goes instead and the
// server reads it as the number it is.
bool viewDecimalParts(const char* digits, size_t count, bool negative, long long scale, PyObject* exact,
                      Variable& view, ValueHold& hold) {
    if (scale < INT_MIN || scale > INT_MAX) {
        raiseNamed("DataError", "Decimal exponent out of range");
        return false;
    }
    if (count <= 18) {
        long long mantissa = 0;
        for (size_t i = 0; i < count; ++i) mantissa = mantissa * 10 + (digits[i] - '0');
        viewScalar(view, Variable::DECIMAL, negative ? -mantissa : mantissa);
        view.m_iScale = static_cast<int>(scale);
        return true;
    }
    if (count == 19) {
        char* out = hold.text;
        if (negative) *out++ = '-';
        std::memcpy(out, digits, count);
        viewBuffer(view, Variable::DECIMAL_CCHARS, hold.text, count + (negative ? 1 : 0));
        view.m_iScale = static_cast<int>(scale);
        return true;
    }
    size_t length = 0;
    const char* data = holdUtf8(exact ? Py_NewRef(exact) : nullptr, hold, length);
    if (data == nullptr) return false;
    viewBuffer(view, Variable::CCHARS, data, length);
    return true;
}

PyObject* notSendable() {
    return raiseNamed("DataError", "a Decimal NaN or infinity cannot be sent");
}

// A Decimal read from its str ("-12.99", "1.2E+5", "0E-7", "NaN"): the
// same digits and exponent as as_tuple() gives, without building the tuple.
bool viewDecimalText(PyObject* value, Variable& view, ValueHold& hold) {
    size_t length = 0;
    const char* p = holdUtf8(PyObject_Str(value), hold, length);
    if (p == nullptr) return false;
    const char* end = p + length;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) {
        notSendable();
        return false;
    }
    char digits[19];  // the first significant digits: only a value of 19 or fewer is written as digits
    size_t count = 0;
    long long fraction = 0;
    bool point = false;
    for (; p < end && ((*p >= '0' && *p <= '9') || *p == '.'); ++p) {
        if (*p == '.') {
            point = true;
            continue;
        }
        if (point) ++fraction;
        if (count == 0 && *p == '0') continue;  // the coefficient has no leading zeros
        if (count < sizeof digits) digits[count] = *p;
        ++count;
    }
    long long exponent = 0;
    if (p < end && (*p == 'E' || *p == 'e')) {
        ++p;
        const bool down = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+')) ++p;
        for (int n = 0; p < end && *p >= '0' && *p <= '9'; ++p, ++n) {
            if (n == 18) {  // beyond any exponent an int holds
                raiseNamed("DataError", "Decimal exponent out of range");
                return false;
            }
            exponent = exponent * 10 + (*p - '0');
        }
        if (down) exponent = -exponent;
    }
    if (count == 0) digits[count++] = '0';
    return viewDecimalParts(digits, count, negative, exponent - fraction, hold.object, view, hold);
}

// Decimal(sign, digits, exponent) as mantissa and scale; NaN and infinities
// have no form on the wire and are refused. A subclass is read through its
// own as_tuple() and str().
bool viewDecimal(PyObject* value, Variable& view, ValueHold& hold) {
    if (Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(decimalType)) return viewDecimalText(value, view, hold);
    PyObject* parts = PyObject_CallMethod(value, "as_tuple", nullptr);
    if (parts == nullptr) return false;
    bool done = false;
    PyObject* sign = PyTuple_GetItem(parts, 0);
    PyObject* digits = PyTuple_GetItem(parts, 1);
    PyObject* exponent = PyTuple_GetItem(parts, 2);
    if (sign && digits && exponent) {
        if (!PyLong_Check(exponent)) {
            notSendable();
        } else {
            long scale = PyLong_AsLong(exponent);
            if (scale == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                scale = LONG_MAX;
            }
            std::string text;
            const Py_ssize_t n = PyTuple_GET_SIZE(digits);
            for (Py_ssize_t i = 0; i < n; ++i) text += static_cast<char>('0' + PyLong_AsLong(PyTuple_GET_ITEM(digits, i)));
            PyObject* exact = text.size() > 19 ? PyObject_Str(value) : nullptr;
            done = viewDecimalParts(text.data(), text.size(), PyObject_IsTrue(sign) == 1, scale,
                                    text.size() > 19 ? exact : nullptr, view, hold);
            Py_XDECREF(exact);
        }
    }
    Py_DECREF(parts);
    return done;
}

bool viewBytes(PyObject* value, Variable& view, ValueHold& hold) {
    if (PyBytes_Check(value)) {
        keep(hold, value);
        viewBuffer(view, Variable::BYTES, PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
        return true;
    }
    hold.releaseView();
    if (PyObject_GetBuffer(value, &hold.view, PyBUF_SIMPLE) != 0) return false;
    hold.viewHeld = true;
    viewBuffer(view, Variable::BYTES, hold.view.buf, static_cast<size_t>(hold.view.len));
    return true;
}

// Writes `width` digits of `value` at `out` (zero-padded, as %0Nd does for
// the non-negative numbers a date or time has).
char* putDigits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* putTime(char* out, int hour, int minute, int second, int micro) {
    out = putDigits(out, hour, 2);
    *out++ = ':';
    out = putDigits(out, minute, 2);
    *out++ = ':';
    out = putDigits(out, second, 2);
    if (micro != 0) {
        *out++ = '.';
        out = putDigits(out, micro, 6);
    }
    return out;
}

char* putDate(char* out, int year, int month, int day) {
    out = putDigits(out, year, 4);
    *out++ = '-';
    out = putDigits(out, month, 2);
    *out++ = '-';
    return putDigits(out, day, 2);
}

bool viewDateTime(PyObject* value, Variable& view, ValueHold& hold) {
    char* text = hold.text;
    if (PyDateTime_Check(value)) {
        if (PyDateTime_DATE_GET_TZINFO(value) != Py_None) {
            raiseNamed("NotSupportedError", "a datetime with a time zone cannot be sent; convert it to local time first");
            return false;
        }
        char* out = putDate(text, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
        *out++ = ' ';
        out = putTime(out, PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                      PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
        viewBuffer(view, Variable::DATETIME, text, static_cast<size_t>(out - text));
        return true;
    }
    if (PyDate_Check(value)) {
        char* out = putDate(text, PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
        viewBuffer(view, Variable::DATE, text, static_cast<size_t>(out - text));
        return true;
    }
    // A time of day with a zone has no zone-less form that keeps its meaning.
    if (PyDateTime_TIME_GET_TZINFO(value) != Py_None) {
        raiseNamed("NotSupportedError", "a time with a time zone cannot be sent; convert it to local time first");
        return false;
    }
    char* out = putTime(text, PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                        PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
    viewBuffer(view, Variable::TIME, text, static_cast<size_t>(out - text));
    return true;
}

// Whether the value is one writeParameter() takes (1), not (0), or -1 with
// an error set: in other uses than a statement's, the rest travel as
// references or host objects.
int isPlainValue(PyObject* value) {
    if (value == Py_None || PyBool_Check(value) || PyLong_Check(value) || PyFloat_Check(value) ||
        PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value) ||
        PyDateTime_Check(value) || PyDate_Check(value) || PyTime_Check(value))
        return 1;
    return PyObject_IsInstance(value, decimalType);
}

// ---- incoming -------------------------------------------------------------------------------

// Whether every byte is below 0x80, read a word at a time: most fetched
// text is, and such text is copied into a str as it is.
// Text of 8 bytes or more ends with one word read over the last 8.
bool sevenBit(const char* data, size_t length) {
    uint64_t seen = 0;
    uint64_t word;
    if (length < 8) {
        for (size_t i = 0; i < length; ++i) seen |= static_cast<unsigned char>(data[i]);
        return (seen & 0x80) == 0;
    }
    for (size_t i = 0; i + 8 < length; i += 8) {
        std::memcpy(&word, data + i, 8);
        seen |= word;
    }
    std::memcpy(&word, data + length - 8, 8);
    seen |= word;
    return (seen & 0x8080808080808080u) == 0;
}

}  // namespace

PyObject* narrowText(const char* data, size_t length) {
    // Text of one character or none comes from the interpreter's own shared
    // strings; longer 7-bit text is copied without decoding. Each byte of
    // other text is the character of that code (Latin-1).
    if (data == nullptr) length = 0;  // no buffer is no text, whatever length comes with it
    if (length > 1 && sevenBit(data, length)) {
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
        if (text != nullptr) std::memcpy(PyUnicode_DATA(text), data, length);
        return text;
    }
    return PyUnicode_DecodeLatin1(data ? data : "", static_cast<Py_ssize_t>(length), nullptr);
}

namespace {

// Wide text read from UTF-16 on the wire holds a character beyond the
// 16-bit range as its two surrogate units; joined here, or "a\U0001F600b"
// would come back as four characters.
PyObject* wideValue(const wchar_t* text, size_t length) {
    bool surrogates = false;
    for (size_t i = 0; i < length && !surrogates; ++i) surrogates = text[i] >= 0xD800 && text[i] <= 0xDFFF;
    if (!surrogates) return PyUnicode_FromWideChar(length ? text : L"", static_cast<Py_ssize_t>(length));
    std::u16string units;
    units.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (c > 0xFFFF) {
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    int order = -1;
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(units.data()), static_cast<Py_ssize_t>(units.size() * 2),
                                 "surrogatepass", &order);
}

PyObject* decimalFromText(const char* text, size_t length) {
    PyObject* str = PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
    if (str == nullptr) return nullptr;
    PyObject* value = PyObject_CallOneArg(decimalType, str);
    Py_DECREF(str);
    return value;
}

// The argument tuple of Decimal's constructor, kept for the decimals of
// fetched rows: a million rows would otherwise make and free a million tuples.
PyObject* decimalArguments = nullptr;

// Decimal(text) of a text known to be ASCII (digits, sign, point,
// exponent), made by the type's constructor as a call of the type does
// (Decimal has no __init__ of its own to run after it).
PyObject* decimalFromAscii(const char* text, size_t length) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
    if (str == nullptr) return nullptr;
    std::memcpy(PyUnicode_DATA(str), text, length);
    auto* type = reinterpret_cast<PyTypeObject*>(decimalType);
    // Taken only when nothing else holds the tuple (the constructor keeps no
    // reference to it); else a call of the type with a tuple of its own.
    if (decimalArguments == nullptr || Py_REFCNT(decimalArguments) != 1 || type->tp_new == nullptr) {
        PyObject* value = PyObject_CallOneArg(decimalType, str);
        Py_DECREF(str);
        return value;
    }
    // The tuple owns None at rest; for the call it holds the text, which our
    // own reference keeps alive.
    PyObject* resting = PyTuple_GET_ITEM(decimalArguments, 0);
    PyTuple_SET_ITEM(decimalArguments, 0, str);
    PyObject* value = type->tp_new(type, decimalArguments, nullptr);
    if (Py_REFCNT(decimalArguments) != 1) {
        // Kept after all: it keeps the text, with a reference of its own, and
        // the next decimal gets a new tuple.
        Py_DECREF(resting);
        Py_DECREF(decimalArguments);
        decimalArguments = PyTuple_Pack(1, Py_None);
        return value;
    }
    PyTuple_SET_ITEM(decimalArguments, 0, resting);
    Py_DECREF(str);
    return value;
}

}  // namespace

// The value as Decimal reads it fastest: with a decimal point ("12.99",
// "-0.0042") for the common scales from -1 to -30, which gives the same
// digits and exponent as "1299E-2" without parsing an exponent; else
// mantissa "E" scale. Written without a temporary string.
PyObject* decimalText(int64_t mantissa, int scale) {
    char text[64];
    if (scale < 0 && scale >= -30) {
        char digits[24];
        const bool negative = mantissa < 0;
        // The magnitude as unsigned: the most negative mantissa has no positive counterpart.
        const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(mantissa) : static_cast<uint64_t>(mantissa);
        const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
        const size_t fraction = static_cast<size_t>(-scale);
        char* out = text;
        if (negative) *out++ = '-';
        if (n > fraction) {
            std::memcpy(out, digits, n - fraction);
            out += n - fraction;
            *out++ = '.';
            std::memcpy(out, digits + (n - fraction), fraction);
            out += fraction;
        } else {
            *out++ = '0';
            *out++ = '.';
            std::memset(out, '0', fraction - n);
            out += fraction - n;
            std::memcpy(out, digits, n);
            out += n;
        }
        return decimalFromAscii(text, static_cast<size_t>(out - text));
    }
    char* end = std::to_chars(text, text + 24, mantissa).ptr;
    *end++ = 'E';
    end = std::to_chars(end, text + sizeof text, scale).ptr;
    return decimalFromAscii(text, static_cast<size_t>(end - text));
}

namespace {

// Dates repeat in most results and are immutable: the last one made for
// each of a few thousand texts is handed out again.
struct CachedDate {
    char text[10];
    PyObject* value;
};
CachedDate dateCache[4096];

PyObject* cachedDate(const char* p, int y, int mo, int d) {
    const unsigned slot = static_cast<unsigned>(y * 372 + mo * 31 + d) & 4095u;
    CachedDate& entry = dateCache[slot];
    if (entry.value != nullptr && std::memcmp(entry.text, p, 10) == 0) return Py_NewRef(entry.value);
    PyObject* value = PyDate_FromDate(y, mo, d);
    if (value == nullptr) return nullptr;
    Py_XSETREF(entry.value, Py_NewRef(value));
    std::memcpy(entry.text, p, 10);
    return value;
}

// Two digits at p, or -1.
int digits(const char* p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// "HH:MM:SS[.fraction]" into its parts; false when the text is not that.
bool parseTime(const char* p, size_t n, int& h, int& m, int& s, int& micro) {
    if (n < 8 || p[2] != ':' || p[5] != ':') return false;
    h = digits(p, 2);
    m = digits(p + 3, 2);
    s = digits(p + 6, 2);
    micro = 0;
    if (h < 0 || m < 0 || s < 0) return false;
    if (n > 8) {
        if (p[8] != '.') return false;
        int scale = 100000;
        for (size_t i = 9; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9') return false;
            if (scale > 0) micro += (p[i] - '0') * scale;  // digits beyond microseconds are dropped
            scale /= 10;
        }
    }
    return true;
}

bool parseDate(const char* p, size_t n, int& y, int& mo, int& d) {
    if (n < 10 || p[4] != '-' || p[7] != '-') return false;
    y = digits(p, 4);
    mo = digits(p + 5, 2);
    d = digits(p + 8, 2);
    return y >= 0 && mo >= 0 && d >= 0;
}

// A date or time Python cannot hold (year 0, a leap second) comes back as
// its text rather than as an error: the value is still readable.
PyObject* dateTimeOrText(PyObject* made, const char* p, size_t n) {
    if (made != nullptr) return made;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
    PyErr_Clear();
    return narrowText(p, n);
}

PyObject* dateTimeValue(const Variable* v) {
    const char* p = v->get_char_buffer();
    const size_t n = p ? static_cast<size_t>(v->get_length()) : 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, micro = 0;
    switch (v->get_type()) {
        case Variable::DATE:
            if (!parseDate(p, n, y, mo, d) || n != 10) return narrowText(p, n);
            return dateTimeOrText(cachedDate(p, y, mo, d), p, n);
        case Variable::TIME:
            if (!parseTime(p, n, h, mi, s, micro)) return narrowText(p, n);
            return dateTimeOrText(PyTime_FromTime(h, mi, s, micro), p, n);
        default:
            if (!parseDate(p, n, y, mo, d)) return narrowText(p, n);
            if (n > 10) {
                if ((p[10] != ' ' && p[10] != 'T') || !parseTime(p + 11, n - 11, h, mi, s, micro)) {
                    return narrowText(p, n);
                }
            }
            return dateTimeOrText(PyDateTime_FromDateAndTime(y, mo, d, h, mi, s, micro), p, n);
    }
}

// The proleptic Gregorian date of a count of days since 1970-01-01, by
// 400-year eras counted from 0000-03-01 (so leap days fall last).
void civilFromDays(int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// Dates handed over as day counts, cached as the texts above are.
struct CachedDay {
    int64_t days;
    PyObject* value;
};
CachedDay dayCache[4096];

PyObject* arrayValue(const Variable* v, bool steal) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(v->get_length());
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = fromVariable(v->get_array_item(static_cast<size_t>(i)), steal);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

// A list handle's elements, read one by one as whatever they are.
PyObject* listValue(const Variable* v) {
    pantu::CoreObject* list = v->get_core_object();
    Owned count(pantucore_executeVARNList(pantu::VARNListCode::COUNT, list, pantu::MetaType::NONE, nullptr, nullptr));
    if (!count) return raiseLastError();
    PyObject* result = PyList_New(0);
    for (int64_t i = 1; result && i <= count->get_int64(); ++i) {
        Owned index(Variable::new_integer(static_cast<long long>(i)));
        Owned item(pantucore_executeVARNList(pantu::VARNListCode::GET, list, pantu::MetaType::VARIANT, index.get(), nullptr));
        PyObject* value = item ? fromVariable(item.get(), false) : raiseLastError();
        if (value == nullptr || PyList_Append(result, value) != 0) Py_CLEAR(result);
        Py_XDECREF(value);
    }
    return result;
}

}  // namespace

bool initValues() {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return false;
    PyObject* module = PyImport_ImportModule("decimal");
    if (module == nullptr) return false;
    decimalType = PyObject_GetAttrString(module, "Decimal");
    Py_DECREF(module);
    if (decimalType == nullptr || !PyType_Check(decimalType)) return false;
    decimalArguments = PyTuple_Pack(1, Py_None);
    if (decimalArguments == nullptr) return false;
    initDecimalMaker(decimalType);
    return true;
}

bool isSingleValue(PyObject* value) {
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value))
        return true;
    if (PySequence_Check(value)) return false;
    return value == Py_None || PyBool_Check(value) || PyLong_Check(value) || PyFloat_Check(value) ||
           PyDateTime_Check(value) || PyDate_Check(value) || PyTime_Check(value) ||
           PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(decimalType));
}

Variable* wideText(PyObject* text) {
    Py_ssize_t length = 0;
    wchar_t* wide = PyUnicode_AsWideCharString(text, &length);
    if (wide == nullptr) return nullptr;
    Variable* v = Variable::new_string(wide, static_cast<size_t>(length));
    PyMem_Free(wide);
    return v;
}

Variable* sequenceToArray(PyObject* sequence, ValueUse use) {
    PyObject* fast = PySequence_Fast(sequence, "a sequence of values is expected");
    if (fast == nullptr) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    Owned array(Variable::new_array(static_cast<size_t>(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Variable* item = toVariable(PySequence_Fast_GET_ITEM(fast, i), use);
        if (item == nullptr) {
            Py_DECREF(fast);
            return nullptr;
        }
        delete array->set_array_item(static_cast<size_t>(i), item);
    }
    Py_DECREF(fast);
    return array.release();
}

bool writeParameter(PyObject* value, Variable& view, ValueHold& hold) {
    if (value == Py_None) {
        viewScalar(view, Variable::NONE, 0);
        return true;
    }
    if (PyBool_Check(value)) {
        viewScalar(view, Variable::BOOL, value == Py_True ? 1 : 0);
        return true;
    }
    if (PyLong_Check(value)) return viewInteger(value, view, hold);
    if (PyFloat_Check(value)) {
        viewScalar(view, Variable::DOUBLE, 0);
        view.m_dData = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (PyUnicode_Check(value)) return viewText(value, view, hold);
    if (PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value)) return viewBytes(value, view, hold);
    if (PyDateTime_Check(value) || PyDate_Check(value) || PyTime_Check(value)) return viewDateTime(value, view, hold);
    int isDecimal = PyObject_IsInstance(value, decimalType);
    if (isDecimal < 0) return false;
    if (isDecimal) return viewDecimal(value, view, hold);
    PyErr_Format(PyExc_TypeError, "parameters of type %.100s cannot be sent to the server", Py_TYPE(value)->tp_name);
    return false;
}

Variable* toVariable(PyObject* value, ValueUse use) {
    const int plain = use == ValueUse::Sql ? 1 : isPlainValue(value);
    if (plain < 0) return nullptr;
    if (plain == 0) {
        if (PyObject_TypeCheck(value, &ReferenceType)) {
            Variable* holder = reinterpret_cast<Reference*>(value)->holder;
            if (holder == nullptr) {
                PyErr_SetString(PyExc_ValueError, "uninitialised Ref");
                return nullptr;
            }
            return Variable::new_varnreference(holder->get_core_object());
        }
        if (use == ValueUse::Result && (PyList_Check(value) || PyTuple_Check(value))) {
            return sequenceToArray(value, use);
        }
        // A host object: the library hands it back through the callback.
        if (use == ValueUse::Result) Py_INCREF(value);  // the library releases it with DECREF
        return Variable::new_extension_object(value);
    }
    Variable view(Variable::NONE);
    ValueHold hold;
    if (!writeParameter(value, view, hold)) return nullptr;
    return view.make_clone_COPY();
}

PyObject* fromVariable(const Variable* v, bool steal) {
    if (v == nullptr) Py_RETURN_NONE;
    switch (v->get_type()) {
        case Variable::NONE:
            Py_RETURN_NONE;
        case Variable::BOOL:
            return PyBool_FromLong(v->get_int64() != 0);
        case Variable::INT64:
            return PyLong_FromLongLong(v->get_int64());
        case Variable::INTEGER_CCHARS: {
            std::string text = v->get_string();
            return PyLong_FromString(text.c_str(), nullptr, 10);
        }
        case Variable::DOUBLE:
            return PyFloat_FromDouble(v->get_double());
        case Variable::DECIMAL:
            return decimalValue(v->get_int64(), v->get_scale());
        case Variable::DECIMAL_CCHARS: {
            std::string text = v->get_string() + "E" + std::to_string(v->get_scale());
            return decimalFromText(text.data(), text.size());
        }
        case Variable::BYTES:
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v->get_bytes()),
                                             static_cast<Py_ssize_t>(v->get_bytes() ? v->get_length() : 0));
        case Variable::CCHARS:
        case Variable::CCHARS_OREF:
            return narrowText(v->get_char_buffer(), static_cast<size_t>(v->get_length()));
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
            return wideValue(v->get_wchar_buffer(), v->get_wchar_buffer() ? static_cast<size_t>(v->get_length()) : 0);
        case Variable::UCHARS:
        case Variable::UCHARS_OREF: {
            int order = -1;  // little-endian: the units are in host order on this platform
            return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(v->get_char16_buffer()),
                                         static_cast<Py_ssize_t>(v->get_char16_buffer() ? v->get_length() * 2 : 0),
                                         "surrogatepass", &order);
        }
        case Variable::RAWBYTES: {
            Owned wide(v->convert_to_wstring_variable());
            if (!wide) return raiseLastError();
            return fromVariable(wide.get(), steal);
        }
        case Variable::EXT_OBJECT: {
            PyObject* object = static_cast<PyObject*>(v->get_pointer());
            if (object == nullptr) Py_RETURN_NONE;
            if (!steal) Py_INCREF(object);
            return object;
        }
        case Variable::ARRAY:
            return arrayValue(v, steal);
        case Variable::VARNLIST:
            return listValue(v);
        case Variable::DATE:
        case Variable::TIME:
        case Variable::DATETIME:
            return dateTimeValue(v);
        case Variable::METATYPE:
            return PyLong_FromLong(static_cast<long>(v->get_metatype()));
        default:
            break;
    }
    PyErr_Format(PyExc_TypeError, "the library returned a value of kind %d that has no Python form",
                 static_cast<int>(v->get_type()));
    return nullptr;
}

PyObject* dateFromDays(int64_t days) {
    CachedDay& entry = dayCache[static_cast<uint64_t>(days) & 4095u];
    if (entry.value != nullptr && entry.days == days) return Py_NewRef(entry.value);
    int y, mo, d;
    civilFromDays(days, y, mo, d);
    PyObject* value = PyDate_FromDate(y, mo, d);
    if (value == nullptr) return nullptr;
    Py_XSETREF(entry.value, Py_NewRef(value));
    entry.days = days;
    return value;
}

PyObject* dateTimeFromMicros(int64_t micros) {
    constexpr int64_t perDay = int64_t{86400} * 1000000;
    int64_t days = micros / perDay;
    int64_t rest = micros % perDay;
    if (rest < 0) {
        rest += perDay;
        --days;
    }
    int y, mo, d;
    civilFromDays(days, y, mo, d);
    const int64_t seconds = rest / 1000000;
    return PyDateTime_FromDateAndTime(y, mo, d, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                                      static_cast<int>(seconds % 60), static_cast<int>(rest % 1000000));
}

PyObject* rowToTuple(const Variable* row) {
    if (row == nullptr || row->get_type() != Variable::ARRAY) return fromVariable(row, false);
    const Py_ssize_t n = static_cast<Py_ssize_t>(row->get_length());
    PyObject* tuple = PyTuple_New(n);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = fromVariable(row->get_array_item(static_cast<size_t>(i)), false);
        if (item == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

}  // namespace pantu_py
