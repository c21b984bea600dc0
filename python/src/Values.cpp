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
#include <string>

#include "Extension.h"

namespace pantu_py {

namespace {

PyObject* decimalType = nullptr;

// ---- outgoing -----------------------------------------------------------------------------

Variable* textVariable(PyObject* text) {
    Py_ssize_t length = 0;
    if (PyUnicode_IS_ASCII(text)) {
        const char* data = PyUnicode_AsUTF8AndSize(text, &length);
        return data ? Variable::new_string(data, static_cast<size_t>(length)) : nullptr;
    }
    return wideText(text);
}

Variable* integerVariable(PyObject* value) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
        if (n == -1 && PyErr_Occurred()) return nullptr;
        return Variable::new_integer(n);
    }
    PyObject* digits = PyObject_Str(value);
    if (digits == nullptr) return nullptr;
    const char* text = PyUnicode_AsUTF8(digits);
    Variable* v = text ? Variable::new_integer(text) : nullptr;
    Py_DECREF(digits);
    return v;
}

// Decimal(sign, digits, exponent) as mantissa and scale; NaN and infinities
// have no form on the wire and are refused.
Variable* decimalVariable(PyObject* value) {
    PyObject* parts = PyObject_CallMethod(value, "as_tuple", nullptr);
    if (parts == nullptr) return nullptr;
    Variable* result = nullptr;
    PyObject* sign = PyTuple_GetItem(parts, 0);
    PyObject* digits = PyTuple_GetItem(parts, 1);
    PyObject* exponent = PyTuple_GetItem(parts, 2);
    if (sign && digits && exponent) {
        if (!PyLong_Check(exponent)) {
            raiseNamed("DataError", "a Decimal NaN or infinity cannot be sent");
        } else {
            long scale = PyLong_AsLong(exponent);
            if (scale < INT_MIN || scale > INT_MAX || (scale == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                raiseNamed("DataError", "Decimal exponent out of range");
            } else {
                std::string text = PyObject_IsTrue(sign) ? "-" : "";
                const Py_ssize_t n = PyTuple_GET_SIZE(digits);
                for (Py_ssize_t i = 0; i < n; ++i) {
                    text += static_cast<char>('0' + PyLong_AsLong(PyTuple_GET_ITEM(digits, i)));
                }
                if (n <= 18) {
                    result = Variable::new_decimal(std::stoll(text.empty() || text == "-" ? "0" : text),
                                                   static_cast<int>(scale));
                } else if (n <= 19) {
                    result = Variable::new_decimal(text.c_str(), static_cast<int>(scale));
                } else {
                    // The wire's decimal keeps 19 digits and would round the
                    // rest away silently; the exact text goes instead and the
                    // server reads it as the number it is.
                    PyObject* exact = PyObject_Str(value);
                    const char* digits = exact ? PyUnicode_AsUTF8(exact) : nullptr;
                    if (digits) result = Variable::new_string(digits);
                    Py_XDECREF(exact);
                }
            }
        }
    }
    Py_DECREF(parts);
    return result;
}

Variable* bytesVariable(PyObject* value) {
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) return nullptr;
    Variable* v = Variable::new_bytes_COPY(static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return v;
}

Variable* dateTimeVariable(PyObject* value) {
    char text[48];
    if (PyDateTime_Check(value)) {
        PyObject* zone = PyDateTime_DATE_GET_TZINFO(value);
        if (zone != Py_None) {
            raiseNamed("NotSupportedError", "a datetime with a time zone cannot be sent; convert it to local time first");
            return nullptr;
        }
        int micro = PyDateTime_DATE_GET_MICROSECOND(value);
        int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(value),
                              PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value),
                              PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                              PyDateTime_DATE_GET_SECOND(value));
        if (micro != 0) std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%06d", micro);
        return Variable::new_datetime_COPY(text);
    }
    if (PyDate_Check(value)) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value),
                      PyDateTime_GET_DAY(value));
        return Variable::new_date_COPY(text);
    }
    int micro = PyDateTime_TIME_GET_MICROSECOND(value);
    int n = std::snprintf(text, sizeof text, "%02d:%02d:%02d", PyDateTime_TIME_GET_HOUR(value),
                          PyDateTime_TIME_GET_MINUTE(value), PyDateTime_TIME_GET_SECOND(value));
    if (micro != 0) std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%06d", micro);
    return Variable::new_time_COPY(text);
}

// ---- incoming -------------------------------------------------------------------------------

PyObject* narrowText(const char* data, size_t length) {
    return PyUnicode_DecodeLatin1(data ? data : "", static_cast<Py_ssize_t>(length), nullptr);
}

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

// The value as Decimal reads it fastest: with a decimal point ("12.99",
// "-0.0042") for the common scales from -1 to -30, which gives the same
// digits and exponent as "1299E-2" without parsing an exponent; else
// mantissa "E" scale. Written without a temporary string.
PyObject* decimalValue(int64_t mantissa, int scale) {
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
        return decimalFromText(text, static_cast<size_t>(out - text));
    }
    char* end = std::to_chars(text, text + 24, mantissa).ptr;
    *end++ = 'E';
    end = std::to_chars(end, text + sizeof text, scale).ptr;
    return decimalFromText(text, static_cast<size_t>(end - text));
}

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
    return decimalType != nullptr;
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

Variable* toVariable(PyObject* value, ValueUse use) {
    if (value == Py_None) return Variable::new_none();
    if (PyBool_Check(value)) return Variable::new_bool(value == Py_True);
    if (PyLong_Check(value)) return integerVariable(value);
    if (PyFloat_Check(value)) return Variable::new_double(PyFloat_AS_DOUBLE(value));
    if (PyUnicode_Check(value)) return textVariable(value);
    if (PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value)) return bytesVariable(value);
    if (PyDateTime_Check(value) || PyDate_Check(value) || PyTime_Check(value)) return dateTimeVariable(value);
    int isDecimal = PyObject_IsInstance(value, decimalType);
    if (isDecimal < 0) return nullptr;
    if (isDecimal) return decimalVariable(value);
    if (use != ValueUse::Sql) {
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
    PyErr_Format(PyExc_TypeError, "parameters of type %.100s cannot be sent to the server", Py_TYPE(value)->tp_name);
    return nullptr;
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
