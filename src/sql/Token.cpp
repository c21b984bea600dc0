#include "sql/Token.h"

#include "sql/PreParser.h"

namespace pantu {

Token::Token() = default;

Token::Token(TOKEN type) : TokenType(type) {}

Token::Token(TOKEN type, const std::wstring& lexeme) : Lexeme(lexeme), UpperLexeme(lexeme), TokenType(type) {}

Token::Token(TOKEN type, const std::wstring& lexeme, const std::wstring& upperLexeme)
    : Lexeme(PreParser::s_ReservedKeywords.count(upperLexeme) ? upperLexeme : lexeme),
      UpperLexeme(upperLexeme),
      TokenType(type) {}

Token::~Token() = default;

Token::TOKEN Token::TokenTypeGet() const { return TokenType; }

void Token::TokenTypeSet(TOKEN type) { TokenType = type; }

bool Token::UpperEquals(const std::wstring& text) const { return UpperLexeme == text; }

bool Token::UpperContains(const std::wstring& text) const { return UpperLexeme.find(text) != std::wstring::npos; }

}  // namespace pantu
