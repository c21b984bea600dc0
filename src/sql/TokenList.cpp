#include "sql/TokenList.h"

#include <string>

#include "core/CoreException.h"
#include "sql/Token.h"

namespace pantu {

TokenList::TokenList() = default;

TokenList::~TokenList() {
    // Iterative on purpose: a statement may hold millions of tokens.
    TokenListNode* node = m_Head;
    while (node != nullptr) {
        TokenListNode* next = node->m_Next;
        delete node;
        node = next;
    }
}

TokenListNode* TokenList::nodeAt(int index) const {
    if (index >= m_Count || m_Head == nullptr)
        throw CoreException("index " + std::to_string(index) + " ArgumentOutOfRange_Index");
    TokenListNode* node = m_Head;
    for (int i = 0; i < index; ++i) node = node->m_Next;
    return node;
}

void TokenList::requireNode(TokenListNode* node, Token* token) {
    if (node != nullptr) return;
    delete token;
    throw CoreException("Attempt to insert next to null node, TokenListNode");
}

Token* TokenList::GetToken(int index) const { return nodeAt(index)->GetValue(); }

void TokenList::SetToken(int index, Token* token) {
    TokenListNode* node;
    try {
        node = nodeAt(index);
    } catch (...) {
        delete token;  // the list was handed the token; do not leak it on failure
        throw;
    }
    node->SetValue(token);
}

LinkedListEnumerator TokenList::GetEnumerator() { return LinkedListEnumerator(this); }

TokenListNode* TokenList::Append(Token* token) {
    TokenListNode* added;
    try {
        added = new TokenListNode(token);
    } catch (...) {
        delete token;  // the list was handed the token
        throw;
    }
    added->m_Previous = m_Tail;
    if (m_Tail != nullptr)
        m_Tail->m_Next = added;
    else
        m_Head = added;
    m_Tail = added;
    ++m_Count;
    return added;
}

TokenListNode* TokenList::Prepend(Token* token) {
    if (m_Head != nullptr) return InsertBefore(m_Head, token);
    auto* node = new TokenListNode(token);
    m_Head = m_Tail = node;
    ++m_Count;
    return node;
}

TokenListNode* TokenList::InsertBefore(TokenListNode* node, Token* token) {
    requireNode(node, token);
    auto* added = new TokenListNode(token);
    added->m_Next = node;
    added->m_Previous = node->m_Previous;
    if (node->m_Previous != nullptr)
        node->m_Previous->m_Next = added;
    else
        m_Head = added;
    node->m_Previous = added;
    ++m_Count;
    return added;
}

TokenListNode* TokenList::InsertAfter(TokenListNode* node, Token* token) {
    requireNode(node, token);
    auto* added = new TokenListNode(token);
    added->m_Previous = node;
    added->m_Next = node->m_Next;
    if (node->m_Next != nullptr)
        node->m_Next->m_Previous = added;
    else
        m_Tail = added;
    node->m_Next = added;
    ++m_Count;
    return added;
}

void TokenList::Remove(TokenListNode* node) {
    if (node == nullptr) throw CoreException("Attempt to remove null node, TokenListNode");
    if (m_Count == 0) throw CoreException("Attempt to remove node from empty list, TokenListNode");
    if (node->m_Previous != nullptr)
        node->m_Previous->m_Next = node->m_Next;
    else
        m_Head = node->m_Next;
    if (node->m_Next != nullptr)
        node->m_Next->m_Previous = node->m_Previous;
    else
        m_Tail = node->m_Previous;
    --m_Count;
    delete node;
}

}  // namespace pantu
