// Questions the pre-parser's rules ask about the tokens of a statement:
// a token's type and word, its neighbours that are not comments, whether it
// is a given word, operator, sign or marker. Small and called on every
// token, so they are inline.
#ifndef PANTU_SQL_TOKENQUERIES_H
#define PANTU_SQL_TOKENQUERIES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sql/Token.h"
#include "sql/TokenList.h"
#include "sql/TokenListNode.h"

namespace pantu::preparse {

using namespace std::string_view_literals;

[[gnu::always_inline]] inline bool isComment(const Token* t) {
    return t->TokenType == Token::UNKNOWN && t->Lexeme.size() >= 2 && t->Lexeme[0] == L'/' && t->Lexeme[1] == L'*';
}

// Neighbours that are not comments: comments never take part in a rule.
[[gnu::always_inline]] inline TokenListNode* nextSig(TokenListNode* node) {
    for (node = node ? node->Next() : nullptr; node && isComment(node->GetValue()); node = node->Next()) {
    }
    return node;
}

[[gnu::always_inline]] inline TokenListNode* prevSig(TokenListNode* node) {
    for (node = node ? node->Previous() : nullptr; node && isComment(node->GetValue()); node = node->Previous()) {
    }
    return node;
}

inline TokenListNode* firstSig(const TokenList& list) {
    TokenListNode* node = list.First();
    while (node && isComment(node->GetValue())) node = node->Next();
    return node;
}

inline Token::TOKEN typeOf(const TokenListNode* node) { return node->GetValue()->TokenType; }

inline std::wstring_view upperOf(const TokenListNode* node) { return node->GetValue()->UpperLexeme.view(); }

inline bool isType(const TokenListNode* node, Token::TOKEN type) { return node != nullptr && typeOf(node) == type; }

// Texts compared here are a few characters long: a plain loop beats a call
// to the library's compare.
inline bool sameText(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}
inline bool isWord(const TokenListNode* node, std::wstring_view word) { return node != nullptr && sameText(upperOf(node), word); }

inline bool isOp(const TokenListNode* node, std::wstring_view op) {
    return isType(node, Token::OP) && sameText(node->GetValue()->Lexeme.view(), op);
}

inline bool isSign(const TokenListNode* node) {
    if (!isType(node, Token::OP)) return false;
    const std::wstring_view op = node->GetValue()->Lexeme.view();
    return op.size() == 1 && (op[0] == L'-' || op[0] == L'+');
}

inline bool isDml(const TokenListNode* node) {
    return isWord(node, L"SELECT"sv) || isWord(node, L"UPDATE"sv) || isWord(node, L"INSERT"sv);
}

inline bool isMarker(Token::TOKEN type) {
    constexpr uint32_t kMarkers = (1u << Token::QUESTION_MARK) | (1u << Token::ATSIGN) | (1u << Token::COLON);
    return static_cast<uint32_t>(type) < 32 && ((kMarkers >> type) & 1) != 0;
}
}  // namespace pantu::preparse

#endif
