// The mutable list value the host manipulates as an object of its own: an
// encoded list plus the start offset of every element, so elements can be
// read, appended, replaced and removed by 1-based position without
// re-encoding the rest.
#ifndef PANTU_LIST_VARNLIST_H
#define PANTU_LIST_VARNLIST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "list/ListItem.h"
#include "pantucore.h"

namespace pantu {

class VARNList : public CoreObject {
public:
    static constexpr uint64_t m_initialBucketSize = 1024;

    VARNList(VARNLocale locale, bool compactDouble);
    // Copies and indexes the bytes; ERROR_NOT_LIST when they are not a list.
    VARNList(const unsigned char* buffer, size_t bufferLen, VARNLocale locale, bool compactDouble);
    VARNList(const VARNList& other);
    VARNList& operator=(const VARNList&) = delete;
    ~VARNList() override;

    VARNLocale getCharSet() const { return m_locale; }
    void setCharSet(VARNLocale locale) { m_locale = locale; }
    bool isCompactDoubleEnabled() const { return m_compactDouble; }
    void setCompactDouble(bool enabled) { m_compactDouble = enabled; }

    // Bytes in use.
    uint64_t size() const { return m_listSize; }
    // Capacity of the byte buffer.
    uint64_t getBucketSize() const { return m_BucketSize; }
    // Number of elements.
    size_t count() const { return m_offsetList.size(); }
    // A new copy of the bytes in use (delete[]); null when nothing was ever written.
    unsigned char* getBuffer() const;
    // The bytes in use, in place (null when nothing was ever written).
    const unsigned char* data() const { return m_buffer.get(); }

    bool equals(const VARNList* other) const;
    bool operator==(const VARNList& other) const { return equals(&other); }

    // Element `index` (1-based) read as `type`; ERROR_WRONG_INDEX outside 1..count.
    Variable* get(int index, MetaType type);
    void add(const Variable* value);
    // Replaces element `index`; past the end, pads with undefined elements.
    void set(int index, const Variable* value);
    // False (no error) for an index outside 1..count.
    bool remove(int index);
    void clear();
    void addNull();
    void addEmpty();
    void addUndefined();
    void setNull(int index);
    void setEmpty(int index);
    void setUndefined(int index);

    std::wstring toString();

private:
    // Writes one value (or an ARRAY's elements) at `offset`.
    using Encoder = void (*)(const VARNList& list, const Variable* value, unsigned char* buffer, int& offset);

    // Makes room for `n` more bytes after the bytes in use.
    void ensureRoom(size_t n);
    void ensureScratch(size_t n);
    // Appends `value` through `encode`; `room` bounds the bytes written.
    void append(const Variable* value, size_t room, Encoder encode);
    // Replaces element `index` (1-based, in range) by what `encode` writes.
    void replace(int index, const Variable* value, size_t room, Encoder encode);
    // set() and the special setters: pad, append or replace.
    void put(int index, const Variable* value, size_t room, Encoder encode);
    // Offsets of the elements in [from, to) of `bytes`.
    static void indexElements(const unsigned char* bytes, size_t from, size_t to, int base, std::vector<int>& out);
    // Offsets of the elements from `o` (a real start) on; fails with
    // ERROR_NOT_LIST at an element that does not fit. With `guess` (the
    // increasing offsets of a run of successive elements, the last ending at
    // `guessEnd`), stops as soon as the walk either joins that run, taking
    // it over and returning `guessEnd`, or has passed all of it, returning
    // where it is.
    static size_t indexFrom(const unsigned char* bytes, size_t o, size_t to, int base, std::vector<int>& out,
                            const int* guess, size_t guessCount, size_t guessEnd);
    void checkIndex(int index) const;
    std::wstring toString(int depth);
    std::wstring elementText(const ListItem& item, int depth);

    // malloc'ed, so that growth can use realloc: large blocks are then
    // remapped instead of copied.
    struct FreeBytes {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char, FreeBytes> m_buffer;
    std::unique_ptr<unsigned char[]> m_ptempBuffer;
    std::vector<int> m_offsetList;
    std::vector<int> m_tempOffsetList;
    std::unique_ptr<ListItem> m_item;
    uint64_t m_allocatedSize = 100;
    uint64_t m_BucketSize = m_initialBucketSize;
    uint64_t m_listSize = 0;
    int m_lastIndex = 0;
    int m_currentIndex = 0;
    VARNLocale m_locale;
    bool m_compactDouble;
    size_t m_tempSize = 0;  // capacity of m_ptempBuffer
};

}  // namespace pantu

#endif
