// SqlTypeCodes — the server's SQL type codes of columns and parameters that
// the readers of rows and outputs treat specially, named once.
#ifndef PANTU_DBAPI_SQLTYPECODES_H
#define PANTU_DBAPI_SQLTYPECODES_H

#include <cstdint>

namespace pantu::sqltype {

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

}  // namespace pantu::sqltype

#endif
