// The tokenising pass, the scanner underneath it, the token list and the
// load-time tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreException.h"
#include "sql/LinkedListEnumerator.h"
#include "sql/PreParser.h"
#include "sql/Scanner.h"
#include "sql/Token.h"
#include "sql/TokenList.h"

namespace pantu {
namespace {

// One token as the tests compare it: its kind and its text, so a whole token sequence can be
// checked with a single EXPECT_EQ.
struct T {
    Token::TOKEN type;
    std::wstring lexeme;
};

// Two tokens match only when both kind and text are equal; the vector comparisons in the table
// test rely on this.
bool operator==(const T& a, const T& b) { return a.type == b.type && a.lexeme == b.lexeme; }

// Prints a token as {kind,text} in failure messages; the wide text is narrowed to char one
// character at a time before printing.
std::ostream& operator<<(std::ostream& os, const T& t) {
    return os << "{" << t.type << "," << std::string(t.lexeme.begin(), t.lexeme.end()) << "}";
}

// Runs only the tokenising pass of a fresh pre-parser and collects each token's kind and lexeme
// from first to last. delimitedIds goes to the pre-parser's first constructor argument, which
// decides whether a double-quoted text is an identifier or a constant, as the two "abc" rows show.
std::vector<T> tokens(const std::wstring& sql, bool delimitedIds = false) {
    PreParser pre(delimitedIds, 0);
    pre.Tokenize(sql);
    std::vector<T> out;
    // The enumerator starts before the first token, so MoveNext comes before each Current.
    LinkedListEnumerator e = pre.m_Tokens->GetEnumerator();
    while (e.MoveNext()) out.push_back(T{e.Current()->TokenType, e.Current()->Lexeme});
    return out;
}

using TT = Token::TOKEN;
// Short names keep the table rows below readable; each stands for one Token kind.
constexpr TT C = Token::CONSTANT, I = Token::ID, O = Token::OP, U = Token::UNKNOWN, Q = Token::QUESTION_MARK,
             OP = Token::OPEN_PAREN, CP = Token::CLOSE_PAREN, CM = Token::COMMA;

// A table row: the SQL text, the tokens it must yield in order, and whether double quotes delimit
// identifiers.
struct Row {
    std::wstring sql;
    std::vector<T> expected;
    bool delimitedIds = false;
};

// Lets gtest name a failing parameter by its SQL text instead of printing the struct's raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << std::string(row.sql.begin(), row.sql.end()); }

class TokenizeTable : public ::testing::TestWithParam<Row> {};

// Each row is tokenised with its own flag and the whole sequence compared; the SQL is streamed
// again so the failure line shows the input.
TEST_P(TokenizeTable, TypesAndLexemes) {
    EXPECT_EQ(tokens(GetParam().sql, GetParam().delimitedIds), GetParam().expected)
        << std::string(GetParam().sql.begin(), GetParam().sql.end());
}

// The rows show that a sign joins a number only after "(", "," or an operator: "(-5" and "a= -5"
// give the constant -5, while "a -5" and a leading "-5" give "-" then 5. Keywords and reserved
// words are upper-cased, other identifiers keep their case. A bare ":" or "@" becomes "?". After
// "{", "ts" and "d" become DTS only in lower case. "--" comments vanish, block comments stay as
// UNKNOWN, and an embedded NUL is its own UNKNOWN token.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenizeTable,
    ::testing::Values(
        Row{L"a.b", {{I, L"a"}, {U, L"."}, {I, L"b"}}},
        Row{L".5 1. 1e5 1E-5 0", {{C, L".5"}, {C, L"1."}, {C, L"1e5"}, {C, L"1E-5"}, {C, L"0"}}},
        Row{L"0x1A 0Xff", {{Token::HEX, L"0x1A"}, {Token::HEX, L"0Xff"}}},
        Row{L"(-5", {{OP, L"("}, {C, L"-5"}}},
        Row{L"a -5", {{I, L"a"}, {O, L"-"}, {C, L"5"}}},
        Row{L"-5", {{O, L"-"}, {C, L"5"}}},
        Row{L"f(1,-.5,+2)", {{I, L"f"}, {OP, L"("}, {C, L"1"}, {CM, L","}, {C, L"-.5"}, {CM, L","}, {C, L"+2"}, {CP, L")"}}},
        Row{L"a= -5", {{I, L"a"}, {O, L"="}, {C, L"-5"}}},
        Row{L"NOT=1", {{Token::NOT, L"NOT="}, {C, L"1"}}},
        Row{L"not in", {{Token::NOT, L"NOT"}, {I, L"IN"}}},
        Row{L"select Name", {{I, L"SELECT"}, {I, L"Name"}}},
        Row{L"'it''s' \"\"", {{C, L"'it''s'"}, {C, L"\"\""}}, true},
        Row{L"\"abc\"", {{I, L"\"abc\""}}, true},
        Row{L"\"abc\"", {{C, L"\"abc\""}}, false},
        Row{L"'open", {{C, L"'open"}}},
        Row{L": @ ?", {{Q, L"?"}, {Q, L"?"}, {Q, L"?"}}},
        Row{L":abc @x_1", {{Token::COLON, L":abc"}, {Token::ATSIGN, L"@x_1"}}},
        Row{L"{ts '2020-01-01 00:00:00'}",
            {{U, L"{"}, {Token::DTS, L"ts"}, {C, L"'2020-01-01 00:00:00'"}, {U, L"}"}}},
        Row{L"{ d 'x'}", {{U, L"{"}, {Token::DTS, L"d"}, {C, L"'x'"}, {U, L"}"}}},
        Row{L"{TS 'x'}", {{U, L"{"}, {I, L"TS"}, {C, L"'x'"}, {U, L"}"}}},
        Row{L"{tsx}", {{U, L"{"}, {I, L"tsx"}, {U, L"}"}}},
        Row{L"  -- only\n\t-- comments\r\n", {}},
        Row{L"a /* c */ b", {{I, L"a"}, {U, L"/* c */"}, {I, L"b"}}},
        Row{L"a->b", {{I, L"a"}, {O, L"->"}, {I, L"b"}}},
        Row{L"<= <> >= != =* *= < > ! = * / || |",
            {{O, L"<="}, {O, L"<>"}, {O, L">="}, {O, L"!="}, {O, L"=*"}, {O, L"*="}, {O, L"<"}, {O, L">"},
             {O, L"!"}, {O, L"="}, {O, L"*"}, {O, L"/"}, {O, L"||"}, {U, L"|"}}},
        Row{L"x;y &^~`}]\\", {{I, L"x"}, {U, L";"}, {I, L"y"}, {U, L"&"}, {U, L"^"}, {U, L"~"}, {U, L"`"}, {U, L"}"},
                             {U, L"]"}, {U, L"\\"}}},
        Row{L"[a]", {{U, L"["}, {I, L"a"}, {U, L"]"}}},
        Row{L"NULL_VALUE null", {{Token::NULL_VALUE, L"NULL_VALUE"}, {I, L"NULL"}}},
        Row{L"varchar(30) %sqlupper collate", {{Token::DATATYPE, L"VARCHAR"}, {OP, L"("}, {C, L"30"}, {CP, L")"},
                                               {Token::STRFUNCTION, L"%SQLUPPER"}, {Token::STRFUNCTION, L"COLLATE"}}},
        Row{L"is then else and", {{Token::IS, L"IS"}, {Token::THEN, L"THEN"}, {Token::ELSE, L"ELSE"}, {O, L"AND"}}},
        Row{L"$a #b %c _d a@b$c#d_e&f", {{I, L"$a"}, {I, L"#b"}, {I, L"%c"}, {I, L"_d"}, {I, L"a@b$c#d_e&f"}}},
        Row{L"caf\u00e9 \U0001F600x", {{I, L"caf\u00e9"}, {I, L"\U0001F600x"}}},
        Row{std::wstring(L"a\0b", 3), {{I, L"a"}, {U, std::wstring(1, L'\0')}, {I, L"b"}}}));

// A statement the tokeniser must refuse, with the exact text of the CoreException message it must
// throw.
struct Bad {
    std::wstring sql;
    std::wstring message;
};

class TokenizeRefusal : public ::testing::TestWithParam<Bad> {};

// Passes only if Tokenize throws a CoreException with the row's message; returning normally
// records "accepted" as a failure, and any other exception type escapes and fails the test.
TEST_P(TokenizeRefusal, Message) {
    PreParser pre(false, 0);
    try {
        pre.Tokenize(GetParam().sql);
        ADD_FAILURE() << "accepted";
    } catch (const CoreException& e) {
        EXPECT_EQ(std::string(e.errorMessage.begin(), e.errorMessage.end()),
                  std::string(GetParam().message.begin(), GetParam().message.end()));
    }
}

// An exponent marker needs at least one digit after it, signed or not. An unclosed block comment
// ends the statement too soon. A parameter name after ":" or "@" may not start with a digit, and
// the message ends with that digit.
INSTANTIATE_TEST_SUITE_P(Errors, TokenizeRefusal,
                         ::testing::Values(Bad{L"1e", L"Invalid Numeric Constant"},
                                           Bad{L"1e+", L"Invalid Numeric Constant"},
                                           Bad{L"(-1e-", L"Invalid Numeric Constant"},
                                           Bad{L"a /* never closed *", L"Unexpected End-Of-Statement"},
                                           Bad{L":1", L"Parameter Name error, First value cannot be a digit: 1"},
                                           Bad{L"@1", L"Parameter Name error, First value cannot be a digit: 1"}));

// ---- scanner ---------------------------------------------------------------------------

TEST(Scanner, ClassificationTable) {
    // Each row pairs one character with the class Scanner::Classify must give it.
    const struct {
        wchar_t c;
        ParseToken t;
    } rows[] = {
        {L'\t', tokTAB},    {L'\n', tokNEWLN},  {L'\r', tokRETURN}, {L' ', tokSPACE},   {L'!', tokEXCLA},
        {L'"', tokDQUOTE},  {L'#', tokPOUND},   {L'$', tokDOLLAR},  {L'%', tokPERCENT}, {L'&', tokAMPER},
        {L'\'', tokSQUOTE}, {L'(', tokLPARN},   {L')', tokRPARN},   {L'*', tokASTER},   {L'+', tokPLUS},
        {L',', tokCOMMA},   {L'-', tokMINUS},   {L'.', tokDOT},     {L'/', tokSLASH},   {L'0', tokDIGIT},
        {L'9', tokDIGIT},   {L':', tokCOLON},   {L';', tokSEMI},    {L'<', tokLESS},    {L'=', tokEQUAL},
        {L'>', tokGREAT},   {L'?', tokQUEST},   {L'@', tokATSIGN},  {L'A', tokLETTER},  {L'z', tokLETTER},
        {L'[', tokLBRACK},  {L'\\', tokBSLASH}, {L']', tokRBRACK},  {L'^', tokARROW},   {L'_', tokUSCORE},
        {L'`', tokBQUOTE},  {L'{', tokLBRACE},  {L'|', tokVBAR},    {L'}', tokRBRACE},  {L'~', tokTILDE},
        {0, tokUNKN},       {8, tokUNKN},       {11, tokUNKN},      {12, tokUNKN},      {31, tokUNKN},
        {127, tokUNKN},     {128, tokLETTER},   {0xA0, tokLETTER},  {0x10FFFF, tokLETTER},
        {static_cast<wchar_t>(-1), tokLETTER},
    };
    // The character code is streamed as a number so a failing row names it. The rows show that
    // control characters other than tab, newline and return are UNKNOWN, and so is 127. Every code
    // from 128 up counts as a letter, including 0x10FFFF and the all-ones wchar_t.
    for (const auto& r : rows) EXPECT_EQ(Scanner::Classify(r.c), r.t) << static_cast<long>(r.c);
}

TEST(Scanner, WalkPeekAndCheckPoint) {
    Scanner s(L"ab c");
    EXPECT_EQ(s.CurrentChar(), L'a');
    EXPECT_EQ(s.PeekNextChar(), L'b');
    // PeekNextNextToken looks two characters ahead; from "a" that is the space.
    EXPECT_EQ(s.PeekNextNextToken(), tokSPACE);
    // The checkpoint records the cursor position so a speculative read can be undone later.
    CheckPoint cp = s.CreateCheckPoint();
    // Three characters on from "a" is "c", the last one. Beyond it, peeking gives the character 0
    // and the end-of-statement class.
    s.Skip(3);
    EXPECT_EQ(s.CurrentChar(), L'c');
    EXPECT_EQ(s.PeekNextChar(), 0);
    EXPECT_EQ(s.PeekNextToken(), tokEOS);
    s.Skip(5);  // stays at the end
    EXPECT_EQ(s.CurrentTokenGet(), tokEOS);
    EXPECT_EQ(s.CurrentChar(), 0);
    // Restoring puts the cursor back on "a"; Keyword then reads letters up to the space, giving
    // "ab".
    s.RestoreCheckPoint(cp);
    EXPECT_EQ(s.CurrentChar(), L'a');
    EXPECT_EQ(s.Keyword(), L"ab");
    // A default-constructed scanner has no text and is at end-of-statement at once.
    Scanner empty;
    EXPECT_EQ(empty.CurrentTokenGet(), tokEOS);
}

// Each reader consumes one lexeme from the cursor and stops at the first character it does not
// accept.
TEST(Scanner, LexemeReaders) {
    Scanner number(L"-12.5e+3x");
    // The number keeps its leading sign, its fraction and its signed exponent, and stops at "x";
    // m_boolReturn reports that the read succeeded.
    EXPECT_EQ(number.Number(), L"-12.5e+3");
    EXPECT_TRUE(number.m_boolReturn);
    Scanner hex(L"0xfoo bar");
    // After "0x", Hex also takes letters beyond a to f ("foo") and stops only at the space.
    EXPECT_EQ(hex.Hex(), L"0xfoo");
    EXPECT_TRUE(hex.m_boolReturn);
    Scanner notHex(L"0 x");
    // With no x right after the 0 the read fails and the cursor stays on the 0, so another reader
    // can try the same text.
    notHex.Hex();
    EXPECT_FALSE(notHex.m_boolReturn);
    EXPECT_EQ(notHex.CurrentChar(), L'0');
    Scanner str(L"'a''b' rest");
    // A doubled quote stays inside the string; the lexeme keeps the outer quotes and both inner
    // ones, and the kind left in m_tempToken is CONSTANT.
    EXPECT_EQ(str.String(false), L"'a''b'");
    EXPECT_EQ(str.m_tempToken, Token::CONSTANT);
    Scanner brackets(L"[my col] x");
    // A bracketed name comes back as a double-quoted identifier with its space kept.
    EXPECT_EQ(brackets.ParseBrackets(false), L"\"my col\"");
    EXPECT_EQ(brackets.m_tempToken, Token::ID);
    Scanner variable(L"ab_1$");
    // Variable accepts letters, digits and underscore here and stops at "$", although the
    // tokeniser's identifiers do take "$".
    EXPECT_EQ(variable.Variable(), L"ab_1");
    Scanner upper(L"Sel\u00e9ct");
    // EndLexeme returns the text read since the lexeme began, as written; EndUpperLexeme returns
    // an upper-cased copy. Only its first three characters are checked, so how é is cased is left
    // open.
    upper.Keyword();
    EXPECT_EQ(upper.EndLexeme(), L"Sel\u00e9ct");
    EXPECT_EQ(upper.EndUpperLexeme().substr(0, 3), L"SEL");
}

// ---- tokens and the token list -----------------------------------------------------------

TEST(Token, ReservedWordsAreWrittenInUpperCase) {
    // A reserved word takes the given upper form as its lexeme ("from" becomes "FROM"); any other
    // word keeps its own spelling ("Name").
    EXPECT_EQ(Token(Token::ID, L"from", L"FROM").Lexeme, L"FROM");
    EXPECT_EQ(Token(Token::ID, L"Name", L"NAME").Lexeme, L"Name");
    // With no upper form given, UpperLexeme is the text unchanged, the token is not marked
    // replaced, and its format is UNDEFINED.
    Token two(Token::ID, L"from");
    EXPECT_EQ(two.UpperLexeme, L"from");
    EXPECT_FALSE(two.m_replaced);
    EXPECT_EQ(two.m_format, Token::UNDEFINED);
    EXPECT_EQ(Token().TokenType, Token::UNKNOWN);
    // UpperContains and UpperEquals test the upper form, not the lexeme: the lexeme "a" still
    // matches "A".
    EXPECT_TRUE(Token(Token::ID, L"a", L"MY_JSON_F").UpperContains(L"JSON_"));
    EXPECT_TRUE(Token(Token::ID, L"a", L"A").UpperEquals(L"A"));
}

// Follows only the Next links from the first node, so it checks the forward chain.
std::vector<std::wstring> lexemes(TokenList& list) {
    std::vector<std::wstring> out;
    for (TokenListNode* n = list.First(); n; n = n->Next()) out.push_back(n->GetValue()->Lexeme);
    return out;
}

// Builds a, b, c, d, e with every adding method, then checks indexing and removal at both ends and
// in the middle.
TEST(TokenList, InsertRemoveAndIndex) {
    TokenList list;
    TokenListNode* b = list.Append(new Token(Token::ID, L"b"));
    list.Prepend(new Token(Token::ID, L"a"));
    TokenListNode* d = list.Append(new Token(Token::ID, L"d"));
    list.InsertBefore(d, new Token(Token::ID, L"c"));
    list.InsertAfter(d, new Token(Token::ID, L"e"));
    EXPECT_EQ(lexemes(list), (std::vector<std::wstring>{L"a", L"b", L"c", L"d", L"e"}));
    EXPECT_EQ(list.Count(), 5);
    // An index of -3 still yields the first token, whereas index 0 on an empty list is refused in
    // Refusals.
    EXPECT_EQ(list.GetToken(-3)->Lexeme, L"a");
    EXPECT_EQ(list.GetToken(4)->Lexeme, L"e");
    // SetToken swaps the token inside the node at index 1 rather than the node itself, so the
    // pointer b still names that node.
    list.SetToken(1, new Token(Token::ID, L"B"));
    list.Remove(b);  // b's node now holds "B"; removing it deletes both
    list.Remove(list.Last());
    list.Remove(list.First());
    EXPECT_EQ(lexemes(list), (std::vector<std::wstring>{L"c", L"d"}));
    // After both ends are removed, the two remaining nodes are linked to each other in both
    // directions.
    EXPECT_EQ(list.Last()->Previous(), list.First());
    EXPECT_EQ(list.Count(), 2);
}

TEST(TokenList, Refusals) {
    TokenList list;
    // Runs one call and returns the CoreException message it throws, or "no error" if it returns
    // normally.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const CoreException& e) {
            return std::string(e.errorMessage.begin(), e.errorMessage.end());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { list.GetToken(0); }), "index 0 ArgumentOutOfRange_Index");
    EXPECT_EQ(message([&] { list.Remove(nullptr); }), "Attempt to remove null node, TokenListNode");
    // A node built outside any list. Removing it from the empty list is refused with the
    // empty-list message, not the null-node one.
    TokenListNode stray(new Token());
    EXPECT_EQ(message([&] { list.Remove(&stray); }), "Attempt to remove node from empty list, TokenListNode");
    list.Append(new Token());
    // With one token in the list, index 3 is out of range for SetToken as well.
    EXPECT_EQ(message([&] { list.SetToken(3, new Token()); }), "index 3 ArgumentOutOfRange_Index");
    EXPECT_EQ(message([&] { list.InsertAfter(nullptr, new Token()); }),
              "Attempt to insert next to null node, TokenListNode");
    // these are standard runtime errors carrying the text as well
    EXPECT_THROW(list.GetToken(7), std::runtime_error);
}

TEST(LinkedListEnumerator, BothDirectionsAndReset) {
    TokenList list;
    for (const wchar_t* s : {L"a", L"b", L"c"}) list.Append(new Token(Token::ID, s));
    LinkedListEnumerator e = list.GetEnumerator();
    // Before the first MoveNext, Current is null.
    EXPECT_EQ(e.Current(), nullptr);
    std::wstring forward, backward;
    while (e.MoveNext()) forward += e.Current()->Lexeme;
    EXPECT_FALSE(e.MovePrevious());  // fell off the end: stays there until Reset
    // Reset returns the enumerator to its start, and from there MovePrevious walks back from the
    // last token, giving "cba".
    e.Reset();
    while (e.MovePrevious()) backward += e.Current()->Lexeme;
    EXPECT_EQ(forward, L"abc");
    EXPECT_EQ(backward, L"cba");
    // Count gives the length of the list behind the enumerator.
    EXPECT_EQ(e.Count(), 3);
    TokenList empty;
    LinkedListEnumerator none = empty.GetEnumerator();
    // On an empty list, the first MoveNext already fails.
    EXPECT_FALSE(none.MoveNext());
}

// Tokens built inside their nodes and tokens handed over by a caller live
// side by side, across several node blocks; replacing, removing and freeing
// ends each one once (the sanitizer build checks for leaks and double frees).
TEST(TokenList, TokensBuiltInPlaceAndHandedOver) {
    // The in-place tokens view this text; it is declared before the list, so it outlives every
    // token that views it.
    const std::wstring text = L"abc";
    TokenList list;
    std::vector<TokenListNode*> nodes;
    // Nodes 0, 3, 6 and so on get tokens the test allocates and hands over. The others are built
    // in place by Emplace from views of text and "ABC".
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0)
            nodes.push_back(list.Append(new Token(Token::ID, std::to_wstring(i))));
        else
            nodes.push_back(list.Emplace(Token::ID, std::wstring_view(text), std::wstring_view(L"ABC"), false,
                                         uint8_t{0}));
    }
    EXPECT_EQ(list.Count(), 300);
    EXPECT_EQ(nodes[0]->GetValue()->Lexeme, L"0");
    EXPECT_EQ(nodes[1]->GetValue()->Lexeme, L"abc");
    EXPECT_EQ(nodes[1]->GetValue()->UpperLexeme, L"ABC");
    EXPECT_EQ(nodes[299]->Previous(), nodes[298]);  // links hold across blocks
    nodes[1]->SetValue(new Token(Token::ID, L"one"));  // an in-place token replaced by a handed-over one
    // A node may hold no token at all; GetToken(2) returns null for this node further down.
    nodes[3]->SetValue(nullptr);
    // Index 2 is nodes[2] at this point; once nodes[0] is removed, it sits at index 1.
    list.SetToken(2, new Token(Token::ID, L"two"));
    list.Remove(nodes[4]);   // built in place
    list.Remove(nodes[6]);   // handed over
    list.Remove(nodes[299]);
    list.Remove(nodes[0]);
    // Four of the 300 nodes were removed.
    EXPECT_EQ(list.Count(), 296);
    EXPECT_EQ(list.First(), nodes[1]);
    EXPECT_EQ(list.Last(), nodes[298]);
    EXPECT_EQ(list.GetToken(0)->Lexeme, L"one");
    EXPECT_EQ(list.GetToken(1)->Lexeme, L"two");
    EXPECT_EQ(list.GetToken(2), nullptr);
    // nodes[5] holds an in-place token, so its lexeme is still the shared "abc".
    EXPECT_EQ(list.GetToken(3)->Lexeme, L"abc");
}

// Long statements are freed without recursion.
TEST(TokenList, ManyTokens) {
    PreParser pre(false, 0);
    std::wstring sql;
    // Each "a," gives one identifier and one comma, so 200000 repetitions make 400000 tokens.
    for (int i = 0; i < 200000; ++i) sql += L"a,";
    pre.Tokenize(sql);
    EXPECT_EQ(pre.m_Tokens->Count(), 400000);
}

// The tokens keep their texts whatever becomes of the caller's string, and a
// second statement replaces the first one's tokens.
TEST(Tokenize, TokensDoNotDependOnTheCallersText) {
    PreParser pre(false, 0);
    {
        std::wstring sql = L"select Name from t where x = 'a''b'";
        pre.Tokenize(sql);
        // Overwriting the source after Tokenize leaves the tokens unchanged, so each keeps its own
        // copy of its text.
        sql.assign(sql.size(), L'#');
    }
    std::vector<std::wstring> texts;
    for (TokenListNode* n = pre.m_Tokens->First(); n; n = n->Next()) texts.push_back(n->GetValue()->Lexeme);
    // Keywords come out upper-cased, Name keeps its case with NAME as its upper form, and the
    // doubled quote stays inside the constant.
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"SELECT", L"Name", L"FROM", L"t", L"WHERE", L"x", L"=", L"'a''b'"}));
    EXPECT_EQ(pre.m_Tokens->First()->Next()->GetValue()->UpperLexeme, L"NAME");
    // A second Tokenize on the same pre-parser leaves only the new statement's tokens.
    pre.Tokenize(L"(:p");
    texts.clear();
    for (TokenListNode* n = pre.m_Tokens->First(); n; n = n->Next()) texts.push_back(n->GetValue()->Lexeme);
    EXPECT_EQ(texts, (std::vector<std::wstring>{L"(", L":p"}));
}

// A token's text carries a 32-bit length: a longer text is refused before
// anything is kept, never cut short. The huge views below are never read.
TEST(TokenText, TooLongTextIsRefused) {
    // A single character serves as the start of views far longer than it; only their lengths are
    // used.
    const wchar_t c = L'x';
    // 2^32 is one more than a 32-bit length can hold; UINT32_MAX is the largest length that fits.
    const std::wstring_view huge(&c, size_t{1} << 32);
    const std::wstring_view longest(&c, UINT32_MAX);
    // Both borrow and copy are checked. The unary plus turns each lambda into a plain function
    // pointer, so both fit in one initializer list.
    for (const auto& make : {+[](std::wstring_view v) { return TokenText::borrow(v); },
                             +[](std::wstring_view v) { return TokenText::copy(v); }}) {
        try {
            (void)make(huge);
            ADD_FAILURE() << "a text of 2^32 characters was kept";
        } catch (const CoreException& e) {
            EXPECT_EQ(e.errorMessage, L"SQL text too long");
        }
    }
    // Borrowing the longest view succeeds and reports its full size.
    EXPECT_EQ(TokenText::borrow(longest).size(), size_t{UINT32_MAX});  // the longest kept whole
    TokenText text = TokenText::copy(L"kept");
    // Assigning a too-long view throws; the next line shows the old text survives.
    EXPECT_THROW(text = huge, CoreException);
    EXPECT_EQ(text, L"kept");  // a refused assignment leaves the text as it was
}

// ---- tables -------------------------------------------------------------------------------

TEST(Tables, SizesAndMembers) {
    // The keyword table has 34 entries, such as "NOT[" as an operator, "_" as NOT and %COLLATE as
    // a string function. NULL is absent, which is why "null" tokenises as a plain ID above.
    EXPECT_EQ(PreParser::s_KeywordTable.size(), 34u);
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"NOT["), Token::OP);
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"_"), Token::NOT);
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"%COLLATE"), Token::STRFUNCTION);
    EXPECT_EQ(PreParser::s_KeywordTable.count(L"NULL"), 0u);
    // The reserved words form an ordered set of 278 names, so iteration runs from %AFTERHAVING,
    // because "%" sorts before letters, to WRITE.
    EXPECT_EQ(PreParser::s_ReservedKeywords.size(), 278u);
    for (const wchar_t* w : {L"%AFTERHAVING", L"%VID", L"SHARD", L"SYSDATE", L"WRITE", L"NULL", L"TOP"})
        EXPECT_EQ(PreParser::s_ReservedKeywords.count(w), 1u) << std::string(w, w + wcslen(w));
    for (const wchar_t* w : {L"ROUND", L"CALL", L"NAME", L"EXPLAIN"})
        EXPECT_EQ(PreParser::s_ReservedKeywords.count(w), 0u);
    EXPECT_EQ(*PreParser::s_ReservedKeywords.begin(), L"%AFTERHAVING");
    EXPECT_EQ(*PreParser::s_ReservedKeywords.rbegin(), L"WRITE");
    // SELECT, VALUES (queries), INSERT, DELETE, UPDATE.
    EXPECT_EQ(PreParser::s_ParsedStatements.size(), 5u);
    // VALUES counts as a query, like SELECT.
    EXPECT_EQ(PreParser::s_ParsedStatements.at(L"VALUES"), QUERY);
    EXPECT_EQ(PreParser::s_StatementTable.size(), 16u);
    EXPECT_EQ(PreParser::s_StatementTable.at(L"%CHECKPRIV"), DDL_OTHER);
    EXPECT_EQ(PreParser::s_TransactionStatements.size(), 6u);
    // A single string of words, each preceded by a space, so the string starts with a space.
    EXPECT_EQ(PreParser::s_replaceparm,
              L" SELECT TOP WHERE ON AND OR NOT BETWEEN %STARTSWITH LIKE CASE WHEN ELSE THEN");
}

TEST(Hex, BytesAndDigits) {
    size_t length = 0;
    // The caller owns the returned array, so unique_ptr with the array form frees it with
    // delete[]; length is set to the number of bytes.
    std::unique_ptr<unsigned char[]> bytes(PreParser::HexStringToByteArray(L"0x1F", length));
    ASSERT_EQ(length, 1u);
    // "1F" is 1 × 16 + 15 = 31.
    EXPECT_EQ(bytes[0], 31);
    bytes.reset(PreParser::HexStringToByteArray(L"0xa0B1", length));
    ASSERT_EQ(length, 2u);
    // Digits of either case are read: "a0" gives 0xA0 and "B1" gives 0xB1.
    EXPECT_EQ(bytes[0], 0xA0);
    EXPECT_EQ(bytes[1], 0xB1);
    bytes.reset(PreParser::HexStringToByteArray(L"0x", length));
    // With no digits after "0x", the length is zero.
    EXPECT_EQ(length, 0u);
    // GetHexVal maps one digit to its value, treating upper and lower case alike, so "C" and "c"
    // are both 12.
    EXPECT_EQ(PreParser::GetHexVal(L'7'), 7);
    EXPECT_EQ(PreParser::GetHexVal(L'C'), 12);
    EXPECT_EQ(PreParser::GetHexVal(L'c'), 12);
}

}  // namespace
}  // namespace pantu
