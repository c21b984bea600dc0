// The pre-parser's word indexes: the codes of the words its rules name, what
// one lookup tells about a word, and which statement a first word opens.
// Both indexes are built once when the library loads, from PreParser's own
// tables (PreParserTables.cpp defines those tables and these indexes).
#ifndef PANTU_SQL_PREPARSERTABLES_H
#define PANTU_SQL_PREPARSERTABLES_H

#include <cstdint>

#include "sql/PreParseResult.h"
#include "sql/Token.h"
#include "sql/ViewTable.h"

namespace pantu::preparse {

// Codes of the words the replacement and output rules name (Token::m_word).
enum Word : uint8_t {
    W_NONE = 0,
    W_SELECT,
    W_ORDER,
    W_BY,
    W_UNION,
    W_ROWS,
    W_ROUND,
    W_DATEPART,  // DATEPART, TIMESTAMPADD, TIMESTAMPDIFF
};

// What the tokenising pass needs to know about a word, found with one hash
// lookup: its keyword type (ID when it is none), whether it is reserved, and
// its code for the later rules.
struct WordInfo {
    Token::TOKEN type = Token::ID;
    bool reserved = false;
    uint8_t word = W_NONE;
};
// The three statement-word tables in one index over views, looked up once
// per statement.
struct StatementWord {
    bool parsed = false;
    StatementType parsedType = UPDATE;
    bool other = false;
    StatementType otherType = UPDATE;
    bool transaction = false;
    // Transaction control and session settings: no rows change.
    bool changesNoRows = false;
};

// Indexes of PreParser's word tables and statement tables.
extern const ViewTable<WordInfo> s_WordTable;
extern const ViewTable<StatementWord> s_StatementWords;

}  // namespace pantu::preparse

#endif
