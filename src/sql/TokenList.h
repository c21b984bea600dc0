// TokenList — doubly linked list of tokens in statement order. The list owns
// its nodes and, through them, every token; all token arguments are handed
// over with ownership.
//
// The nodes live in blocks owned by the list and never move, so a node
// pointer stays valid for as long as the list; a statement's tokens cost no
// allocation each. The first block is inside the list object and holds a
// typical statement; later blocks are of one size, so growth stays linear.
// A removed node's token is deleted at once; its slot is given back with the
// list.
#ifndef PANTU_SQL_TOKENLIST_H
#define PANTU_SQL_TOKENLIST_H

#include <cstddef>
#include <new>
#include <utility>

#include "sql/LinkedListEnumerator.h"
#include "sql/TokenListNode.h"

namespace pantu {

class Token;

class TokenList final {
public:
    // Leaves the first block as it is: nodes are built as they are added.
    TokenList() noexcept {}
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
    // Unlinks `node` and deletes its token.
    virtual void Remove(TokenListNode* node);
    virtual TokenListNode* First() const { return m_Head; }
    virtual TokenListNode* Last() const { return m_Tail; }

    // Appends a token built in place from `args` (the Token constructor's).
    template <class... Args>
    TokenListNode* Emplace(Args&&... args) {
        void* slot = m_free != m_end ? m_free : grow();
        auto* node = new (slot) TokenListNode(std::in_place, std::forward<Args>(args)...);
        m_free += sizeof(TokenListNode);
        linkLast(node);
        return node;
    }

    int m_Count = 0;
    TokenListNode* m_Head = nullptr;
    TokenListNode* m_Tail = nullptr;

private:
    struct Block {
        Block* previous;
        unsigned char* nodes() { return reinterpret_cast<unsigned char*>(this + 1); }
    };
    // Nodes of the first block.
    static constexpr size_t kFirstNodes = 32;
    // Bytes of a later block, its header included.
    static constexpr size_t kBlockBytes = 4096;
    static constexpr size_t kBlockNodes = (kBlockBytes - sizeof(Block)) / sizeof(TokenListNode);
    static_assert(kBlockNodes >= 8, "token list nodes have grown too large for their blocks");
    static_assert(alignof(TokenListNode) <= alignof(Block), "nodes follow the block header");

    void linkLast(TokenListNode* node) noexcept {
        node->m_Previous = m_Tail;
        if (m_Tail != nullptr)
            m_Tail->m_Next = node;
        else
            m_Head = node;
        m_Tail = node;
        ++m_Count;
    }
    // A node slot for a token handed over by a caller; frees the token when
    // no slot can be had.
    void* slotFor(Token* token);
    // Opens a new block and returns its first slot.
    void* grow();
    TokenListNode* nodeAt(int index) const;
    // Refuses a null neighbour (and frees the token it was handed).
    static void requireNode(TokenListNode* node, Token* token);

    alignas(TokenListNode) unsigned char m_first[kFirstNodes * sizeof(TokenListNode)];
    Block* m_blocks = nullptr;  // the blocks after the first, newest first
    unsigned char* m_free = m_first;
    unsigned char* m_end = m_first + sizeof m_first;
};

}  // namespace pantu

#endif
