/*
 * Builds a prepared-statement cache entry. The pre-parse fields go to CachedSQL, and the server's
 * statement id, columns, feature option and row item limit are stored here. batchInsertErrors and
 * the procedure fields keep their defaults until the caller sets them.
 */
#include "dbapi/CachedPrepare.h"

namespace pantu {

CachedPrepare::CachedPrepare(int hasReturnValue, StatementType statementType, std::wstring sqlText,
                             const ParameterCollection& parameters, std::vector<unsigned char> parameterInfo,
                             int statementID, std::vector<Column> columns, int64_t statementFeatureOption,
                             int64_t maxRowItemCount)
    : CachedSQL(hasReturnValue, statementType, std::move(sqlText), parameters, std::move(parameterInfo)),
      statementID(statementID),
      columns(std::move(columns)),
      statementFeatureOption(statementFeatureOption),
      maxRowItemCount(maxRowItemCount) {}

CachedPrepare::~CachedPrepare() = default;

}  // namespace pantu
