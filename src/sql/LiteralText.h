// Literal values the pre-parser lifts out of a statement: the parameter
// that carries a literal's value, the cast format a literal keeps, and the
// marker a lifted literal's token becomes.
#ifndef PANTU_SQL_LITERALTEXT_H
#define PANTU_SQL_LITERALTEXT_H

#include <string_view>

namespace pantu {

class Parameter;
class Token;

namespace preparse {

// A new replaced-literal parameter holding the value the literal `text`
// stands for (quotes removed, numbers in their normal form); identifiers
// (procedure arguments) are passed as written. Refuses an unmatched quote
// or a number that is not one.
Parameter* literalParameter(std::wstring_view text, bool identifier);

// Token::CAST_CHAR, CAST_NUM or CAST_INT for the literal `text`.
int castFormat(std::wstring_view text);

// Turns a literal's token into the marker "?" that replaces it.
void becomeMarker(Token* token);

}  // namespace preparse

}  // namespace pantu

#endif
