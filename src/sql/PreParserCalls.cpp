// PreParser, procedure calls: CALL and EXEC statements rewritten to the
// form the server runs, with their arguments as parameters.
#include "sql/PreParser.h"

#include <string>
#include <string_view>

#include "core/CoreException.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"
#include "sql/PreParserTables.h"
#include "sql/TokenQueries.h"

using namespace std::string_view_literals;

namespace pantu {

using namespace preparse;

// Copies the first token's text, then for each following token whose text starts with "." adds a
// dot and, if an identifier follows, that identifier, so "sch.proc(1)" yields "sch.proc" and
// "a..b" keeps both dots. Returns the first token after the name, such as the "(" of the argument
// list.
TokenListNode* PreParser::writeProcedureName(TokenListNode* node, std::wstring& sb) {
    sb += node->GetValue()->Lexeme;
    node = nextSig(node);
    while (node != nullptr && node->GetValue()->Lexeme.rfind(L".", 0) == 0) {
        sb += L'.';
        node = nextSig(node);
        if (isType(node, Token::ID)) {
            sb += node->GetValue()->Lexeme;
            node = nextSig(node);
        }
    }
    return node;
}

// The literal a procedure argument stands for; a sign token in front of it
// (as in "- 5") is part of the value.
std::wstring PreParser::signedText(TokenListNode* previous, const Token* token) {
    const TokenText& text = token->Lexeme;
    // A constant whose text already has a sign keeps it; only constants take the sign from the
    // token before them, so "- 5" gives "-5" while an identifier never does.
    const bool signedAlready = !text.empty() && (text[0] == L'-' || text[0] == L'+');
    if (isSign(previous) && !signedAlready && token->TokenType == Token::CONSTANT)
        return previous->GetValue()->Lexeme + text;
    return text.str();
}

// Every false return comes before the procedure name is written, so on false `sb` stays empty and
// no parameter has been added.
bool PreParser::Call(std::wstring& sb, ParameterCollection* parameters) {
    m_eStmtType = UPDATE;
    sb.clear();
    TokenListNode* node = firstSig(*m_Tokens);
    // Skips the "{" of the escape form "{? = call p(...)}"; the closing brace falls to the ignored
    // default case of callArguments.
    if (node != nullptr && node->GetValue()->Lexeme.rfind(L"{", 0) == 0) node = nextSig(node);
    std::unique_ptr<Parameter> result;
    // A return value is taken only from "?", "@name" or ":name" before "="; any other token before
    // "=" leaves `node` there, and the CALL check below then fails.
    if (node != nullptr && isOp(nextSig(node), L"="sv)) {
        Token* t = node->GetValue();
        if (t->TokenType == Token::QUESTION_MARK) {
            result = std::make_unique<Parameter>(std::wstring(L"?"), Parameter::RETURN_VALUE, L'?');
        } else if (t->TokenType == Token::ATSIGN || t->TokenType == Token::COLON) {
            // a named return value is a user marker like any named one
            result = std::make_unique<Parameter>(t->Lexeme.str(), Parameter::RETURN_VALUE, L'?');
            result->SetName(t->Lexeme.substr(1));
            hasNamedParameters = true;
        }
        if (result) node = nextSig(nextSig(node));
    }
    if (!(isWord(node, L"CALL"sv) || isWord(node, L"EXEC"sv) || isWord(node, L"EXECUTE"sv))) return false;
    node = nextSig(node);
    // CALL followed by a string function or a DML word is not a procedure call and is left to the
    // replacement pass.
    if (node == nullptr || typeOf(node) == Token::STRFUNCTION || isDml(node)) return false;
    node = writeProcedureName(node, sb);
    // Read before the return value is inserted, so it reflects only what the caller bound.
    const bool bound = !parameters->isEmpty();
    const bool hasResult = result != nullptr;
    if (result) {
        const Parameter* callers = bound ? parameters->get(0) : nullptr;
        // When the caller's first parameter is already the return value, the one made here is
        // dropped; otherwise it goes to index 0 ahead of every argument.
        if (callers != nullptr && callers->mode == Parameter::RETURN_VALUE)
            result.reset();  // the caller registered the return value already
        else
            parameters->add(0, result.release());
    }
    // With a return value in slot 0, argument ordinals start at 1 so caller-bound arguments keep
    // their places.
    callArguments(node, parameters, bound, hasResult ? 1 : 0);
    m_eStmtType = hasResult ? CALLWITHRESULT : CALL;
    return true;
}

// Walks every token after the name to the end of the statement. `ordinal` advances once per
// argument, user markers included, so literals land among caller-bound parameters at their own
// positions.
void PreParser::callArguments(TokenListNode* node, ParameterCollection* parameters, bool bound, int ordinal) {
    Token::TOKEN lastType = Token::UNKNOWN;
    TokenListNode* previous = nullptr;
    for (; node; previous = node, node = nextSig(node)) {
        Token* t = node->GetValue();
        const Token::TOKEN type = t->TokenType;
        switch (type) {
            case Token::CONSTANT:
            case Token::ID:
                if (type == Token::ID && t->UpperLexeme == L"NULL"sv)
                    place(bound, ordinal++, makeNull(t), parameters);  // NULL is no value, not the text "NULL"
                else
                    place(bound, ordinal++, makeLiteral(t, signedText(previous, t)), parameters);
                break;
            // With caller-bound parameters, the caller's one already fills this position, so only
            // the count moves on.
            case Token::QUESTION_MARK:
                if (!bound) parameters->add(new Parameter(std::wstring(L"?"), Parameter::UNKNOWN, L'?'));
                ++ordinal;
                break;
            case Token::CLOSE_PAREN:
            case Token::COMMA:
                // An argument left out, as in "p(1,,2)", becomes a default parameter at ordinal 1
                // between 1 and 2; an empty "()" makes one the same way.
                if (lastType == Token::OPEN_PAREN || lastType == Token::COMMA) {
                    place(bound, ordinal++, new Parameter(Parameter::DEFAULT_PARAMETER, L'd'), parameters);
                    // classifyOther sets this counter back to zero before Call runs.
                    ++m_nUndefinedCount;
                }
                break;
            case Token::NULL_VALUE:
                place(bound, ordinal++, makeNull(t), parameters);
                break;
            case Token::HEX:
                place(bound, ordinal++, makeHex(t), parameters);
                break;
            case Token::ATSIGN:
            case Token::COLON:
                hasNamedParameters = true;
                if (!bound) addNamedMarker(t, parameters);
                ++ordinal;
                break;
            default:
                break;
        }
        lastType = type;
    }
}

// m_ExecParamCount is subtracted from the parameter count in the parameter information. Returns 1
// so callers can add it to their count.
int PreParser::addExecParam(Parameter* parameter, ParameterCollection* parameters, int index) {
    parameter->SetExecParam(true);
    if (index < 0)
        parameters->add(parameter);
    else
        parameters->add(index, parameter);
    ++m_ExecParamCount;
    return 1;
}

bool PreParser::Exec(std::wstring& sb, ParameterCollection* parameters) {
    m_eStmtType = UPDATE;
    TokenListNode* node = firstSig(*m_Tokens);
    if (!(isWord(node, L"EXEC"sv) || isWord(node, L"EXECUTE"sv))) return false;
    m_eStmtType = CALL;
    node = nextSig(node);
    // A false return from here on leaves m_eStmtType as CALL; Call, run next by classifyOther,
    // sets it again.
    if (node == nullptr || isDml(node)) return false;
    std::wstring resultName;
    bool hasResult = false;
    if (node->GetValue()->Lexeme.rfind(L"@", 0) == 0 && isOp(nextSig(node), L"="sv)) {
        hasResult = true;
        resultName = node->GetValue()->Lexeme.substr(1);
        node = nextSig(nextSig(node));
    }
    if (node == nullptr) return false;
    std::wstring name;
    node = writeProcedureName(node, name);
    int made = 0;
    TokenListNode* previous = nullptr;
    for (; node; previous = node, node = nextSig(node)) {
        Token* t = node->GetValue();
        // WITH RECOMPILE, as one token or two, ends the arguments; nothing after it is read.
        if (t->UpperLexeme == L"WITH RECOMPILE"sv || (t->UpperLexeme == L"WITH"sv && isWord(nextSig(node), L"RECOMPILE"sv)))
            break;
        if (t->Lexeme.rfind(L"@", 0) == 0) {
            made += 1;
            // Returns the last token of the argument it consumed, so the loop's step moves past
            // it.
            node = execNamedArgument(node, parameters);
        } else if (t->TokenType == Token::CONSTANT || t->TokenType == Token::ID) {
            Parameter* p = t->UpperLexeme == L"NULL"sv && t->TokenType == Token::ID ? makeNull(t)
                                                                                  : makeLiteral(t, signedText(previous, t));
            // Positional arguments always append, unlike Call, which places them by ordinal.
            made += addExecParam(p, parameters, -1);
        }
    }
    if (hasResult) {
        auto* result = new Parameter(Parameter::UNKNOWN);
        result->SetName(resultName);
        // Added after every argument but inserted at index 0, ahead of them.
        made += addExecParam(result, parameters, 0);
        m_eStmtType = CALLWITHRESULT;
    }
    // `made` counts every parameter added, so this false return leaves the collection as it was.
    if (made == 0) return false;
    sb += name;
    return true;
}

// "@name", "@name OUTPUT", "@name = value" and "@name = @variable [OUTPUT]".
// A literal value becomes the parameter under that name; otherwise the
// parameter is an INPUT_OUTPUT one the caller binds by name.
TokenListNode* PreParser::execNamedArgument(TokenListNode* node, ParameterCollection* parameters) {
    const std::wstring name = node->GetValue()->Lexeme.substr(1);
    Parameter* parameter = nullptr;
    TokenListNode* next = nextSig(node);
    if (isOp(next, L"="sv)) {
        node = next;
        TokenListNode* value = nextSig(node);
        // In "@a = -5", `value` moves from the sign to the constant, and signedText joins them
        // into "-5".
        if (isSign(value) && isType(nextSig(value), Token::CONSTANT)) value = nextSig(value);
        if (isType(value, Token::CONSTANT)) {
            parameter = makeLiteral(value->GetValue(), signedText(prevSig(value), value->GetValue()));
            node = value;
        } else if (value != nullptr && typeOf(value) != Token::COMMA) {
            node = value;  // a variable or marker: nothing to bind here
        }
        next = nextSig(node);
    }
    if (isWord(next, L"OUTPUT"sv) || isWord(next, L"OUT"sv)) node = next;
    // "@a", "@a OUTPUT" and "@a = @b OUTPUT" all become INPUT_OUTPUT parameters named "a"; "@a = 5
    // OUTPUT" stays the literal.
    if (parameter == nullptr) parameter = new Parameter(Parameter::INPUT_OUTPUT);
    parameter->SetName(name);
    addExecParam(parameter, parameters, -1);
    return node;
}

}  // namespace pantu
