// A cursor onto one element of an encoded list.
#ifndef PANTU_LIST_LISTITEM_H
#define PANTU_LIST_LISTITEM_H

#include <cstddef>
#include <cstdint>

#include "list/ListType.h"

namespace pantu {

// The cursor never owns the bytes. Offsets (data, next, end) are all counted
// from the start of the buffer it was given. Advancing checks every length
// against the end, so a buffer whose length bytes lie can never make the
// cursor describe bytes outside [0, end).
class ListItem {
public:
    // Offset the message readers start their body at.
    static constexpr int s_MESSAGE_BODY_OFFSET = 14;

    ListItem(unsigned char* buffer, size_t listSize);
    ListItem(const ListItem&) = default;
    ListItem& operator=(const ListItem&) = default;

    // New end; back to "before the first element".
    void reset(size_t bufferSize);
    // Attaches to other bytes (a replaced buffer) and resets to `bufferSize`.
    void resetBuffer(unsigned char* buffer, size_t bufferSize);

    // A next offset of -1 (a message cursor not yet at its body) has a next.
    bool hasNext() const {
        return static_cast<int>(m_nextOffset) < 0 || m_nextOffset < m_listBufferEnd;
    }
    // Reads the element at the next offset (a next offset of -1 only moves to
    // the first body byte of a message). Fails with ERROR_NOT_LIST when the
    // element does not fit before the end.
    void next() {
        // Short elements that fit are by far the most common: decoded here,
        // inline; everything else goes through the full decoder. The load
        // of the length byte and one add are all that chain a step to the
        // next.
        const uint32_t o = m_nextOffset;
        if (static_cast<int>(o) >= 0) {
            const unsigned a = o < m_listBufferEnd ? m_buffer[o] : 0u;
            // a >= 2 and o + a <= end also put the type byte inside the list.
            if (a >= 2 && static_cast<uint64_t>(o) + a <= m_listBufferEnd) {
                const ListType type = static_cast<ListType>(m_buffer[o + 1]);
                m_dataOffset = static_cast<int>(o + 2);
                m_dataLength = static_cast<int>(a - 2);
                m_type = type;
                m_isNull = type == ITEM_PLACEHOLDER || (type == ITEM_BYTES && a == 2);
                m_nextOffset = o + a;
                return;
            }
        }
        nextSlow();
    }
    // Forgets the current element (no type, not null, no data).
    void clearElement();

    unsigned char* getBuffer() const { return m_buffer; }
    const unsigned char* data() const { return m_buffer + m_dataOffset; }
    uint64_t getListBufferEnd() const { return m_listBufferEnd; }
    int getDataOffset() const { return m_dataOffset; }
    int getDataLength() const { return m_dataLength; }
    ListType getType() const { return m_type; }
    bool isNull() const { return m_isNull; }
    bool isUndefined() const { return m_type == ITEM_UNDEF; }
    int getNextOffset() const { return static_cast<int>(m_nextOffset); }
    void setNextOffset(int offset) { m_nextOffset = static_cast<uint32_t>(offset); }
    void setListBufferEnd(uint64_t end) { m_listBufferEnd = end; }

    // Filled by DBList::getListElement.
    void setElement(int dataOffset, int dataLength, ListType type, bool isNull, int nextOffset) {
        m_dataOffset = dataOffset;
        m_dataLength = dataLength;
        m_type = type;
        m_isNull = isNull;
        m_nextOffset = static_cast<uint32_t>(nextOffset);
    }

private:
    void nextSlow();

    unsigned char* m_buffer;
    uint64_t m_listBufferEnd;
    int m_dataOffset = 0;
    int m_dataLength = 0;
    ListType m_type = ITEM_PLACEHOLDER;
    bool m_isNull = false;
    // An int offset (-1: before a message body) kept as its 32 bits, so that
    // it indexes the buffer without a sign extension.
    uint32_t m_nextOffset = 0;
};

}  // namespace pantu

#endif
