// PreParser, the replacement pass: which literals are lifted out of a
// statement into parameters and which stay in its text.
#include "sql/PreParser.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/CoreException.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "sql/PreParserTables.h"
#include "sql/TokenQueries.h"
#include "sql/LiteralText.h"

using namespace std::string_view_literals;

namespace pantu {

using namespace preparse;

// Walks the tokens once, left to right, deciding for every literal whether it
// is lifted out into a parameter or kept in the text. Parenthesised groups
// are tracked on a stack so that each rule knows which argument of which
// call a literal sits in. Every skip moves the walk forward, so the pass is
// linear in the number of tokens.
class PreParser::ReplacementPass {
public:
    ReplacementPass(PreParser& owner, ParameterCollection* parameters, bool bound, bool isQuery)
        : m_owner(owner), m_parameters(parameters), m_bound(bound), m_isQuery(isQuery) {
        m_groups.push(Group{Kind::PLAIN, 0, false, false, false});
    }

    void run() {
        TokenListNode* first = firstSig(*m_owner.m_Tokens);
        if (first != nullptr && first->GetValue()->Lexeme == L"{"sv)
            throw CoreException("'{' encountered at the beginning of the statement");
        for (TokenListNode* node = m_owner.m_Tokens->First(); node; node = node->Next()) {
            if (isComment(node->GetValue())) continue;
            const Kind kind = m_pending;
            m_pending = Kind::PLAIN;
            node = step(node, kind);
        }
    }

private:
    enum class Kind { PLAIN, ROUND, STRFUNC, DATEPART };

    struct Group {
        Kind kind;
        int arg;         // argument index inside the group
        bool orderBy;    // an ORDER BY runs at this level
        bool inStrFunc;  // inside the arguments of a string function
        bool noReplace;  // an ORDER BY inside a string function
    };

    // The open groups, innermost last. Statements rarely nest deeply: the
    // first levels live in the pass itself, deeper ones on the heap.
    class GroupStack {
    public:
        void push(const Group& g) {
            if (m_size < kInline)
                m_inline[m_size] = g;
            else
                m_deeper.push_back(g);
            ++m_size;
        }
        void pop() {
            if (m_size > kInline) m_deeper.pop_back();
            --m_size;
        }
        size_t size() const { return m_size; }
        Group& back() { return at(m_size - 1); }
        // The group around the innermost one, if any.
        const Group* parent() { return m_size > 1 ? &at(m_size - 2) : nullptr; }

    private:
        static constexpr size_t kInline = 16;
        Group& at(size_t i) { return i < kInline ? m_inline[i] : m_deeper[i - kInline]; }

        Group m_inline[kInline];
        std::vector<Group> m_deeper;
        size_t m_size = 0;
    };

    Group& group() { return m_groups.back(); }

    // Handles one token; returns the last node it consumed.
    TokenListNode* step(TokenListNode* node, Kind kind) {
        Token* t = node->GetValue();
        switch (t->TokenType) {
            case Token::CONSTANT:
                onConstant(node);
                break;
            case Token::HEX:
                m_owner.place(m_bound, m_ordinal++, m_owner.makeHex(t), m_parameters);
                break;
            case Token::QUESTION_MARK:
                if (!m_bound) m_parameters->add(new Parameter(std::wstring(L"?"), Parameter::UNKNOWN, L'?'));
                ++m_ordinal;
                break;
            case Token::ATSIGN:
            case Token::COLON:
                m_owner.hasNamedParameters = true;
                if (!m_bound) m_owner.addNamedMarker(t, m_parameters);
                ++m_ordinal;
                break;
            case Token::NULL_VALUE:
                onNull(node);
                break;
            case Token::DATATYPE:
                // lengths such as VARCHAR(30) stay in the text
                if (isType(nextSig(node), Token::OPEN_PAREN)) return skipGroup(nextSig(node));
                break;
            case Token::OPEN_PAREN:
                return onOpenParen(node, kind);
            case Token::CLOSE_PAREN:
                if (m_groups.size() > 1) m_groups.pop();
                break;
            case Token::COMMA:
                ++group().arg;
                break;
            case Token::STRFUNCTION:
                m_pending = Kind::STRFUNC;
                break;
            case Token::ID:
                return onId(node);
            default:
                break;
        }
        return node;
    }

    void onConstant(TokenListNode* node) {
        Token* t = node->GetValue();
        if (keepConstant(node)) return;
        t->m_format = castFormat(t->Lexeme);
        m_ordinal = m_owner.DynamicVariable(m_bound, t, m_ordinal, m_parameters);
    }

    bool keepConstant(TokenListNode* node) {
        Token* t = node->GetValue();
        TokenListNode* previous = prevSig(node);
        if (isType(previous, Token::DTS)) return true;  // {d '…'} escapes keep their text
        Group& g = group();
        if (g.noReplace) return true;
        if (g.kind == Kind::STRFUNC) return keepAsIdentifier(t, g.arg >= 1);
        if (g.kind == Kind::DATEPART && g.arg == 0) return keepAsIdentifier(t, true);
        if (g.kind == Kind::ROUND && g.arg >= 1 && m_isQuery) return true;
        // ORDER BY 2 (or ORDER BY a, 2) names a column position
        if (g.orderBy && (isType(previous, Token::COMMA) || isOrderBy(previous))) return true;
        return standsAlone(node);
    }

    static bool keepAsIdentifier(Token* t, bool keep) {
        if (keep) t->TokenType = Token::ID;
        return keep;
    }

    static bool isOrderBy(TokenListNode* node) {
        if (node == nullptr || node->GetValue()->m_word != W_BY) return false;
        const TokenListNode* previous = prevSig(node);
        return previous != nullptr && previous->GetValue()->m_word == W_ORDER;
    }

    // "( c )" or "( - c )" after nothing, after a token that is not an
    // identifier, or after one of the words of s_replaceparm.
    static bool standsAlone(TokenListNode* node) {
        TokenListNode* open = prevSig(node);
        if (isSign(open)) open = prevSig(open);
        if (!isType(open, Token::OPEN_PAREN) || !isType(nextSig(node), Token::CLOSE_PAREN)) return false;
        TokenListNode* before = prevSig(open);
        if (before == nullptr || typeOf(before) != Token::ID) return true;
        const std::wstring_view word = upperOf(before);
        return !word.empty() && s_replaceparm.find(word) != std::wstring::npos;
    }

    void onNull(TokenListNode* node) {
        if (group().noReplace) return;
        TokenListNode* previous = prevSig(node);
        if (previous != nullptr) {
            switch (typeOf(previous)) {
                case Token::NOT:
                case Token::IS:
                case Token::THEN:
                case Token::COMMA:
                case Token::OPEN_PAREN:
                case Token::ELSE:
                    return;
                default:
                    if (upperOf(previous) == L"SELECT"sv) return;
            }
        }
        m_ordinal = m_owner.Null(m_bound, node->GetValue(), m_ordinal, m_parameters);
    }

    TokenListNode* onOpenParen(TokenListNode* node, Kind kind) {
        const Group& parent = group();
        const Group g{kind, 0, false, parent.inStrFunc || kind == Kind::STRFUNC, parent.noReplace};
        m_groups.push(g);
        // (({fn …})) : an escape directly inside double parentheses is kept whole
        TokenListNode* next = nextSig(node);
        if (isType(prevSig(node), Token::OPEN_PAREN) && next && next->GetValue()->Lexeme == L"{"sv)
            return skipBraces(next);
        return node;
    }

    TokenListNode* onId(TokenListNode* node) {
        const Token* t = node->GetValue();
        TokenListNode* next = nextSig(node);
        const bool call = isType(next, Token::OPEN_PAREN);
        switch (t->m_word) {
            case W_ROWS:
                if (call) return skipGroup(next);
                return node;
            case W_ORDER:
                if (next != nullptr && next->GetValue()->m_word == W_BY) {
                    group().orderBy = true;
                    if (group().inStrFunc) group().noReplace = true;
                    return next;
                }
                return node;
            case W_UNION: {
                const Group* parent = m_groups.parent();
                group().orderBy = false;
                group().noReplace = parent != nullptr && parent->noReplace;
                return node;
            }
            case W_ROUND:
                if (m_isQuery) m_pending = Kind::ROUND;
                return node;
            case W_DATEPART:
                m_pending = Kind::DATEPART;
                return node;
            default:
                break;
        }
        if (call && mentionsJson(t->UpperLexeme.view())) return skipGroup(next);
        return node;
    }

    // "JSON_" or "_JSON" anywhere in the word.
    static bool mentionsJson(std::wstring_view w) {
        for (size_t i = 0; i + 5 <= w.size(); ++i) {
            if (w[i] == L'J' && w[i + 1] == L'S' && w[i + 2] == L'O' && w[i + 3] == L'N' && w[i + 4] == L'_')
                return true;
            if (w[i] == L'_' && w[i + 1] == L'J' && w[i + 2] == L'S' && w[i + 3] == L'O' && w[i + 4] == L'N')
                return true;
        }
        return false;
    }

    // From an opening parenthesis to its partner (or the end), all kept.
    static TokenListNode* skipGroup(TokenListNode* open) {
        int depth = 0;
        TokenListNode* node = open;
        for (; node; node = node->Next()) {
            const Token::TOKEN type = typeOf(node);
            if (type == Token::OPEN_PAREN) ++depth;
            if (type == Token::CLOSE_PAREN && --depth == 0) return node;
            if (node->Next() == nullptr) break;
        }
        return node;
    }

    static TokenListNode* skipBraces(TokenListNode* open) {
        int depth = 0;
        TokenListNode* node = open;
        for (; node; node = node->Next()) {
            const std::wstring_view text = node->GetValue()->Lexeme.view();
            if (text == L"{"sv) ++depth;
            if (text == L"}"sv && --depth == 0) return node;
            if (node->Next() == nullptr) break;
        }
        return node;
    }

    PreParser& m_owner;
    ParameterCollection* m_parameters;
    bool m_bound;
    bool m_isQuery;
    GroupStack m_groups;
    Kind m_pending = Kind::PLAIN;
    int m_ordinal = 0;
};

void PreParser::replacementPass(ParameterCollection* parameters, bool bound, bool isQuery) {
    // every parameter the pass adds comes from a value or marker token
    parameters->params.reserve(parameters->params.size() + m_valueTokens);
    ReplacementPass(*this, parameters, bound, isQuery).run();
}

}  // namespace pantu
