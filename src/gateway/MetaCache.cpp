/*
 * Caches metadata objects keyed by CRC-32 hashes of name strings plus a call cardinality.
 * Constructor entries are keyed by the class-name hash, and method and property entries by the
 * hashes of scope array items 0 and 2. Each insert overwrites its slot and returns the stored
 * pointer, which later finds return.
 */
#include "gateway/MetaCache.h"

#include <array>

namespace pantu {

namespace {

// Builds the standard reflected CRC-32 lookup table (polynomial 0xEDB88320), with one entry per
// byte value.
std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

const std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t MetaCache::crc32(const char* buffer, size_t length) {
    // Null or empty input hashes to 0, the same key that unhashable variable types get.
    if (buffer == nullptr || length == 0) return 0;
    uint32_t c = 0xFFFFFFFFu;
    // Processes one byte at a time: the low 8 bits of the running value, xored with the input
    // byte, select the table entry.
    for (size_t i = 0; i < length; ++i) c = kTable[(c ^ static_cast<unsigned char>(buffer[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t MetaCache::crc32(const Variable* v) {
    if (v == nullptr) return 0;
    size_t n = static_cast<size_t>(v->get_length());
    switch (v->get_type()) {
        case Variable::CCHARS:
            return crc32(v->get_char_buffer(), n);
        case Variable::WCHARS:
            // Wide strings are hashed as raw bytes, so the key depends on the platform's wchar_t
            // size and byte order.
            return crc32(reinterpret_cast<const char*>(v->get_wchar_buffer()), n * sizeof(wchar_t));
        case Variable::UCHARS:
            return crc32(reinterpret_cast<const char*>(v->get_char16_buffer()), n * sizeof(char16_t));
        default:
            return 0;
    }
}

uint32_t MetaCache::scopeKey(const Variable* scope, size_t index) {
    // A non-array scope or a missing item gives key 0.
    if (scope == nullptr || scope->get_type() != Variable::ARRAY || scope->get_length() <= index) return 0;
    return crc32(scope->get_array_item(index));
}

MetaData* MetaCache::find_constructor_meta(const Variable* classname, uint64_t cardinality) {
    return m_constructor_meta[crc32(classname)][cardinality].get();
}

MetaData* MetaCache::insert_constructor_meta(const Variable* classname, uint64_t cardinality, std::unique_ptr<MetaData> meta) {
    // Replaces whatever the slot held, and names whose hashes collide share this slot.
    Slot& slot = m_constructor_meta[crc32(classname)][cardinality];
    slot = std::move(meta);
    return slot.get();
}

MetaData* MetaCache::find_method_meta(const Variable* scope, uint64_t cardinality) {
    return m_method_meta[scopeKey(scope, 0)][scopeKey(scope, 2)][cardinality].get();
}

MetaData* MetaCache::insert_method_meta(const Variable* scope, uint64_t cardinality, std::unique_ptr<MetaData> meta) {
    Slot& slot = m_method_meta[scopeKey(scope, 0)][scopeKey(scope, 2)][cardinality];
    slot = std::move(meta);
    return slot.get();
}

MetaData* MetaCache::find_property_meta(const Variable* scope) {
    return m_property_meta[scopeKey(scope, 0)][scopeKey(scope, 2)].get();
}

MetaData* MetaCache::insert_property_meta(const Variable* scope, std::unique_ptr<MetaData> meta) {
    Slot& slot = m_property_meta[scopeKey(scope, 0)][scopeKey(scope, 2)];
    slot = std::move(meta);
    return slot.get();
}

}  // namespace pantu
