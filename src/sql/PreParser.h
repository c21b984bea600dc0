// PreParser — rewrites one SQL statement before it is sent: tokenises it,
// classifies it, lifts literal values out into parameters (so the server can
// keep one plan for many values), numbers the parameter markers, rewrites
// procedure calls and EXPLAIN, and describes the parameters in a small list
// (the parameter information).
//
// Any text is either pre-parsed or refused with a CoreException; the work is
// linear in the length of the text.
#ifndef PANTU_SQL_PREPARSER_H
#define PANTU_SQL_PREPARSER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if __has_include("list/ListWriter.h")
#include "list/ListWriter.h"
#define PANTU_HAVE_LISTWRITER 1
#endif
#include "sql/PreParseResult.h"
#include "sql/Scanner.h"
#include "sql/Token.h"
#include "sql/TokenList.h"

namespace pantu {

class ListWriter;
class Parameter;
class ParameterCollection;

class PreParser {
public:
    static constexpr int SQL_DIALECT_DEFAULT = 0;
    static constexpr int SQL_DIALECT_MSSQL = 1;
    static constexpr int SQL_DIALECT_SYBASE = 2;

    // addRowId: 0 none, 1 add the row id after SELECT, 2 also "%IDADDED" after ORDER BY.
    PreParser(bool delimitedIdentifiers, int addRowId);
    PreParser(const PreParser&) = delete;
    PreParser& operator=(const PreParser&) = delete;
    virtual ~PreParser();

    virtual bool CacheOnServerGet() const;
    // The parameter information of the last statement; owned by the pre-parser.
    virtual ListWriter* ParamInfoGet() const;
    // Tokenize, then Resolve. The caller owns the result.
    virtual PreParseResult* PreParse(const std::wstring& text, ParameterCollection* parameters);
    virtual int Null(bool bound, Token* token, int ordinal, ParameterCollection* parameters);
    virtual bool Call(std::wstring& sb, ParameterCollection* parameters);
    // Named matching is not done here; always false.
    virtual bool matchUpParam(const std::wstring& name, ParameterCollection* parameters);
    virtual bool Exec(std::wstring& sb, ParameterCollection* parameters);
    virtual int DynamicVariable(bool bound, Token* token, int ordinal, ParameterCollection* parameters);

    void Tokenize(const std::wstring& text);
    // Tokenize without a copy of the text: the tokens look at `text` itself,
    // which the caller keeps, unchanged, until the pre-parser has been
    // tokenised again or destroyed (the tokens read it until then).
    void tokenizeBorrowed(const std::wstring& text);
    void Resolve(const std::wstring& text, ParameterCollection* parameters, PreParseResult& result);

    // "0x…" to bytes (new[], the caller owns them); `length` receives the count.
    static unsigned char* HexStringToByteArray(const std::wstring& text, size_t& length);
    static int GetHexVal(wchar_t c);
    // Membership in s_ReservedKeywords, answered from a hash index of it.
    static bool isReservedWord(const std::wstring& upper);
    // Code of a word the replacement rules name (Token::m_word), 0 for others.
    static uint8_t wordCode(std::wstring_view upper);

    // Tables built once when the library loads.
    static const std::unordered_map<std::wstring, Token::TOKEN> s_KeywordTable;
    static const std::set<std::wstring> s_ReservedKeywords;
    static const std::unordered_map<std::wstring, StatementType> s_ParsedStatements;
    static const std::unordered_map<std::wstring, StatementType> s_StatementTable;
    static const std::unordered_map<std::wstring, bool> s_TransactionStatements;
    static const std::wstring s_replaceparm;

    // The scanner and the token list live inside the pre-parser (empty until
    // the first Tokenize): a statement costs no allocation for them. The
    // tokens look at the scanner's copy of the text (and its upper-case
    // form) rather than holding copies; Tokenize replaces both together.
    std::optional<Scanner> m_Scanner;
    bool m_bDelimitedIdentifiers;
    bool m_bBracketSubstitution = false;
    std::optional<TokenList> m_Tokens;
    int m_ExecParamCount = 0;
    bool hasNamedParameters = false;
    StatementType m_eStmtType = UPDATE;
    int m_nUndefinedCount = 0;
    int m_addRowID;
    bool m_CacheOnServer = false;
    // Set by the first Resolve; points into the pre-parser itself.
    ListWriter* m_ParamInfo = nullptr;

private:
#ifdef PANTU_HAVE_LISTWRITER
    std::optional<ListWriter> m_paramInfoStore;
#endif

    class ReplacementPass;

    // Tokens of the last Tokenize that may become parameters (an upper bound).
    size_t m_valueTokens = 0;
    // Marker tokens (the user's and replaced literals) and SELECT/BY words of
    // the last Tokenize: they size the rewritten text ahead of time.
    size_t m_markerTokens = 0;
    size_t m_rowIdWords = 0;
    // Blanks between the tokens of the last Tokenize: no token's text holds them.
    size_t m_blankChars = 0;

    // tokenising
    void tokenize(const std::wstring& text, bool borrow);
    void tokenizeOne();
    int tokenizeWordAt(int begin);
    int tokenizeQuick(ParseToken c, int i);
    void tokenizeNumber();
    void tokenizeMarker(Token::TOKEN named, wchar_t prefix);
    void tokenizeSign(const wchar_t* op);
    void tokenizeOperator(const wchar_t* seconds);
    void tokenizeBrace();
    void tokenizeSlash();
    bool signedLiteralAhead() const;
    void append(Token::TOKEN type, std::wstring_view lexeme);
    void appendUpper(Token::TOKEN type, std::wstring_view lexeme, std::wstring_view upper);

    // resolving
    void resetState();
    bool classifyOther(TokenListNode* first, ParameterCollection* parameters, PreParseResult& result);
    void classifySet(TokenListNode* first, PreParseResult& result);
    bool explainRewrite(const std::wstring& text, TokenListNode* explainNode, ParameterCollection* parameters,
                        PreParseResult& result);
    void replacementPass(ParameterCollection* parameters, bool bound, bool isQuery);
    // The marker tokens met by the output pass, in order, so that the
    // parameter information need not walk the tokens again (on a long
    // statement, another walk over memory the caches no longer hold). The
    // first ones are kept in place; a statement with more keeps the rest
    // on the heap.
    struct Markers {
        static constexpr size_t kInline = 32;
        const Token* tokens[kInline];
        std::vector<const Token*> more;
        size_t count = 0;

        void add(const Token* t) {
            if (count < kInline)
                tokens[count] = t;
            else
                more.push_back(t);
            ++count;
        }
        const Token* at(size_t i) const { return i < kInline ? tokens[i] : more[i - kInline]; }
    };
    void outputPass(PreParseResult& result, Markers& markers);
    void writeParamInfo(ParameterCollection* parameters, bool explain, const Markers* markers = nullptr);

    // parameters
    Parameter* makeLiteral(Token* token, std::wstring_view text);
    Parameter* makeNull(Token* token);
    Parameter* makeHex(Token* token);
    void addNamedMarker(Token* token, ParameterCollection* parameters);
    void place(bool bound, int ordinal, Parameter* parameter, ParameterCollection* parameters);
    int addExecParam(Parameter* parameter, ParameterCollection* parameters, int index);
    static std::wstring signedText(TokenListNode* previous, const Token* token);
    TokenListNode* writeProcedureName(TokenListNode* node, std::wstring& sb);
    void callArguments(TokenListNode* node, ParameterCollection* parameters, bool bound, int ordinal);
    TokenListNode* execNamedArgument(TokenListNode* node, ParameterCollection* parameters);
};

}  // namespace pantu

#endif
