#include "sql/TokenListNode.h"

#include "sql/FreeList.h"
#include "sql/Token.h"

namespace pantu {

TokenListNode::TokenListNode(Token* value) : m_Value(value) {}

TokenListNode::~TokenListNode() { delete m_Value; }

Token* TokenListNode::GetValue() const { return m_Value; }

void TokenListNode::SetValue(Token* value) {
    if (value == m_Value) return;
    delete m_Value;
    m_Value = value;
}

TokenListNode* TokenListNode::Previous() const { return m_Previous; }

TokenListNode* TokenListNode::Next() const { return m_Next; }

void TokenListNode::SetPrevious(TokenListNode* node) { m_Previous = node; }

void TokenListNode::SetNext(TokenListNode* node) { m_Next = node; }

void* TokenListNode::operator new(size_t size) { return FreeList<sizeof(TokenListNode)>::allocate(size); }

void TokenListNode::operator delete(void* block, size_t size) { FreeList<sizeof(TokenListNode)>::release(block, size); }

}  // namespace pantu
