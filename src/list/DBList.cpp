// The list element codec. Every length read from a buffer is checked against
// the end of the list before a byte it covers is touched.
// One file on purpose, although it is long: each element kind's writer, reader
// and cross-type getters sit together, so a change to how a kind is encoded
// is made and checked against how it is decoded in one place.
#include "list/DBList.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "convert/CharacterSets.h"
#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "list/ListItem.h"
#include "list/ListConversions.h"
#include "list/VARNList.h"

namespace pantu {

namespace {

// ---- little helpers -----------------------------------------------------------

uint64_t readLE(const unsigned char* p, int n) {
    // Little-endian: byte n-1 is shifted in first, so {0x34, 0x12} with n = 2 gives 0x1234, and n
    // = 0 gives 0.
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void notList(const std::string& details) { throw CoreException(ERROR_NOT_LIST, details); }

[[noreturn]] void unknownType(ListType type) {
    throw CoreException(ERROR_UNKNOWN_TYPE, "type detected : " + std::to_string(static_cast<int>(type)));
}

// OREF kinds are written with the same encoding as their plain kinds and differ only in the type
// byte, so each test accepts both.
bool isNarrowText(ListType t) { return t == ITEM_BYTES || t == ITEM_OREF_BYTES; }
bool isUnicodeText(ListType t) { return t == ITEM_UNICODE || t == ITEM_OREF_UNICODE; }
bool isInteger(ListType t) { return t == ITEM_POSINT || t == ITEM_NEGINT; }
bool isDecimal(ListType t) { return t == ITEM_POSNUM || t == ITEM_NEGNUM; }
bool isDouble(ListType t) { return t == ITEM_DOUBLE || t == ITEM_COMPACT_DOUBLE; }
bool isText(ListType t) { return isNarrowText(t) || isUnicodeText(t); }

// allBelow(p, n, 0x80) is the ASCII test that lets a narrow element be handed out without
// decoding.
bool allBelow(const unsigned char* p, size_t n, unsigned limit) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] >= limit) return false;
    }
    return true;
}

template <typename Unit>
bool unitsAtMost(const Unit* p, size_t n, uint32_t limit) {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<uint32_t>(p[i]) > limit) return false;
    }
    return true;
}

// Each high surrogate must be followed by a low one; a lone low one passes.
template <typename Unit>
bool surrogatesValid(const Unit* p, size_t n) {
    // {0xD800, 0xDC00} passes, with i stepping over the low unit; a high unit at the end or one
    // followed by 0x0041 fails.
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = static_cast<uint32_t>(p[i]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= n) return false;
            uint32_t lo = static_cast<uint32_t>(p[i + 1]);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

std::u16string unitsOf(const unsigned char* data, int len) {
    // Two bytes per unit, low byte first; an odd last byte is dropped, so 5 bytes give 2 units.
    std::u16string units(static_cast<size_t>(len / 2), u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return units;
}

// A UTF-16 element of exactly one zero byte stands for the empty string.
bool isEmptyUnicodeMarker(const ListItem* item) { return item->getDataLength() == 1 && item->data()[0] == 0; }

// ---- integers ------------------------------------------------------------------

int64_t readInteger(const unsigned char* data, int len, bool negative) {
    // Negatives are sign-extended from their stored width: NEGINT {0xFE} gives 0xFE OR all ones
    // above bit 8, which is -2. The len < 8 test also keeps the shift below 64 bits, where it
    // would be undefined. With len 0 a NEGINT gives -1 and a POSINT gives 0.
    if (len > 8) notList("integer of " + std::to_string(len) + " bytes");
    uint64_t v = readLE(data, len);
    if (negative && len < 8) v |= ~uint64_t{0} << (8 * len);
    return static_cast<int64_t>(v);
}

// ---- doubles ---------------------------------------------------------------------

double readDouble(const unsigned char* data, int len, ListType type) {
    if (len > 8) notList("double of " + std::to_string(len) + " bytes");
    // Zero length is 0.0; setCompactDouble writes +0.0 this way, because every one of its bytes is
    // zero and gets dropped.
    if (len == 0) return 0.0;
    uint64_t word = 0;
    if (len == 8) {
        word = readLE(data, 8);
        double d;
        std::memcpy(&d, &word, sizeof d);
        return d;
    }
    // Compacted: the bytes are the most significant end of the value.
    word = readLE(data, len) << (8 * (8 - len));
    if (type == ITEM_COMPACT_DOUBLE) {
        double d;
        std::memcpy(&d, &word, sizeof d);
        return d;
    }
    // Under ITEM_DOUBLE a shortened value is a single whose bytes fill the top of the word: {0x80,
    // 0x3F} gives word 0x3F80 << 48, so the high 32 bits 0x3F800000 are 1.0f.
    uint32_t single = static_cast<uint32_t>(word >> 32);
    float f;
    std::memcpy(&f, &single, sizeof f);
    return static_cast<double>(f);
}

// ---- text helpers -----------------------------------------------------------------

void writeBytesElement(unsigned char* buffer, int& offset, const unsigned char* data, size_t len, uint8_t type) {
    // The prefix call returns where the data starts; the copy is skipped for len 0, so a null data
    // pointer never reaches memcpy.
    int at = DBList::addListLengthAndType(buffer, offset, len, type);
    if (len > 0) std::memcpy(buffer + at, data, len);
}

void writeUnicodeElement(unsigned char* buffer, int& offset, const std::u16string& units, bool isOref) {
    // The byte length is twice the unit count, and each unit is stored low byte first, the mirror
    // of unitsOf.
    int at = DBList::addListLengthAndType(buffer, offset, 2 * units.size(), isOref ? ITEM_OREF_UNICODE : ITEM_UNICODE);
    for (size_t i = 0; i < units.size(); ++i) {
        buffer[at + 2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        buffer[at + 2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
}

// Wide characters as UTF-16 units. Characters above U+FFFF become a surrogate
// pair rather than losing their high bits.
std::u16string wideToUnits(const wchar_t* text, size_t len) {
    // reserve(len) is only a lower bound, because a character above U+FFFF adds two units.
    std::u16string units;
    units.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]);
        if (c <= 0xFFFF) {
            units.push_back(static_cast<char16_t>(c));
        } else if (c <= 0x10FFFF) {
            // U+10000 becomes 0 after the subtraction and gives D800 DC00; U+10FFFF gives 0xFFFFF,
            // so DBFF DFFF. Values at or below 0xFFFF, surrogates included, pass through
            // unchanged.
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            throw CoreException("Invalid wide character");
        }
    }
    return units;
}

void writeWide(unsigned char* buffer, int& offset, const wchar_t* text, size_t len, bool isOref, VARNLocale locale) {
    uint8_t bytesType = isOref ? ITEM_OREF_BYTES : ITEM_BYTES;
    if (locale == Unicode) {
        // In the Unicode locale, text of characters up to 0xFF goes out as one byte each in a
        // bytes element; only when some character exceeds 0xFF is a UTF-16 element of two bytes
        // per unit written.
        if (unitsAtMost(text, len, 0xFF)) {
            int at = DBList::addListLengthAndType(buffer, offset, len, bytesType);
            for (size_t i = 0; i < len; ++i) buffer[at + i] = static_cast<unsigned char>(text[i]);
            return;
        }
        std::u16string units = wideToUnits(text, len);
        // A lone surrogate in the wide text passes wideToUnits unchanged and is caught here, so
        // L"\xD800" on its own throws.
        if (!surrogatesValid(units.data(), units.size())) throw CoreException("Bad surrogates");
        writeUnicodeElement(buffer, offset, units, isOref);
        return;
    }
    // In the other locales only ASCII is copied as is; any other text is narrowed through the
    // locale into exactly len bytes, one per character.
    if (unitsAtMost(text, len, 0x7F)) {
        int at = DBList::addListLengthAndType(buffer, offset, len, bytesType);
        for (size_t i = 0; i < len; ++i) buffer[at + i] = static_cast<unsigned char>(text[i]);
        return;
    }
    std::unique_ptr<unsigned char[]> narrow(new unsigned char[len]);
    ListConversions::narrowWide(text, len, locale, narrow.get());
    writeBytesElement(buffer, offset, narrow.get(), len, bytesType);
}

void writeUtf16(unsigned char* buffer, int& offset, const char16_t* text, size_t len, bool isOref,
                VARNLocale locale) {
    uint8_t bytesType = isOref ? ITEM_OREF_BYTES : ITEM_BYTES;
    // The Unicode locale sends units up to 0xFF as single bytes; the other locales take only ASCII
    // directly, since higher byte values depend on the character set.
    uint32_t limit = (locale == Unicode) ? 0xFF : 0x7F;
    if (unitsAtMost(text, len, limit)) {
        int at = DBList::addListLengthAndType(buffer, offset, len, bytesType);
        for (size_t i = 0; i < len; ++i) buffer[at + i] = static_cast<unsigned char>(text[i]);
        return;
    }
    if (locale == Unicode) {
        if (!surrogatesValid(text, len)) throw CoreException("Bad surrogates");
        writeUnicodeElement(buffer, offset, std::u16string(text, len), isOref);
        return;
    }
    // The buffer is value-initialised, so any byte the narrowing leaves unwritten is zero.
    std::unique_ptr<unsigned char[]> narrow(new unsigned char[len]());
    ListConversions::narrowUtf16(text, len, locale, narrow.get());
    writeBytesElement(buffer, offset, narrow.get(), len, bytesType);
}

// Writes a decimal given as digits (optional leading "-") and a scale.
void writeDecimalDigits(unsigned char* buffer, int& offset, const std::string& digits, int scale) {
    // encodeDecimal either gives a double or a mantissa with an exponent; the exponent is written
    // as one signed byte.
    ListConversions::Decimal d = ListConversions::encodeDecimal(digits, scale);
    if (d.isDouble) {
        DBList::set(buffer, offset, d.doubleValue, false);
        return;
    }
    // A zero mantissa goes out as the integer 0 rather than as a decimal, the same as in set(long,
    // scale).
    if (d.mantissa == 0) {
        long zero = 0;
        DBList::set(buffer, offset, zero);
        return;
    }
    DBList::writeInteger(buffer, offset, d.mantissa, ITEM_POSNUM, ITEM_NEGNUM, true, static_cast<int8_t>(d.exponent));
}

size_t saturatingRoom(uint64_t len) {
    // Beyond 2^40 bytes the estimate saturates at SIZE_MAX / 4, the same cap the ARRAY sum uses;
    // otherwise it counts the data, its length bytes and the type byte.
    if (len > (uint64_t{1} << 40)) return SIZE_MAX / 4;
    return static_cast<size_t>(len) + DBList::getbytesForLength(static_cast<size_t>(len)) + 1;
}

// ---- Variables read out of elements ---------------------------------------------------

bool borrowing() { return CoreOption::get_BORROW_BUFFER_ELEMENTS(); }

// mayBorrow lets a caller insist on a copy; borrowing also needs the BORROW_BUFFER_ELEMENTS option
// to be on.
Variable* narrowTextVariable(const ListItem* item, bool isOref, bool mayBorrow) {
    const char* p = reinterpret_cast<const char*>(item->data());
    size_t n = static_cast<size_t>(item->getDataLength());
    return Variable::new_string(isOref, p, n, mayBorrow && borrowing() ? Variable::BORROW_DATA : Variable::COPY_DATA);
}

// 8-bit bytes decoded with the character set, as UCHARS or WCHARS.
Variable* decodedVariable(const unsigned char* data, size_t n, VARNLocale locale, bool isOref) {
    // The CHAR16_OUT option decides whether decoded text becomes a char16_t string or a wchar_t
    // string.
    if (CoreOption::get_CHAR16_OUT()) {
        std::u16string text = ListConversions::decodeToUtf16(data, n, locale);
        return Variable::new_string(isOref, text.data(), text.size(), Variable::COPY_DATA);
    }
    std::wstring text = ListConversions::decodeToWide(data, n, locale);
    return Variable::new_string(isOref, text.data(), text.size(), Variable::COPY_DATA);
}

Variable* unicodeVariable(const ListItem* item, bool isOref) {
    // The one-zero-byte marker becomes an empty string of whichever width the option picks.
    if (isEmptyUnicodeMarker(item)) {
        return CoreOption::get_CHAR16_OUT() ? Variable::new_string(isOref, u"", 0, Variable::COPY_DATA)
                                            : Variable::new_string(isOref, L"", 0, Variable::COPY_DATA);
    }
    std::u16string units = unitsOf(item->data(), item->getDataLength());
    if (!surrogatesValid(units.data(), units.size())) throw CoreException("Bad surrogates");
    if (CoreOption::get_CHAR16_OUT()) return Variable::new_string(isOref, units.data(), units.size(), Variable::COPY_DATA);
    // Each UTF-16 unit becomes one wchar_t, so a surrogate pair stays as two units in the wide
    // string.
    std::wstring wide(units.begin(), units.end());
    return Variable::new_string(isOref, wide.data(), wide.size(), Variable::COPY_DATA);
}

Variable* bytesVariable(const unsigned char* data, size_t n, bool borrow) {
    return Variable::new_bytes(data, n, borrow ? Variable::BORROW_DATA : Variable::COPY_DATA);
}

MetaType nonNullKind(MetaType t) {
    int v = static_cast<int>(t);
    // Each kind in the nullable range maps to the kind 8 positions later, so the enum order must
    // keep every nullable kind exactly 8 below its non-null kind; other kinds are returned
    // unchanged.
    if (v >= static_cast<int>(MetaType::NULLABLE_BOOL) && v <= static_cast<int>(MetaType::NULLABLE_VARIANT)) {
        return static_cast<MetaType>(v + 8);
    }
    return t;
}

bool isNullableKind(MetaType t) {
    int v = static_cast<int>(t);
    return v >= static_cast<int>(MetaType::NULLABLE_BOOL) && v <= static_cast<int>(MetaType::NULLABLE_VARIANT);
}

// ---- diagnostic text ------------------------------------------------------------------

constexpr size_t kDisplayLimit = 512;
// The depth cap bounds the recursion through bytes elements that themselves parse as lists.
constexpr int kMaxNesting = 32;

bool parsesAsList(const unsigned char* data, size_t n) {
    // True only when the elements chain exactly to n: {3, type, x} is one 3-byte element ending at
    // 3. A malformed element makes next return -1, and empty data returns false, so an empty bytes
    // element prints as text.
    if (n == 0) return false;
    int offset = 0;
    while (offset >= 0 && static_cast<size_t>(offset) < n) offset = DBList::next(data, offset, n);
    return offset >= 0 && static_cast<size_t>(offset) == n;
}

std::string displayList(const unsigned char* buffer, size_t length, int depth);

std::string displayElement(const ListItem& item, size_t length, int depth, bool& stop) {
    ListType t = item.getType();
    // An undefined element prints as null; a placeholder or an empty bytes element prints as
    // empty.
    if (t == ITEM_UNDEF) return "null";
    if (item.isNull()) return "empty";
    const unsigned char* p = item.data();
    size_t n = static_cast<size_t>(item.getDataLength());
    char text[64];
    switch (t) {
        case ITEM_POSINT:
        case ITEM_NEGINT:
            std::snprintf(text, sizeof text, "%lli", static_cast<long long>(readInteger(p, item.getDataLength(), t == ITEM_NEGINT)));
            return text;
        case ITEM_POSNUM:
        case ITEM_NEGNUM: {
            long mantissa = 0;
            int exponent = 0;
            DBList::read(p, item.getDataLength(), t, mantissa, exponent);
            // A decimal is shown through a double as mantissa times ten to the exponent: 123 with
            // -2 prints 1.23.
            std::snprintf(text, sizeof text, "%g", static_cast<double>(mantissa) * std::pow(10.0, exponent));
            return text;
        }
        case ITEM_DOUBLE:
            // Only ITEM_DOUBLE is shown here; a compact double reaches the default case and ends
            // the text.
            std::snprintf(text, sizeof text, "%g", readDouble(p, item.getDataLength(), t));
            return text;
        case ITEM_UNICODE:
            return std::string(reinterpret_cast<const char*>(p), n);
        case ITEM_BYTES: {
            size_t after = static_cast<size_t>(item.getNextOffset());
            // A bytes element followed by a byte 1 (an undefined element) is shown as text without
            // trying to parse it as a nested list.
            bool followedByOne = after < length && item.getBuffer()[after] == 1;
            if (!followedByOne && depth < kMaxNesting && parsesAsList(p, n)) return displayList(p, n, depth + 1);
            return std::string(reinterpret_cast<const char*>(p), n);
        }
        default:
            // An unknown type ends the text, and the elements shown so far are still returned.
            stop = true;
            return std::string();
    }
}

std::string displayList(const unsigned char* buffer, size_t length, int depth) {
    std::string out = "$lb(";
    // The item walks the buffer; a malformed element makes next throw, which ends the text below.
    ListItem item(const_cast<unsigned char*>(buffer), length);
    bool first = true;
    while (item.hasNext()) {
        try {
            item.next();
        } catch (const CoreException&) {
            break;  // a diagnostic shows what can be read
        }
        bool stop = false;
        std::string element;
        try {
            element = displayElement(item, length, depth, stop);
        } catch (const CoreException&) {
            stop = true;  // an element whose data cannot be read ends the text, like an unknown type
        }
        if (stop) break;
        if (!first) out += ",";
        first = false;
        // An element over 512 characters is shown as "..."; once the text passes 512, "..." closes
        // it. Since out is at most 512 before an append, the result stays at or below 1029
        // characters: 512, a comma, 512, "..." and ")".
        out += element.size() > kDisplayLimit ? std::string("...") : element;
        if (out.size() > kDisplayLimit) {
            out += "...";
            break;
        }
    }
    return out + ")";
}

}  // namespace

// Both maps are bound to the character-set tables during static initialisation.
const std::map<VARNLocale, std::string>& DBList::toUnixLocale = CharacterSets::toUnixLocale();
const std::map<VARNLocale, std::string>& DBList::toICONVLocale = CharacterSets::toICONVLocale();

// ---- prefix ----------------------------------------------------------------------


int DBList::addLongLengthAndType(unsigned char* buffer, int& offset, size_t len, uint8_t type) {
    // The long form carries a 32-bit length; offsets are ints.
    if (len >= 0xFFFFFFFFu || static_cast<uint64_t>(offset) + len + 8 > static_cast<uint64_t>(INT_MAX)) {
        // A len of 0xFFFFFFFF or more would make len + 1 overflow the 32-bit field, and the second
        // test keeps offset, the 8 header bytes and the data within int range.
        throw CoreException(ERROR_LARGE_ARG, "list element of " + std::to_string(len) + " bytes");
    }
    int o = offset;
    int data;
    // The stored length counts the type byte, hence len + 1. len 5 gives {7, type, 5 bytes}; len
    // 300 gives {0, 0x2D, 0x01, type, ...}, since 301 is 0x012D; len 70000 gives three zero bytes,
    // the four-byte 70001 and the type.
    if (len + 1 <= 254) {
        buffer[o] = static_cast<unsigned char>(len + 2);
        buffer[o + 1] = type;
        data = o + 2;
    } else if (len + 1 <= 65535) {
        buffer[o] = 0;
        writeLE(buffer + o + 1, len + 1, 2);
        buffer[o + 3] = type;
        data = o + 4;
    } else {
        buffer[o] = 0;
        buffer[o + 1] = 0;
        buffer[o + 2] = 0;
        writeLE(buffer + o + 3, len + 1, 4);
        buffer[o + 7] = type;
        data = o + 8;
    }
    // offset moves past the data the caller has yet to write, and the returned position is where
    // that data goes.
    offset = data + static_cast<int>(len);
    return data;
}

void DBList::getListElement(ListItem& item) {
    const unsigned char* b = item.getBuffer();
    const uint64_t end = item.getListBufferEnd();
    const int64_t o = item.getNextOffset();
    // The offset is checked before its first byte is read.
    if (o < 0 || static_cast<uint64_t>(o) >= end) notList("no element at offset " + std::to_string(o));
    auto need = [&](uint64_t upTo) {
        if (upTo > end) notList("element at offset " + std::to_string(o) + " extends past the end of the list");
    };
    const unsigned a = b[o];
    // A single byte 1 is an undefined element with no type and no data.
    if (a == 1) {
        item.setElement(static_cast<int>(o + 1), 0, ITEM_UNDEF, true, static_cast<int>(o + 1));
        return;
    }
    if (a >= 2) {
        // In the short form the first byte is the whole element's size: {4, t, x, y} has 2 data
        // bytes and the next element at o + 4.
        need(static_cast<uint64_t>(o) + a);
        ListType type = static_cast<ListType>(b[o + 1]);
        int len = static_cast<int>(a) - 2;
        // A placeholder or an empty bytes element is null; the SQL empty string {3, BYTES, 0} is
        // not, since its length is 1.
        bool isNull = type == ITEM_PLACEHOLDER || (type == ITEM_BYTES && len == 0);
        item.setElement(static_cast<int>(o + 2), len, type, isNull, static_cast<int>(o + a));
        return;
    }
    // The two length bytes are checked before they are read.
    need(static_cast<uint64_t>(o) + 3);
    uint64_t length = readLE(b + o + 1, 2);
    uint64_t typeAt = static_cast<uint64_t>(o) + 3;
    if (length == 0) {
        need(static_cast<uint64_t>(o) + 7);
        length = readLE(b + o + 3, 4);
        typeAt = static_cast<uint64_t>(o) + 7;
        // A zero four-byte length is rejected: the length counts the type byte, and length - 1
        // would be negative.
        if (length == 0) notList("long element of length 0 at offset " + std::to_string(o));
    }
    need(typeAt + length);
    // The data follows the type byte and is one shorter than the stored length; the long forms are
    // never null.
    item.setElement(static_cast<int>(typeAt + 1), static_cast<int>(length - 1), static_cast<ListType>(b[typeAt]), false,
                    static_cast<int>(typeAt + length));
}

int DBList::next(const unsigned char* buffer, int offset, size_t end) {
    // Returns -1 instead of throwing, so parsesAsList can probe bytes that may not be a list.
    ListItem item(const_cast<unsigned char*>(buffer), end);
    item.setNextOffset(offset);
    try {
        getListElement(item);
    } catch (const CoreException&) {
        return -1;
    }
    return item.getNextOffset();
}

// ---- writers -----------------------------------------------------------------------


void DBList::set(unsigned char* buffer, int& offset, const unsigned long& value) {
    // The bits are kept: a value above LONG_MAX is written as the negative long with the same
    // bits.
    long same = static_cast<long>(value);
    set(buffer, offset, same);
}

void DBList::set(unsigned char* buffer, int& offset, const bool& value) {
    // A bool is written as the integer 1 or 0.
    long v = value ? 1 : 0;
    set(buffer, offset, v);
}

void DBList::set(unsigned char* buffer, int& offset, const long& mantissa, int scale) {
    // A 64-bit mantissa never has more than 19 digits: only an exponent
    // outside one signed byte needs the digit-by-digit normalisation.
    if (scale >= -128 && scale <= 127) {
        // set(123, -2) writes a POSNUM with exponent byte -2 and mantissa 123, and a zero mantissa
        // becomes the integer 0.
        if (mantissa == 0) {
            long zero = 0;
            set(buffer, offset, zero);
        } else {
            writeInteger(buffer, offset, mantissa, ITEM_POSNUM, ITEM_NEGNUM, true, static_cast<int8_t>(scale));
        }
        return;
    }
    // std::to_string gives a leading "-" for negatives, the form writeDecimalDigits expects; e.g.
    // a scale of -200 takes this path.
    writeDecimalDigits(buffer, offset, std::to_string(mantissa), scale);
}

void DBList::set(unsigned char* buffer, int& offset, const char* digits, size_t len, int scale) {
    // A null digit pointer is treated as empty text.
    writeDecimalDigits(buffer, offset, digits ? std::string(digits, len) : std::string(), scale);
}

void DBList::set(unsigned char* buffer, int& offset, const std::string& digits, int scale) {
    writeDecimalDigits(buffer, offset, digits, scale);
}

void DBList::setCompactDouble(unsigned char* buffer, int& offset, double value) {
    // A double that survives the round trip through a single is sent as the
    // single; the conversion is only done where it is defined.
    bool asSingle = false;
    float single = 0.0f;
    // 0.1 is not exact as a single and goes out as an 8-byte compact double; 1e300 exceeds the
    // float range and is never converted at all.
    if (!std::isnan(value) && (std::isinf(value) || std::fabs(value) <= std::numeric_limits<float>::max())) {
        single = static_cast<float>(value);
        asSingle = static_cast<double>(single) == value;
    }
    uint64_t bits;
    int width;
    if (asSingle) {
        uint32_t b32;
        std::memcpy(&b32, &single, sizeof b32);
        bits = b32;
        width = 4;
    } else {
        std::memcpy(&bits, &value, sizeof bits);
        width = 8;
    }
    // Drop the zero bytes at the least significant end.
    int skip = 0;
    while (skip < width && ((bits >> (8 * skip)) & 0xFF) == 0) ++skip;
    int at = addListLengthAndType(buffer, offset, static_cast<size_t>(width - skip),
                                  asSingle ? ITEM_DOUBLE : ITEM_COMPACT_DOUBLE);
    // The shift removes the dropped low bytes, and the remaining width - skip bytes are written
    // low first.
    writeLE(buffer + at, bits >> (8 * skip), width - skip);
}

void DBList::set(unsigned char* buffer, int& offset, const unsigned char* data, size_t len, bool bUnicode,
                 bool isOref) {
    // The type comes from the two flags alone; the bytes are written as given, with no check or
    // conversion.
    uint8_t type = bUnicode ? (isOref ? ITEM_OREF_UNICODE : ITEM_UNICODE) : (isOref ? ITEM_OREF_BYTES : ITEM_BYTES);
    // Null data is written as an empty element.
    writeBytesElement(buffer, offset, data, data ? len : 0, type);
}


// A null C string is written as empty text.
void DBList::set(unsigned char* buffer, int& offset, const char* text, bool isOref, VARNLocale locale) {
    set(buffer, offset, text, text ? std::strlen(text) : 0, isOref, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const std::string& text, bool isOref, VARNLocale locale) {
    set(buffer, offset, text.data(), text.size(), isOref, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const wchar_t* text, size_t len, bool isOref,
                 VARNLocale locale) {
    // A null pointer is written as empty text whatever len says.
    writeWide(buffer, offset, text, text ? len : 0, isOref, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const std::wstring& text, bool isOref, VARNLocale locale) {
    set(buffer, offset, text.data(), text.size(), isOref, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const char16_t* text, size_t len, bool isOref,
                 VARNLocale locale) {
    // A null pointer is written as empty text whatever len says.
    writeUtf16(buffer, offset, text, text ? len : 0, isOref, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const std::u16string& text, bool isOref, VARNLocale locale) {
    set(buffer, offset, text.data(), text.size(), isOref, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const COREF& oref) {
    set(buffer, offset, oref.val, true, Unicode);
}

void DBList::set(unsigned char* buffer, int& offset, const WOREF& oref, VARNLocale locale) {
    set(buffer, offset, oref.val, true, locale);
}

void DBList::set(unsigned char* buffer, int& offset, const UOREF& oref, VARNLocale locale) {
    set(buffer, offset, oref.val, true, locale);
}



void DBList::setEmpty(unsigned char* buffer, int& offset) { setNull(buffer, offset); }

void DBList::setSQLEmptyString(unsigned char* buffer, int& offset) {
    // The SQL empty string is one zero byte under ITEM_BYTES, a 3-byte element, because an empty
    // bytes element reads back as null.
    buffer[offset++] = 3;
    buffer[offset++] = ITEM_BYTES;
    buffer[offset++] = 0;
}

void DBList::set(unsigned char* buffer, int& offset, const Variable* value, VARNLocale locale, bool compDouble) {
    // A null Variable and a NONE Variable both become a null element.
    if (value == nullptr) {
        setNull(buffer, offset);
        return;
    }
    const size_t len = static_cast<size_t>(value->m_iLength);
    switch (value->m_iType) {
        case Variable::NONE:
            setNull(buffer, offset);
            return;
        // BOOL and INT64 both keep their value in m_iData and are written as integers.
        case Variable::BOOL:
        case Variable::INT64: {
            long v = value->m_iData;
            set(buffer, offset, v);
            return;
        }
        case Variable::DOUBLE:
            set(buffer, offset, value->m_dData, compDouble);
            return;
        case Variable::DECIMAL: {
            long mantissa = value->m_iData;
            set(buffer, offset, mantissa, value->m_iScale);
            return;
        }
        // The digit text with its scale goes through encodeDecimal like any decimal text.
        case Variable::DECIMAL_CCHARS:
            set(buffer, offset, value->m_cData, value->m_cData ? len : 0, value->m_iScale);
            return;
        // Integer text, plain text and dates go out as narrow text in the given locale.
        case Variable::INTEGER_CCHARS:
        case Variable::CCHARS:
        case Variable::DATE:
        case Variable::TIME:
        case Variable::DATETIME:
            set(buffer, offset, value->m_cData, len, false, locale);
            return;
        case Variable::CCHARS_OREF:
            set(buffer, offset, value->m_cData, len, true, locale);
            return;
        // BYTES and RAWBYTES are written raw under ITEM_BYTES, never as UTF-16.
        case Variable::BYTES:
        case Variable::RAWBYTES:
            set(buffer, offset, value->m_bData, len, false, false);
            return;
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
            set(buffer, offset, value->m_wData, len, value->m_iType == Variable::WCHARS_OREF, locale);
            return;
        case Variable::UCHARS:
        case Variable::UCHARS_OREF:
            set(buffer, offset, value->m_uData, len, value->m_iType == Variable::UCHARS_OREF, locale);
            return;
        case Variable::ARRAY:
            // An array's elements are written one after another into the same list, not as a
            // nested element; nested arrays are flattened the same way.
            for (size_t i = 0; i < len && value->m_vaData; ++i) set(buffer, offset, value->m_vaData[i], locale, compDouble);
            return;
        case Variable::VARNLIST: {
            const VARNList* list = static_cast<const VARNList*>(value->get_core_object());
            if (list == nullptr) throw CoreException(ERROR_UNKNOWN_ARG);
            // A list that uses compact doubles is refused when compDouble is off; otherwise its
            // bytes are embedded as one bytes element.
            if (!compDouble && list->isCompactDoubleEnabled()) throw CoreException(ERROR_UNKNOWN_ARG);
            writeBytesElement(buffer, offset, list->data(), list->data() ? static_cast<size_t>(list->size()) : 0,
                              ITEM_BYTES);
            return;
        }
        default:
            throw CoreException(ERROR_UNKNOWN_ARG);
    }
}

void DBList::set_saved_offset_type_as_pass_by_reference(unsigned char* buffer, int offset) {
    // The type byte is found the same way getListElement finds it for each prefix form.
    unsigned a = buffer[offset];
    if (a == 1) return;  // undefined: no type byte to mark
    int typeAt = offset + 1;
    // Two zero length bytes mean the four-byte form with the type at offset + 7; otherwise the
    // two-byte form has it at offset + 3.
    if (a == 0) typeAt = (buffer[offset + 1] == 0 && buffer[offset + 2] == 0) ? offset + 7 : offset + 3;
    // The mark is added to the type byte itself; the length and the data are left untouched.
    buffer[typeAt] = static_cast<unsigned char>(buffer[typeAt] + PASS_BY_REFERENCE_MARK);
}

size_t DBList::estimateSize(const Variable* value) {
    // A null Variable, like NONE, is counted as 2 bytes.
    if (value == nullptr) return 2;
    const uint64_t len = value->m_iLength;
    switch (value->m_iType) {
        case Variable::NONE:
            return 2;
        case Variable::BOOL:
        case Variable::INT64:
        case Variable::DOUBLE:
            // 8 data bytes plus 2 prefix bytes give 10; a decimal adds its exponent byte, giving
            // 11.
            return 10;
        case Variable::DECIMAL:
        case Variable::DECIMAL_CCHARS:
            return 11;
        case Variable::INTEGER_CCHARS:
        case Variable::CCHARS:
        case Variable::CCHARS_OREF:
        case Variable::DATE:
        case Variable::TIME:
        case Variable::DATETIME:
        case Variable::BYTES:
        case Variable::RAWBYTES:
            // One byte per unit: narrowing in a non-Unicode locale keeps len bytes as well.
            return saturatingRoom(len);
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
            // 4 bytes per wchar_t, since a character above U+FFFF takes two UTF-16 units of two
            // bytes each.
            return len > (uint64_t{1} << 40) ? SIZE_MAX / 4 : saturatingRoom(4 * len);
        case Variable::UCHARS:
        case Variable::UCHARS_OREF:
            // Two bytes per UTF-16 unit, the most a unit ever takes in an element.
            return len > (uint64_t{1} << 40) ? SIZE_MAX / 4 : saturatingRoom(2 * len);
        case Variable::VARNLIST: {
            const VARNList* list = static_cast<const VARNList*>(value->get_core_object());
            return saturatingRoom(list ? list->size() : 0);
        }
        case Variable::ARRAY: {
            size_t total = 0;
            for (uint64_t i = 0; i < len && value->m_vaData; ++i) {
                size_t one = estimateSize(value->m_vaData[i]);
                // The sum saturates at SIZE_MAX / 4, so many large parts never wrap around.
                total = (one > SIZE_MAX / 4 - total) ? SIZE_MAX / 4 : total + one;
            }
            return total;
        }
        default:
            return 0;
    }
}

// ---- readers of one element's data ---------------------------------------------------------

void DBList::read(const unsigned char* data, int len, ListType type, double& value) {
    // Each read accepts only its own type family and converts nothing; the get methods convert
    // across types.
    if (!isDouble(type)) throw CoreException("The item you try to read is not a double");
    value = readDouble(data, len, type);
}

void DBList::read(const unsigned char* data, int len, ListType type, long& value) {
    if (!isInteger(type)) throw CoreException("The item you try to read is not an integer");
    value = readInteger(data, len, type == ITEM_NEGINT);
}

void DBList::read(const unsigned char* data, int len, ListType type, long& mantissa, int& exponent) {
    if (!isDecimal(type)) throw CoreException("The item you try to read is not a decimal");
    if (len < 1) notList("decimal without exponent byte");
    // The exponent is a signed byte and the rest is the mantissa: {0xFE, 0x7B} under POSNUM gives
    // exponent -2 and mantissa 123, which is 1.23.
    exponent = static_cast<int8_t>(data[0]);
    mantissa = readInteger(data + 1, len - 1, type == ITEM_NEGNUM);
}

void DBList::read(const unsigned char* data, int len, ListType type, const char** text, size_t& textLen) {
    if (text == nullptr) throw CoreException("Cannot read data in nullptr");
    if (!isNarrowText(type)) throw CoreException("The item you try to read is not a string");
    *text = reinterpret_cast<const char*>(data);
    textLen = static_cast<size_t>(len);
}

void DBList::read(const unsigned char* data, int len, ListType type, std::string& text) {
    if (!isNarrowText(type)) throw CoreException("The item you try to read is not a string");
    text.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

void DBList::read(const unsigned char* data, int len, ListType type, const wchar_t** text, size_t& textLen) {
    if (text == nullptr) throw CoreException("Cannot read data in nullptr");
    std::wstring wide;
    read(data, len, type, wide);
    // The array is allocated with new[] and ends in a zero unit; releasing it with delete[] is
    // left to the caller.
    wchar_t* out = new wchar_t[wide.size() + 1];
    std::memcpy(out, wide.data(), wide.size() * sizeof(wchar_t));
    out[wide.size()] = 0;
    *text = out;
    textLen = wide.size();
}

void DBList::read(const unsigned char* data, int len, ListType type, std::wstring& text) {
    // Only UTF-16 elements are accepted, and each unit becomes one wchar_t.
    if (!isUnicodeText(type)) throw CoreException("The item you try to read is not a wide string");
    std::u16string units = unitsOf(data, len);
    text.assign(units.begin(), units.end());
}

void DBList::read(const unsigned char* data, int len, ListType type, const char16_t** text, size_t& textLen) {
    if (text == nullptr) throw CoreException("Cannot read data in nullptr");
    std::u16string units;
    read(data, len, type, units);
    char16_t* out = new char16_t[units.size() + 1];
    std::memcpy(out, units.data(), units.size() * sizeof(char16_t));
    out[units.size()] = 0;
    *text = out;
    textLen = units.size();
}

void DBList::read(const unsigned char* data, int len, ListType type, std::u16string& text) {
    if (!isUnicodeText(type)) throw CoreException("The item you try to read is not a wide string");
    text = unitsOf(data, len);
}

void DBList::read(const unsigned char* data, int len, ListType type, COREF& oref) {
    // Only an OREF bytes element is accepted here; the plain kind throws.
    if (type != ITEM_OREF_BYTES) throw CoreException("The item you try to read is not a string OREF");
    oref.val.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

void DBList::read(const unsigned char* data, int len, ListType type, WOREF& oref) {
    // Only an OREF UTF-16 element is accepted, and each unit becomes one wchar_t.
    if (type != ITEM_OREF_UNICODE) throw CoreException("The item you try to read is not a wide string OREF");
    std::u16string units = unitsOf(data, len);
    oref.val.assign(units.begin(), units.end());
}

void DBList::read(const unsigned char* data, int len, ListType type, UOREF& oref) {
    if (type != ITEM_OREF_UNICODE) throw CoreException("The item you try to read is not a wide string OREF");
    oref.val = unitsOf(data, len);
}

// ---- cross-type getters ------------------------------------------------------------------------

void DBList::get(const ListItem* item, bool& value) {
    // false is the default, so a null element and an unknown type both leave it false.
    value = false;
    if (item->isNull()) return;
    ListType t = item->getType();
    const unsigned char* p = item->data();
    int n = item->getDataLength();
    if (isText(t)) {
        try {
            int exponent = 0;
            std::string notFinite;
            long mantissa = isNarrowText(t) ? ListConversions::parseDecimal(exponent, notFinite, reinterpret_cast<const char*>(p), n)
                                            : ListConversions::parseDecimal(exponent, notFinite, unitsOf(p, n));
            // Text is true when it parses as a nonzero number or as a non-finite word; text that
            // does not parse is false rather than an error.
            value = mantissa != 0 || !notFinite.empty();
        } catch (const CoreException&) {
            value = false;
        }
    } else if (isInteger(t)) {
        value = readInteger(p, n, t == ITEM_NEGINT) != 0;
    } else if (isDecimal(t)) {
        long mantissa = 0;
        int exponent = 0;
        read(p, n, t, mantissa, exponent);
        value = mantissa != 0;
    } else if (isDouble(t)) {
        value = readDouble(p, n, t) != 0.0;
    }
}

void DBList::get(const ListItem* item, long& value, std::string& bigint) {
    value = 0;
    if (item->isNull()) return;
    ListType t = item->getType();
    const unsigned char* p = item->data();
    int n = item->getDataLength();
    if (isNarrowText(t)) {
        // bigint is passed to each conversion and is left for the caller to read afterwards.
        value = ListConversions::parseInt(bigint, reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else if (isUnicodeText(t)) {
        value = ListConversions::parseInt(bigint, unitsOf(p, n));
    } else if (isInteger(t)) {
        value = readInteger(p, n, t == ITEM_NEGINT);
    } else if (isDecimal(t)) {
        long mantissa = 0;
        int exponent = 0;
        read(p, n, t, mantissa, exponent);
        value = ListConversions::toInteger(mantissa, exponent, bigint);
    } else if (isDouble(t)) {
        double d = readDouble(p, n, t);
        // Infinity and NaN have no integer value and throw distinct errors.
        if (std::isinf(d)) throw CoreException(ERROR_INF_TO_INT);
        if (std::isnan(d)) throw CoreException(ERROR_NAN_TO_INT);
        value = ListConversions::toInteger(d, bigint);
    } else {
        unknownType(t);
    }
}

void DBList::get(const ListItem* item, unsigned long& value) {
    long signedValue = 0;
    std::string bigint;
    get(item, signedValue, bigint);
    // The bigint text is not used here, and a negative value turns into a large unsigned one.
    value = static_cast<unsigned long>(signedValue);
}

void DBList::get(const ListItem* item, double& value) {
    // A null element reads as 0.0; an unknown type throws.
    value = 0.0;
    if (item->isNull()) return;
    ListType t = item->getType();
    const unsigned char* p = item->data();
    int n = item->getDataLength();
    if (isNarrowText(t)) {
        value = ListConversions::parseDouble(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else if (isUnicodeText(t)) {
        value = ListConversions::parseDouble(unitsOf(p, n));
    } else if (isInteger(t)) {
        value = static_cast<double>(readInteger(p, n, t == ITEM_NEGINT));
    } else if (isDecimal(t)) {
        long mantissa = 0;
        int exponent = 0;
        read(p, n, t, mantissa, exponent);
        value = ListConversions::toDouble(mantissa, exponent);
    } else if (isDouble(t)) {
        value = readDouble(p, n, t);
    } else {
        unknownType(t);
    }
}

void DBList::get(const ListItem* item, long& mantissa, int& exponent, std::string& notFinite) {
    mantissa = 0;
    exponent = 0;
    if (item->isNull()) return;
    ListType t = item->getType();
    const unsigned char* p = item->data();
    int n = item->getDataLength();
    if (isNarrowText(t)) {
        mantissa = ListConversions::parseDecimal(exponent, notFinite, reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    } else if (isUnicodeText(t)) {
        mantissa = ListConversions::parseDecimal(exponent, notFinite, unitsOf(p, n));
    } else if (isInteger(t)) {
        mantissa = readInteger(p, n, t == ITEM_NEGINT);
    } else if (isDecimal(t)) {
        read(p, n, t, mantissa, exponent);
    } else if (isDouble(t)) {
        // A double is turned into mantissa and exponent by toDecimal, which may also fill
        // notFinite.
        mantissa = ListConversions::toDecimal(exponent, readDouble(p, n, t), notFinite);
    } else {
        unknownType(t);
    }
}

namespace {

// The Part-3.1 text of a numeric element; fails for other types.
std::string numericText(const ListItem* item) {
    ListType t = item->getType();
    const unsigned char* p = item->data();
    int n = item->getDataLength();
    // Integers, decimals and doubles each have their own text form; any other type throws through
    // unknownType.
    if (isInteger(t)) return std::to_string(readInteger(p, n, t == ITEM_NEGINT));
    if (isDecimal(t)) {
        long mantissa = 0;
        int exponent = 0;
        DBList::read(p, n, t, mantissa, exponent);
        return ListConversions::decimalText(mantissa, exponent);
    }
    if (isDouble(t)) return ListConversions::doubleText(readDouble(p, n, t));
    unknownType(t);
}

template <typename Unit>
const Unit* newArray(const std::basic_string<Unit>& s) {
    // The copy is allocated with new[] and ends in a zero unit; the caller releases it.
    Unit* out = new Unit[s.size() + 1];
    std::memcpy(out, s.data(), s.size() * sizeof(Unit));
    out[s.size()] = 0;
    return out;
}

}  // namespace

bool DBList::returnsBorrowed(const ListItem* item) {
    // True for a non-null text element while borrowing is on.
    return borrowing() && !item->isNull() && isText(item->getType());
}

void DBList::get(const ListItem* item, const char** text, size_t& len, VARNLocale locale) {
    if (text == nullptr) throw CoreException("Cannot read data in nullptr");
    // Only narrow text is handed out in place; anything else is copied through the string getter,
    // so UTF-16 text throws.
    if (!item->isNull() && isNarrowText(item->getType()) && borrowing()) {
        *text = reinterpret_cast<const char*>(item->data());
        len = static_cast<size_t>(item->getDataLength());
        return;
    }
    std::string s;
    get(item, s, locale);
    *text = newArray(s);
    len = s.size();
}

void DBList::get(const ListItem* item, std::string& text, VARNLocale) {
    text.clear();
    if (item->isNull()) return;
    ListType t = item->getType();
    if (isNarrowText(t)) {
        text.assign(reinterpret_cast<const char*>(item->data()), static_cast<size_t>(item->getDataLength()));
    } else if (isUnicodeText(t)) {
        // UTF-16 text is not narrowed here; it throws.
        throw CoreException("Could not convert unicode to ascii string");
    } else {
        text = numericText(item);
    }
}

void DBList::get(const ListItem* item, const unsigned char** bytes, size_t& len, bool& bUnicode) {
    if (bytes == nullptr) throw CoreException("Cannot read data in nullptr");
    bUnicode = false;
    ListType t = item->getType();
    // Text is handed out as its raw bytes, with bUnicode telling whether they are UTF-16; the copy
    // gets an extra zero byte.
    if (!item->isNull() && isText(t)) {
        bUnicode = isUnicodeText(t);
        len = static_cast<size_t>(item->getDataLength());
        if (borrowing()) {
            *bytes = item->data();
        } else {
            unsigned char* copy = new unsigned char[len + 1];
            if (len) std::memcpy(copy, item->data(), len);
            copy[len] = 0;
            *bytes = copy;
        }
        return;
    }
    std::string s;
    // A null element gives an empty new[] array of length 0.
    if (!item->isNull()) {
        if (!isInteger(t) && !isDecimal(t) && !isDouble(t)) {
            // Any type that is neither text nor numeric throws ERROR_NUM.
            throw CoreException(ERROR_NUM, "item = ListType::ITEM_UNICODE. 22008");
        }
        s = numericText(item);
    }
    *bytes = reinterpret_cast<const unsigned char*>(newArray(s));
    len = s.size();
}

void DBList::get(const ListItem* item, const wchar_t** text, size_t& len, VARNLocale locale) {
    if (text == nullptr) throw CoreException("Cannot read data in nullptr");
    std::wstring s;
    if (!item->isNull()) {
        ListType t = item->getType();
        if (isNarrowText(t)) {
            // Narrow text is decoded with the locale's character set.
            s = ListConversions::decodeToWide(item->data(), static_cast<size_t>(item->getDataLength()), locale);
        } else if (isUnicodeText(t)) {
            std::u16string units = unitsOf(item->data(), item->getDataLength());
            if (!surrogatesValid(units.data(), units.size())) throw CoreException("Bad surrogates");
            s.assign(units.begin(), units.end());
        } else {
            // Numbers use the same text as the narrow getters.
            std::string n = numericText(item);
            s.assign(n.begin(), n.end());
        }
    }
    *text = newArray(s);
    len = s.size();
}

void DBList::get(const ListItem* item, std::wstring& text, VARNLocale locale) {
    text.clear();
    if (item->isNull()) return;
    ListType t = item->getType();
    const unsigned char* p = item->data();
    int n = item->getDataLength();
    if (isNarrowText(t)) {
        text = ListConversions::decodeToWide(p, static_cast<size_t>(n), locale);
    } else if (isUnicodeText(t)) {
        std::u16string units = unitsOf(p, n);
        text.assign(units.begin(), units.end());
    } else if (isInteger(t)) {
        // This getter formats numbers itself: an integer with %ld, a double with %f (0.5 gives
        // "0.500000") and a decimal through pointedDecimal.
        wchar_t buf[32];
        std::swprintf(buf, 32, L"%ld", static_cast<long>(readInteger(p, n, t == ITEM_NEGINT)));
        text = buf;
    } else if (isDouble(t)) {
        // %f prints every integer digit, so the largest double needs 309 digits plus the point and
        // six decimals; 400 bytes holds that.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%f", readDouble(p, n, t));
        std::string s(buf);
        text.assign(s.begin(), s.end());
    } else if (isDecimal(t)) {
        long mantissa = 0;
        int exponent = 0;
        read(p, n, t, mantissa, exponent);
        std::string s = ListConversions::pointedDecimal(mantissa, exponent);
        text.assign(s.begin(), s.end());
    } else {
        unknownType(t);
    }
}

void DBList::get(const ListItem* item, const char16_t** text, size_t& len, VARNLocale locale) {
    if (text == nullptr) throw CoreException("Cannot read data in nullptr");
    std::u16string s;
    get(item, s, locale);
    *text = newArray(s);
    len = s.size();
}

void DBList::get(const ListItem* item, std::u16string& text, VARNLocale locale) {
    text.clear();
    if (item->isNull()) return;
    ListType t = item->getType();
    if (isNarrowText(t)) {
        text = ListConversions::decodeToUtf16(item->data(), static_cast<size_t>(item->getDataLength()), locale);
    } else if (isUnicodeText(t)) {
        // A bad surrogate sequence throws here, after the units are taken from the bytes.
        text = unitsOf(item->data(), item->getDataLength());
        if (!surrogatesValid(text.data(), text.size())) throw CoreException("Bad surrogates");
    } else {
        std::string n = numericText(item);
        text.assign(n.begin(), n.end());
    }
}

void DBList::get(const ListItem* item, COREF& oref, VARNLocale locale) { get(item, oref.val, locale); }
void DBList::get(const ListItem* item, WOREF& oref, VARNLocale locale) { get(item, oref.val, locale); }
void DBList::get(const ListItem* item, UOREF& oref, VARNLocale locale) { get(item, oref.val, locale); }

// ---- Variables ---------------------------------------------------------------------------------------

Variable* DBList::get(const ListItem* item, VARNLocale locale, bool asBytes) {
    // A negative data length gives null rather than a Variable.
    if (item->getDataLength() < 0) return nullptr;
    const unsigned char* p = item->data();
    const size_t n = static_cast<size_t>(item->getDataLength());
    // asBytes copies the raw data whatever the type, even for a null element.
    if (asBytes) return Variable::new_bytes_COPY(p, n);
    if (item->isNull()) return Variable::new_none();
    ListType t = item->getType();
    if (isNarrowText(t)) {
        bool isOref = t == ITEM_OREF_BYTES;
        // ASCII text may be borrowed in place; any other narrow text is decoded with the locale.
        if (allBelow(p, n, 0x80)) return narrowTextVariable(item, isOref, true);
        return decodedVariable(p, n, locale, isOref);
    }
    if (isUnicodeText(t)) return unicodeVariable(item, t == ITEM_OREF_UNICODE);
    // The unique_ptr frees the Variable if unknownType throws.
    std::unique_ptr<Variable> number(new Variable(Variable::NONE));
    if (getNumber(item, *number)) return number.release();
    unknownType(t);
}

bool DBList::getNumber(const ListItem* item, Variable& into) {
    if (item->getDataLength() < 0 || item->isNull()) return false;
    const ListType t = item->getType();
    const unsigned char* p = item->data();
    if (isInteger(t)) {
        into.m_iData = readInteger(p, item->getDataLength(), t == ITEM_NEGINT);
        into.m_iType = Variable::INT64;
    } else if (isDecimal(t)) {
        long mantissa = 0;
        int exponent = 0;
        read(p, item->getDataLength(), t, mantissa, exponent);
        into.m_iData = mantissa;
        // A decimal keeps its mantissa in m_iData and its exponent in m_iScale: 1.23 arrives as
        // 123 and -2.
        into.m_iScale = exponent;
        into.m_iType = Variable::DECIMAL;
    } else if (isDouble(t)) {
        into.m_dData = readDouble(p, item->getDataLength(), t);
        into.m_iType = Variable::DOUBLE;
    } else {
        return false;
    }
    return true;
}

Variable* DBList::get(MetaType type, const ListItem* item, VARNLocale locale, bool asBytes) {
    // An undefined element, or no declared type, always gives NONE.
    if (item->isUndefined() || type == MetaType::NONE) return Variable::new_none();
    if (isNullableKind(type) && item->isNull()) return Variable::new_none();
    // From here a null element gives the zero value of its kind: false, 0, 0.0, empty bytes, "" or
    // an empty list.
    const MetaType kind = nonNullKind(type);
    const ListType t = item->getType();
    const unsigned char* p = item->data();
    const size_t n = static_cast<size_t>(item->getDataLength());
    switch (kind) {
        case MetaType::NON_NULL_BOOL: {
            bool b = false;
            get(item, b);
            return Variable::new_bool(b);
        }
        case MetaType::NON_NULL_INTEGER: {
            long v = 0;
            std::string bigint;
            get(item, v, bigint);
            // Text from the conversion means the value did not fit a long and is used instead.
            if (!bigint.empty()) return Variable::new_integer(bigint.c_str());
            return Variable::new_integer(static_cast<long long>(v));
        }
        case MetaType::NON_NULL_DOUBLE: {
            double d = 0.0;
            get(item, d);
            return Variable::new_double(d);
        }
        case MetaType::NON_NULL_DECIMAL: {
            long mantissa = 0;
            int exponent = 0;
            std::string notFinite;
            get(item, mantissa, exponent, notFinite);
            // A non-finite word becomes a decimal made from that text, with scale 0.
            if (!notFinite.empty()) return Variable::new_decimal(notFinite.c_str(), 0);
            return Variable::new_decimal(static_cast<long long>(mantissa), exponent);
        }
        case MetaType::NON_NULL_BYTES: {
            if (item->isNull()) return Variable::new_bytes_COPY(nullptr, 0);
            // Text elements give their bytes as they are, borrowed when the option is on.
            if (isText(t)) return bytesVariable(p, n, borrowing());
            const unsigned char* bytes = nullptr;
            size_t len = 0;
            bool bUnicode = false;
            get(item, &bytes, len, bUnicode);
            // The new[] buffer from the byte getter passes to the Variable.
            return Variable::new_bytes_TRANSFER(bytes, len);
        }
        case MetaType::NON_NULL_STRING: {
            if (item->isNull()) return Variable::new_string("");
            if (isNarrowText(t)) {
                if (allBelow(p, n, 0x80)) return narrowTextVariable(item, false, true);
                return decodedVariable(p, n, locale, false);
            }
            if (isUnicodeText(t)) return unicodeVariable(item, false);
            return Variable::new_string(numericText(item));
        }
        case MetaType::NON_NULL_VARNLIST: {
            // A null element gives an empty list.
            VARNList* list = new VARNList(item->isNull() ? nullptr : p, item->isNull() ? 0 : n, locale, false);
            return Variable::new_varnlist_TRANSFER(list);
        }
        case MetaType::NON_NULL_VARIANT:
            // A bytes element under VARIANT becomes raw bytes tagged with the locale; any other
            // type takes the general path.
            if (t == ITEM_BYTES) {
                if (borrowing()) return Variable::new_rawbytes_BORROW(p, n, locale);
                unsigned char* copy = new unsigned char[n];
                if (n) std::memcpy(copy, p, n);
                return Variable::new_rawbytes_TRANSFER(copy, n, locale);
            }
            return get(item, locale, asBytes);
        case MetaType::DATETIME:
        case MetaType::DATE:
        case MetaType::TIME: {
            if (item->isNull()) return Variable::new_none();
            Variable::Type vt = kind == MetaType::DATE ? Variable::DATE
                                : kind == MetaType::TIME ? Variable::TIME
                                                         : Variable::DATETIME;
            // A bytes element is used directly as date text; other types go through the string
            // getter, where UTF-16 text throws.
            if (t == ITEM_BYTES) {
                return Variable::new_datetime_common(reinterpret_cast<const char*>(p), n, vt,
                                                     borrowing() ? Variable::BORROW_DATA : Variable::COPY_DATA);
            }
            std::string text;
            get(item, text, locale);
            return Variable::new_datetime_common(text.data(), text.size(), vt, Variable::COPY_DATA);
        }
        default:
            // Any other kind gives NONE for a null element and null otherwise.
            return item->isNull() ? Variable::new_none() : nullptr;
    }
}

std::string DBList::toString(const unsigned char* buffer, size_t length, VARNLocale) {
    // A null buffer prints as the empty list.
    if (buffer == nullptr) return "$lb()";
    return displayList(buffer, length, 0);
}

}  // namespace pantu
