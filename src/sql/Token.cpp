#include "sql/Token.h"

#include "sql/FreeList.h"
#include "sql/PreParser.h"

namespace pantu {

Token::Token() = default;

Token::Token(TOKEN type) : TokenType(type) {}

Token::Token(TOKEN type, std::wstring lexeme)
    : Lexeme(TokenText::copy(lexeme)), UpperLexeme(Lexeme), TokenType(type) {}

Token::Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme)
    : Lexeme(TokenText::copy(lexeme)), UpperLexeme(TokenText::copy(upperLexeme)), TokenType(type) {
    if (PreParser::isReservedWord(upperLexeme)) Lexeme = UpperLexeme;
}


void* Token::operator new(size_t size) { return FreeList<sizeof(Token)>::allocate(size); }

void Token::operator delete(void* block, size_t size) { FreeList<sizeof(Token)>::release(block, size); }

Token::~Token() = default;

bool Token::UpperEquals(const std::wstring& text) const { return UpperLexeme == text; }

bool Token::UpperContains(const std::wstring& text) const { return UpperLexeme.find(text) != std::wstring_view::npos; }

}  // namespace pantu
