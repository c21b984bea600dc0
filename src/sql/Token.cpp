#include "sql/Token.h"

#include "sql/FreeList.h"
#include "sql/PreParser.h"

namespace pantu {

Token::Token() = default;

Token::Token(TOKEN type) : TokenType(type) {}

Token::Token(TOKEN type, std::wstring lexeme) : Lexeme(lexeme), UpperLexeme(std::move(lexeme)), TokenType(type) {}

Token::Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme)
    : UpperLexeme(std::move(upperLexeme)), TokenType(type) {
    Lexeme = std::move(lexeme);
    if (PreParser::isReservedWord(UpperLexeme)) Lexeme.assign(UpperLexeme);
}

Token::Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme, bool reserved)
    : Lexeme(std::move(lexeme)), UpperLexeme(std::move(upperLexeme)), TokenType(type) {
    // same length: the upper form is copied over in place
    if (reserved) Lexeme.assign(UpperLexeme);
}

void* Token::operator new(size_t size) { return FreeList<sizeof(Token)>::allocate(size); }

void Token::operator delete(void* block, size_t size) { FreeList<sizeof(Token)>::release(block, size); }

Token::~Token() = default;

Token::TOKEN Token::TokenTypeGet() const { return TokenType; }

void Token::TokenTypeSet(TOKEN type) { TokenType = type; }

bool Token::UpperEquals(const std::wstring& text) const { return UpperLexeme == text; }

bool Token::UpperContains(const std::wstring& text) const { return UpperLexeme.find(text) != std::wstring::npos; }

}  // namespace pantu
