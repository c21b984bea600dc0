/*
 * Replaces a node's token, ending the old one unless it is the same.
 */
#include "sql/TokenListNode.h"

namespace pantu {

void TokenListNode::SetValue(Token* value) {
    if (value == m_Value) return;
    dropValue();
    m_Value = value;
}

}  // namespace pantu
