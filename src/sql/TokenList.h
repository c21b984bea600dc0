// TokenList — doubly linked list of tokens in statement order. The list owns
// its nodes and, through them, every token; all token arguments are handed
// over with ownership.
#ifndef PANTU_SQL_TOKENLIST_H
#define PANTU_SQL_TOKENLIST_H

#include "sql/LinkedListEnumerator.h"
#include "sql/TokenListNode.h"

namespace pantu {

class Token;

class TokenList final {
public:
    TokenList();
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;
    virtual ~TokenList();

    virtual int Count() const { return m_Count; }
    // 0-based; an index below 0 addresses the first node. An index at or past
    // the count fails with "index <n> ArgumentOutOfRange_Index".
    virtual Token* GetToken(int index) const;
    virtual void SetToken(int index, Token* token);
    virtual LinkedListEnumerator GetEnumerator();
    virtual TokenListNode* Append(Token* token);
    virtual TokenListNode* Prepend(Token* token);
    virtual TokenListNode* InsertBefore(TokenListNode* node, Token* token);
    virtual TokenListNode* InsertAfter(TokenListNode* node, Token* token);
    // Unlinks `node` and deletes it with its token.
    virtual void Remove(TokenListNode* node);
    virtual TokenListNode* First() const { return m_Head; }
    virtual TokenListNode* Last() const { return m_Tail; }

    int m_Count = 0;
    TokenListNode* m_Head = nullptr;
    TokenListNode* m_Tail = nullptr;

private:
    TokenListNode* nodeAt(int index) const;
    // Refuses a null neighbour (and frees the token it was handed).
    static void requireNode(TokenListNode* node, Token* token);
};

}  // namespace pantu

#endif
