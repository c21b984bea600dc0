/*
 * Builds a pre-parse cache entry. The text and parameter info are moved in, and the parameters are
 * copied into a collection the entry owns. changesNoRows stays false until the caller sets it.
 */
#include "dbapi/CachedSQL.h"

namespace pantu {

CachedSQL::CachedSQL(int hasReturnValue, StatementType statementType, std::wstring sqlText,
                     const ParameterCollection& parameters, std::vector<unsigned char> parameterInfo)
    : hasReturnValue(hasReturnValue),
      statementType(statementType),
      sqlText(std::move(sqlText)),
      parameters(std::make_unique<ParameterCollection>(parameters, false)),
      additionalParameterInfo_buffer(std::move(parameterInfo)) {}

CachedSQL::~CachedSQL() = default;

}  // namespace pantu
