/*
 * Out-of-line parts of the element cursor: construction, resets back to before the first element,
 * and the slow path of next(), which hands the full decode to DBList::getListElement.
 */
#include "list/ListItem.h"

#include "list/DBList.h"

namespace pantu {

ListItem::ListItem(unsigned char* buffer, size_t listSize) : m_buffer(buffer), m_listBufferEnd(listSize) {}

void ListItem::reset(size_t bufferSize) {
    m_listBufferEnd = bufferSize;
    clearElement();
    // Offset 0 puts the cursor before the first element, so hasNext is true for any non-empty end.
    m_nextOffset = 0;
}

void ListItem::resetBuffer(unsigned char* buffer, size_t bufferSize) {
    m_buffer = buffer;
    reset(bufferSize);
}

void ListItem::nextSlow() {
    if (getNextOffset() == -1) {
        m_nextOffset = s_MESSAGE_BODY_OFFSET;
        return;
    }
    DBList::getListElement(*this);
}

void ListItem::clearElement() {
    m_dataOffset = 0;
    m_dataLength = 0;
    m_type = ITEM_PLACEHOLDER;
    m_isNull = false;
}

}  // namespace pantu
