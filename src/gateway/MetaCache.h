// MetaCache — what the host said about its constructors, methods and
// properties, keyed by CRC-32 of the names and the argument count, so the
// host is asked once per member and arity. One per gateway, used by one
// thread only, hence no lock.
#ifndef PANTU_GATEWAY_METACACHE_H
#define PANTU_GATEWAY_METACACHE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "gateway/MetaData.h"
#include "pantucore.h"

namespace pantu {

class MetaCache {
public:
    MetaCache() = default;
    MetaCache(const MetaCache&) = delete;
    MetaCache& operator=(const MetaCache&) = delete;

    // Standard CRC-32 (reflected 0xEDB88320, initial and final complement).
    static uint32_t crc32(const char* buffer, size_t length);
    // Over a text's storage bytes (1, 4 or 2 per unit); 0 for anything else.
    static uint32_t crc32(const Variable* v);

    // A miss returns null and leaves an empty slot for a later insert. What
    // find returns stays the cache's; an insert takes `meta` (replacing an
    // entry under the same key) and returns it, the cache's from then on.
    MetaData* find_constructor_meta(const Variable* classname, uint64_t cardinality);
    MetaData* insert_constructor_meta(const Variable* classname, uint64_t cardinality, std::unique_ptr<MetaData> meta);
    // `completeScope`: ARRAY [class name, object, member name].
    MetaData* find_method_meta(const Variable* completeScope, uint64_t cardinality);
    MetaData* insert_method_meta(const Variable* completeScope, uint64_t cardinality, std::unique_ptr<MetaData> meta);
    MetaData* find_property_meta(const Variable* completeScope);
    MetaData* insert_property_meta(const Variable* completeScope, std::unique_ptr<MetaData> meta);

private:
    using Slot = std::unique_ptr<MetaData>;
    static uint32_t scopeKey(const Variable* scope, size_t index);

    std::map<uint32_t, std::map<uint64_t, Slot>> m_constructor_meta;
    std::map<uint32_t, std::map<uint32_t, std::map<uint64_t, Slot>>> m_method_meta;
    std::map<uint32_t, std::map<uint32_t, Slot>> m_property_meta;
};

}  // namespace pantu

#endif
