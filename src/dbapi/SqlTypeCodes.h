// SqlTypeCodes — the server's SQL type codes of columns and parameters that
// the readers of rows and outputs treat specially, named once.
#ifndef PANTU_DBAPI_SQLTYPECODES_H
#define PANTU_DBAPI_SQLTYPECODES_H

#include <cstdint>

namespace pantu::sqltype {

constexpr int64_t BIT = -7;
constexpr int64_t LONG_BINARY = -4;
constexpr int64_t VARBINARY = -3;
constexpr int64_t BINARY = -2;
constexpr int64_t LONG_CHARACTER = -1;
constexpr int64_t TIMESTAMP_TEXT = 11;
constexpr int64_t DATE = 1091;
constexpr int64_t TIME = 1092;
constexpr int64_t TIMESTAMP = 1093;
constexpr int64_t RESULT_SET = -51;

constexpr bool isBinary(int64_t t) { return t == VARBINARY || t == BINARY; }
// Long columns, whose values may come as streams read from the server.
constexpr bool isLong(int64_t t) { return t == LONG_BINARY || t == LONG_CHARACTER; }
// TINYINT, BIGINT, INTEGER, SMALLINT.
constexpr bool isInteger(int64_t t) { return t == -6 || t == -5 || t == 4 || t == 5; }

// How the readers of fetched rows take a column's values, from its type (and
// whether the result reads streams) alone: decided once a result, so that
// each value only looks at its own element.
enum class Reading : unsigned char {
    PLAIN,           // numbers as they are, 7-bit text in place
    PLAIN_NOT_TEXT,  // numbers as they are; text is converted (into an instant)
    INTEGER,         // integers as they are; anything else is looked at (an exact integer becomes one)
    FLAG,            // integers 0 and 1 as booleans; anything else as it is
    DAY,             // day counts, made into dates; anything else is converted
    INSTANT,         // instant counts, made into timestamps; anything else is converted
    GENERAL,         // always converted in full
    STREAM,          // a long column whose content is a stream asked of the server
};

constexpr Reading readingOf(int64_t t, bool streams) {
    if (isLong(t)) return streams ? Reading::STREAM : Reading::PLAIN;
    if (t == DATE) return Reading::DAY;
    if (t == TIMESTAMP) return Reading::INSTANT;
    if (isBinary(t) || t == TIME) return Reading::GENERAL;
    if (t == BIT) return Reading::FLAG;
    if (isInteger(t)) return Reading::INTEGER;
    if (t == TIMESTAMP_TEXT) return Reading::PLAIN_NOT_TEXT;
    return Reading::PLAIN;
}

}  // namespace pantu::sqltype

#endif
