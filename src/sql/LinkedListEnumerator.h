// LinkedListEnumerator — a cursor over a TokenList that starts before the
// first node and walks in either direction until it falls off an end.
#ifndef PANTU_SQL_LINKEDLISTENUMERATOR_H
#define PANTU_SQL_LINKEDLISTENUMERATOR_H

namespace pantu {

class Token;
class TokenList;
class TokenListNode;

class LinkedListEnumerator {
public:
    // The list is not owned and must outlive the enumerator.
    explicit LinkedListEnumerator(TokenList* list);

    bool MoveNext();
    bool MovePrevious();
    // Token of the current node; null before the start or after the end.
    Token* Current() const;
    int Count() const;
    void Reset();

    TokenList* m_List;
    TokenListNode* m_Current = nullptr;
    bool m_bEOF = false;
};

}  // namespace pantu

#endif
