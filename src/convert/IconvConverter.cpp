#include "convert/IconvConverter.h"

#include <algorithm>
#include <bit>

namespace pantu {

namespace {

std::string withoutHyphens(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

}  // namespace

IconvConverter::IconvConverter(const std::string& toCode, const std::string& fromCode) {
    m_cd = iconv_open(toCode.c_str(), fromCode.c_str());
    if (!isOpen()) m_cd = iconv_open(withoutHyphens(toCode).c_str(), withoutHyphens(fromCode).c_str());
}

IconvConverter::~IconvConverter() {
    if (isOpen()) iconv_close(m_cd);
}

bool IconvConverter::convert(const char* in, size_t inLen, char* out, size_t outCapacity, size_t& produced) {
    produced = 0;
    if (!isOpen()) return false;
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // start from the initial state
    char* inPtr = const_cast<char*>(in);               // iconv's signature is not const-correct
    size_t inLeft = inLen;
    char* outPtr = out;
    size_t outLeft = outCapacity;
    bool ok = iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
    // Stateful sets (CP1255, CP1258) hold back a base letter that a combining
    // mark might follow; the flush writes it out.
    if (ok) ok = iconv(m_cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1);
    produced = outCapacity - outLeft;
    return ok;
}

const char* IconvConverter::utf16Native() {
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

const char* IconvConverter::utf32Native() {
    return std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";
}

}  // namespace pantu
