// Fetched decimals made without Decimal's constructor.
//
// Decimal(text) costs about a thousand instructions: its arguments are
// parsed by keyword, the current context is looked up, the text is copied,
// stripped and parsed digit by digit. A fetched decimal is a 64-bit mantissa
// and a scale, which is exactly one word of the object's own coefficient
// array. So the object is written directly, as the constructor would leave
// it for the same value.
//
// This relies on the layout of the C implementation's objects, which the
// standard library does not publish. The layout is therefore checked once at
// import, against objects the constructor makes, for every field written
// here; when anything differs (another build, the pure-Python module) every
// decimal goes through the constructor as before.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Extension.h"

namespace pantu_py {

namespace {

// The coefficient record of a decimal: sign and kind flags, exponent, count
// of digits, words used and held, and the words (base 10^19).
struct Coefficient {
    uint8_t flags;
    int64_t exponent;
    int64_t digits;
    int64_t length;
    int64_t allocated;
    uint64_t* words;
};

struct DecimalObject {
    PyObject_HEAD
    Py_hash_t hash;
    Coefficient value;
    uint64_t words[4];  // the object's own words: one value of up to 19 digits uses the first
};

constexpr uint8_t kNegative = 1;
constexpr uint8_t kStaticRecord = 16;  // the record lives in the object: never freed alone
constexpr uint8_t kStaticWords = 32;   // the words live in the object: never freed alone

PyTypeObject* directType = nullptr;  // set once the layout is confirmed

// The digits of `magnitude` (1 for 0): log10 estimated from its bit length,
// then corrected by one comparison. Setting the lowest bit changes no count
// (no power of ten above 1 is odd) and makes 0 count as 1.
int digitCount(uint64_t magnitude) {
    static constexpr uint64_t powers[20] = {1,
                                            10,
                                            100,
                                            1000,
                                            10000,
                                            100000,
                                            1000000,
                                            10000000,
                                            100000000,
                                            1000000000,
                                            10000000000,
                                            100000000000,
                                            1000000000000,
                                            10000000000000,
                                            100000000000000,
                                            1000000000000000,
                                            10000000000000000,
                                            100000000000000000,
                                            1000000000000000000,
                                            10000000000000000000u};
    const uint64_t odd = magnitude | 1;
    const int bits = 64 - __builtin_clzll(odd);
    const int estimate = (bits * 1233) >> 12;  // 1233 / 4096 is just above log10(2)
    return estimate + (odd >= powers[estimate] ? 1 : 0);
}

PyObject* writeDecimal(PyTypeObject* type, int64_t mantissa, int scale) {
    DecimalObject* made = PyObject_New(DecimalObject, type);
    if (made == nullptr) return nullptr;
    const bool negative = mantissa < 0;
    // The magnitude as unsigned: the most negative mantissa has no positive counterpart.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(mantissa) : static_cast<uint64_t>(mantissa);
    made->hash = -1;
    made->value.flags = static_cast<uint8_t>(kStaticRecord | kStaticWords | (negative ? kNegative : 0));
    made->value.exponent = scale;
    made->value.digits = digitCount(magnitude);
    made->value.length = 1;
    made->value.allocated = 4;
    made->value.words = made->words;
    made->words[0] = magnitude;
    return reinterpret_cast<PyObject*>(made);
}

// Whether the constructor's object for `text` holds what writeDecimal
// writes for `mantissa` and `scale`, and compares equal to such an object.
// The constructor's object is read first: an object is written only once
// its layout has shown to be the one assumed here.
bool sameAsConstructed(PyTypeObject* type, const char* text, int64_t mantissa, int scale) {
    PyObject* built = PyObject_CallFunction(reinterpret_cast<PyObject*>(type), "s", text);
    if (built == nullptr) {
        PyErr_Clear();
        return false;
    }
    const auto* a = reinterpret_cast<const DecimalObject*>(built);
    const uint64_t magnitude = mantissa < 0 ? 0 - static_cast<uint64_t>(mantissa) : static_cast<uint64_t>(mantissa);
    bool same = a->hash == -1 &&
                a->value.flags == (kStaticRecord | kStaticWords | (mantissa < 0 ? kNegative : 0)) &&
                a->value.exponent == scale && a->value.digits == digitCount(magnitude) && a->value.length == 1 &&
                a->value.allocated == 4 && a->value.words == a->words && a->words[0] == magnitude;
    if (same) {
        PyObject* written = writeDecimal(type, mantissa, scale);
        same = written != nullptr && PyObject_RichCompareBool(built, written, Py_EQ) == 1;
        Py_XDECREF(written);
    }
    Py_DECREF(built);
    if (PyErr_Occurred()) PyErr_Clear();
    return same;
}

}  // namespace

void initDecimalMaker(PyObject* decimalClass) {
    directType = nullptr;
    if (decimalClass == nullptr || !PyType_Check(decimalClass)) return;
    auto* type = reinterpret_cast<PyTypeObject*>(decimalClass);
    // An object of exactly this size, freed as a plain object, that no
    // constructor of a subclass or heap type sets up differently.
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(DecimalObject)) || type->tp_itemsize != 0 ||
        (type->tp_flags & (Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_HAVE_GC)) != 0 || type->tp_free != PyObject_Free ||
        type->tp_dealloc == nullptr) {
        return;
    }
    struct Case {
        const char* text;
        int64_t mantissa;
        int scale;
    };
    static const Case cases[] = {
        {"0", 0, 0},
        {"0.000", 0, -3},
        {"12.34", 1234, -2},
        {"-12.34", -1234, -2},
        {"1E+5", 1, 5},
        {"999999999999999999", 999999999999999999, 0},
        {"-9223372036854775808E-7", INT64_MIN, -7},
        {"9223372036854775807E+2147483647", INT64_MAX, 2147483647},
        {"-5E-2147483648", -5, INT32_MIN},
    };
    for (const Case& c : cases) {
        if (!sameAsConstructed(type, c.text, c.mantissa, c.scale)) return;
    }
    directType = type;
}

PyObject* decimalValue(int64_t mantissa, int scale) {
    if (directType != nullptr) return writeDecimal(directType, mantissa, scale);
    return decimalText(mantissa, scale);
}

}  // namespace pantu_py
