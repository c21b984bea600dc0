// PreParseResult — what the pre-parser makes of one statement: the rewritten
// SQL text and the kind of statement it is.
#ifndef PANTU_SQL_PREPARSERESULT_H
#define PANTU_SQL_PREPARSERESULT_H

#include <string>

namespace pantu {

enum StatementType {
    UPDATE = 0,
    QUERY = 1,
    CALL = 2,
    SYNC_COMMIT = 3,
    ASYNC_COMMIT = 4,
    STREAMS_OFF = 5,
    STREAMS_ON = 6,
    CALLWITHRESULT = 7,
    DDL_ALTER_DROP = 8,
    DDL_OTHER = 9,
    DIRECT_CALL_QUERY = 10,
    DIRECT_CALL_UPDATE = 11,
    PREPARED_CALL_QUERY = 12,
    PREPARED_CALL_UPDATE = 13,
    SQL_DIALECT = 14,
    STMT_USE = 15,
};

class PreParseResult {
public:
    PreParseResult();
    PreParseResult(const PreParseResult&) = default;
    PreParseResult(PreParseResult&&) noexcept = default;
    PreParseResult& operator=(const PreParseResult&) = default;
    PreParseResult& operator=(PreParseResult&&) noexcept = default;
    virtual ~PreParseResult();

    std::wstring sResult;
    StatementType p_eStmtType = UPDATE;
    // Transaction control or a session setting (COMMIT, SET, SAVEPOINT, ...):
    // whatever count the server answers for it means nothing.
    bool changesNoRows = false;
};

}  // namespace pantu

#endif
