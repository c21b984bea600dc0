/*
 * Builds tokens whose texts are owned copies of the strings handed in, and looks the text up in
 * the PreParser word table to set m_word. The three-text form also writes a reserved word back in
 * its upper form. Comparisons go against the upper form only.
 */
#include "sql/Token.h"

#include "core/CoreException.h"
#include "sql/PreParser.h"

namespace pantu {

void TokenText::tooLong() { throw CoreException("SQL text too long"); }

Token::Token() = default;

Token::Token(TOKEN type) : TokenType(type) {}

Token::Token(TOKEN type, std::wstring lexeme)
    : Lexeme(TokenText::copy(lexeme)), UpperLexeme(Lexeme), TokenType(type), m_word(PreParser::wordCode(lexeme)) {}

Token::Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme)
    : Lexeme(TokenText::copy(lexeme)),
      UpperLexeme(TokenText::copy(upperLexeme)),
      TokenType(type),
      m_word(PreParser::wordCode(upperLexeme)) {
    // The assignment makes UpperLexeme's owned text a second owned copy in Lexeme.
    if (PreParser::isReservedWord(upperLexeme)) Lexeme = UpperLexeme;
}

// The comparison is exact, so callers must pass upper-case text.
bool Token::UpperEquals(const std::wstring& text) const { return UpperLexeme == text; }

bool Token::UpperContains(const std::wstring& text) const { return UpperLexeme.find(text) != std::wstring_view::npos; }

}  // namespace pantu
