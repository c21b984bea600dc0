// IconvConverter — owns one iconv descriptor for the length of a call.
// Descriptors are never shared or cached: each translation opens and closes
// its own, so any number of threads may convert at once.
#ifndef PANTU_CONVERT_ICONVCONVERTER_H
#define PANTU_CONVERT_ICONVCONVERTER_H

#include <iconv.h>

#include <cstddef>
#include <string>

namespace pantu {

class IconvConverter {
public:
    // Opens a conversion; isOpen() tells whether iconv knows both names.
    // glibc spells several aliases without the hyphen ("LATIN1" for
    // "LATIN-1"), so a name it rejects is tried once more without hyphens.
    IconvConverter(const std::string& toCode, const std::string& fromCode);
    ~IconvConverter();
    IconvConverter(const IconvConverter&) = delete;
    IconvConverter& operator=(const IconvConverter&) = delete;

    bool isOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts all `inLen` input bytes into at most `outCapacity` bytes and
    // flushes any pending shift state. Returns false when iconv rejects the
    // input or the output does not fit. `produced` receives the bytes written.
    bool convert(const char* in, size_t inLen, char* out, size_t outCapacity, size_t& produced);

    // The native-order names of the 16-bit and 32-bit unit encodings.
    static const char* utf16Native();
    static const char* utf32Native();

private:
    iconv_t m_cd;
};

}  // namespace pantu

#endif
