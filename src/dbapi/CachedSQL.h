// CachedSQL — one pre-parse result kept by a connection under the SQL text
// the host gave: a repeated text is not pre-parsed again.
//
// The entry holds its own deep copy of the parameters: a replaced literal's
// value is cloned, never borrowed from the cursor's parameter that lent it.
#ifndef PANTU_DBAPI_CACHEDSQL_H
#define PANTU_DBAPI_CACHEDSQL_H

#include <memory>
#include <string>
#include <vector>

#include "sql/ParameterCollection.h"
#include "sql/PreParseResult.h"

namespace pantu {

class CachedSQL {
public:
    CachedSQL(int hasReturnValue, StatementType statementType, std::wstring sqlText,
              const ParameterCollection& parameters, std::vector<unsigned char> parameterInfo);
    CachedSQL(const CachedSQL&) = delete;
    CachedSQL& operator=(const CachedSQL&) = delete;
    virtual ~CachedSQL();

    int hasReturnValue;
    StatementType statementType;
    std::wstring sqlText;
    std::unique_ptr<ParameterCollection> parameters;
    std::vector<unsigned char> additionalParameterInfo_buffer;
    // The statement changes no rows (see PreParseResult).
    bool changesNoRows = false;
};

}  // namespace pantu

#endif
