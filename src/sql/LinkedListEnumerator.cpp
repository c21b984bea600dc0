/*
 * Walks a TokenList's nodes through m_Current, where null means no step has been taken yet. m_bEOF
 * is set once either direction runs past an end, and it stays set until Reset clears both fields.
 */
#include "sql/LinkedListEnumerator.h"

#include "sql/TokenList.h"
#include "sql/TokenListNode.h"

namespace pantu {

LinkedListEnumerator::LinkedListEnumerator(TokenList* list) : m_List(list) {}

bool LinkedListEnumerator::MoveNext() {
    if (m_bEOF) return false;
    // The first step goes to First; a null list behaves as an empty one.
    m_Current = m_Current != nullptr ? m_Current->Next() : (m_List != nullptr ? m_List->First() : nullptr);
    if (m_Current == nullptr) m_bEOF = true;
    return m_Current != nullptr;
}

bool LinkedListEnumerator::MovePrevious() {
    if (m_bEOF) return false;
    // From the start, MovePrevious begins at Last.
    m_Current = m_Current != nullptr ? m_Current->Previous() : (m_List != nullptr ? m_List->Last() : nullptr);
    // After an end is passed, both moves return false until Reset.
    if (m_Current == nullptr) m_bEOF = true;
    return m_Current != nullptr;
}

Token* LinkedListEnumerator::Current() const { return m_Current != nullptr ? m_Current->GetValue() : nullptr; }

int LinkedListEnumerator::Count() const { return m_List != nullptr ? m_List->Count() : 0; }

void LinkedListEnumerator::Reset() {
    m_Current = nullptr;
    m_bEOF = false;
}

}  // namespace pantu
