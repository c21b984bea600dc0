// TokenListNode — one link of a TokenList; sole owner of its token.
//
// A node either holds a token it was handed (allocated on its own), or one
// built in place inside the node itself, which is how the tokenising pass
// makes its tokens: one node, one token, no allocation of their own (the
// list keeps its nodes in blocks).
#ifndef PANTU_SQL_TOKENLISTNODE_H
#define PANTU_SQL_TOKENLISTNODE_H

#include <cstddef>
#include <new>
#include <utility>

#include "sql/Token.h"

namespace pantu {

class TokenList;

class TokenListNode final {
public:
    // Takes ownership of `value`.
    explicit TokenListNode(Token* value) : m_Value(value) {}
    // Builds the token inside the node from `args`.
    template <class... Args>
    explicit TokenListNode(std::in_place_t, Args&&... args)
        : m_Value(new (m_storage) Token(std::forward<Args>(args)...)) {}
    TokenListNode(const TokenListNode&) = delete;
    TokenListNode& operator=(const TokenListNode&) = delete;
    virtual ~TokenListNode() { dropValue(); }

    virtual Token* GetValue() const { return m_Value; }
    // Takes ownership of `value` and deletes the token held before.
    virtual void SetValue(Token* value);
    virtual TokenListNode* Previous() const { return m_Previous; }
    virtual TokenListNode* Next() const { return m_Next; }
    virtual void SetPrevious(TokenListNode* node) { m_Previous = node; }
    virtual void SetNext(TokenListNode* node) { m_Next = node; }

    TokenListNode* m_Previous = nullptr;
    TokenListNode* m_Next = nullptr;
    Token* m_Value = nullptr;

private:
    friend class TokenList;

    // Ends the token's life: in place when it lives in the node, else deleted.
    void dropValue() noexcept {
        if (m_Value == reinterpret_cast<Token*>(m_storage))
            m_Value->~Token();
        else
            delete m_Value;
        m_Value = nullptr;
    }

    alignas(Token) unsigned char m_storage[sizeof(Token)];
};

}  // namespace pantu

#endif
