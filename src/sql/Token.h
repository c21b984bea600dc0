// Token — one lexeme of SQL text as the pre-parser sees it: the text written
// back into the statement, the upper-case form used for every comparison, and
// the type the tokenising pass gave it.
#ifndef PANTU_SQL_TOKEN_H
#define PANTU_SQL_TOKEN_H

#include <cstddef>
#include <string>

namespace pantu {

class Token {
public:
    enum TOKEN {
        CONSTANT = 0,
        ID = 1,
        OP = 2,
        UNKNOWN = 3,
        VAR = 4,
        QUESTION_MARK = 5,
        DTS = 6,
        OPEN_PAREN = 7,
        CLOSE_PAREN = 8,
        COMMA = 9,
        NULL_VALUE = 10,
        NOT = 11,
        IS = 12,
        THEN = 13,
        DATATYPE = 14,
        ATSIGN = 15,
        HEX = 16,
        STRFUNCTION = 17,
        ELSE = 18,
        COLON = 19,
    };

    // Cast formats the replacement pass attaches to a replaced literal; the
    // server uses them to type the parameter.
    static constexpr int UNDEFINED = 0;
    static constexpr int CAST_CHAR32 = 1;
    static constexpr int CAST_CHAR128 = 2;
    static constexpr int CAST_CHAR512 = 3;
    static constexpr int CAST_CHAR = 4;
    static constexpr int CAST_INT = 10;
    static constexpr int CAST_NUM = 11;

    Token();
    explicit Token(TOKEN type);
    // Lexeme and upper form are both `lexeme`, unchanged.
    Token(TOKEN type, std::wstring lexeme);
    // Reserved words are written back in their upper form; everything else
    // keeps the spelling the user chose.
    Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme);
    // The same, for a caller that already knows whether the word is reserved.
    Token(TOKEN type, std::wstring lexeme, std::wstring upperLexeme, bool reserved);

    virtual TOKEN TokenTypeGet() const;
    virtual void TokenTypeSet(TOKEN type);
    virtual ~Token();
    virtual bool UpperEquals(const std::wstring& text) const;
    virtual bool UpperContains(const std::wstring& text) const;

    // Tokens are many and small: they come from a per-thread free list.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    std::wstring Lexeme;
    std::wstring UpperLexeme;
    bool m_replaced = false;
    int m_format = UNDEFINED;
    TOKEN TokenType = UNKNOWN;
};

}  // namespace pantu

#endif
