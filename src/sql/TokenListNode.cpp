#include "sql/TokenListNode.h"

#include "sql/FreeList.h"
#include "sql/Token.h"

namespace pantu {

TokenListNode::TokenListNode(Token* value) : m_Value(value) {}

TokenListNode::~TokenListNode() { delete m_Value; }

void TokenListNode::SetValue(Token* value) {
    if (value == m_Value) return;
    delete m_Value;
    m_Value = value;
}

void* TokenListNode::operator new(size_t size) { return FreeList<sizeof(TokenListNode)>::allocate(size); }

void TokenListNode::operator delete(void* block, size_t size) { FreeList<sizeof(TokenListNode)>::release(block, size); }

}  // namespace pantu
