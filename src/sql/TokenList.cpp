/*
 * Keeps a doubly linked list of tokens whose nodes are built by placement new into slots handed
 * out in order: first from the buffer inside the object, then from heap blocks chained newest
 * first. m_free and m_end bound the free part of the newest storage. Each insertion takes the slot
 * at m_free, builds the node there, advances m_free and then links the node. Removal only unlinks
 * a node and ends its token; the node stays in its slot until the destructor walks every slot that
 * was built.
 */
#include "sql/TokenList.h"

#include <string>

#include "core/CoreException.h"
#include "sql/Token.h"

namespace pantu {

namespace {

// Ends the life of the nodes built in [begin, end).
void destroyNodes(unsigned char* begin, unsigned char* end) noexcept {
    // Slots are contiguous and of one size, so this visits every node built there, removed ones
    // included; their token pointer is already null, so destroying them deletes nothing more.
    for (unsigned char* p = begin; p != end; p += sizeof(TokenListNode))
        reinterpret_cast<TokenListNode*>(p)->~TokenListNode();
}

}  // namespace

TokenList::~TokenList() {
    // Block by block rather than along the links: no recursion and no
    // pointer chasing, however many tokens a statement has. Only the newest
    // block is partly used.
    unsigned char* used = m_free;
    // m_free lies in the newest block when any exists, else in m_first. With no blocks the loop is
    // skipped and the first buffer is destroyed up to m_free.
    for (Block* block = m_blocks; block != nullptr;) {
        Block* previous = block->previous;
        destroyNodes(block->nodes(), used);
        ::operator delete(block);
        block = previous;
        // Every block older than the newest one is full, and so is the in-object buffer once any
        // block exists.
        used = block != nullptr ? block->nodes() + kBlockNodes * sizeof(TokenListNode) : m_first + sizeof m_first;
    }
    destroyNodes(m_first, used);
}

void* TokenList::grow() {
    auto* block = static_cast<Block*>(::operator new(sizeof(Block) + kBlockNodes * sizeof(TokenListNode)));
    block->previous = m_blocks;
    m_blocks = block;
    m_free = block->nodes();
    m_end = m_free + kBlockNodes * sizeof(TokenListNode);
    return m_free;
}

// When a new block cannot be had, the token the caller handed over is deleted before the exception
// goes on.
void* TokenList::slotFor(Token* token) {
    if (m_free != m_end) return m_free;
    try {
        return grow();
    } catch (...) {
        delete token;  // the list was handed the token
        throw;
    }
}

TokenListNode* TokenList::nodeAt(int index) const {
    if (index >= m_Count || m_Head == nullptr)
        throw CoreException("index " + std::to_string(index) + " ArgumentOutOfRange_Index");
    TokenListNode* node = m_Head;
    // A negative index skips the loop and yields the head.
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
    auto* added = new (slotFor(token)) TokenListNode(token);
    // m_free moves only after the node is built, so a constructor that throws leaves the slot
    // outside the range the destructor destroys.
    m_free += sizeof(TokenListNode);
    linkLast(added);
    return added;
}

TokenListNode* TokenList::Prepend(Token* token) {
    if (m_Head != nullptr) return InsertBefore(m_Head, token);
    return Append(token);
}

TokenListNode* TokenList::InsertBefore(TokenListNode* node, Token* token) {
    requireNode(node, token);
    auto* added = new (slotFor(token)) TokenListNode(token);
    m_free += sizeof(TokenListNode);
    added->m_Next = node;
    // The old predecessor is read here, before node->m_Previous is pointed at the new node.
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
    auto* added = new (slotFor(token)) TokenListNode(token);
    m_free += sizeof(TokenListNode);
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
    node->m_Previous = node->m_Next = nullptr;
    --m_Count;
    // The slot is not reused: the node stays built, with a null token, until the list is
    // destroyed.
    node->dropValue();
}

}  // namespace pantu
