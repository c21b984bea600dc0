// TokenListNode — one link of a TokenList; sole owner of its token.
#ifndef PANTU_SQL_TOKENLISTNODE_H
#define PANTU_SQL_TOKENLISTNODE_H

#include <cstddef>

namespace pantu {

class Token;

class TokenListNode final {
public:
    // Takes ownership of `value`.
    explicit TokenListNode(Token* value);
    TokenListNode(const TokenListNode&) = delete;
    TokenListNode& operator=(const TokenListNode&) = delete;
    virtual ~TokenListNode();

    virtual Token* GetValue() const { return m_Value; }
    // Takes ownership of `value` and deletes the token held before.
    virtual void SetValue(Token* value);
    virtual TokenListNode* Previous() const { return m_Previous; }
    virtual TokenListNode* Next() const { return m_Next; }
    virtual void SetPrevious(TokenListNode* node) { m_Previous = node; }
    virtual void SetNext(TokenListNode* node) { m_Next = node; }

    // Nodes come from a per-thread free list, like tokens.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    TokenListNode* m_Previous = nullptr;
    TokenListNode* m_Next = nullptr;
    Token* m_Value = nullptr;
};

}  // namespace pantu

#endif
