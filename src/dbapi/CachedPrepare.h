// CachedPrepare — a statement the server has prepared, kept by a connection
// under its pre-parsed text: a repeated statement runs under the cached
// statement id without a new prepare.
#ifndef PANTU_DBAPI_CACHEDPREPARE_H
#define PANTU_DBAPI_CACHEDPREPARE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbapi/CachedSQL.h"
#include "dbapi/Column.h"

namespace pantu {

class CachedPrepare : public CachedSQL {
public:
    CachedPrepare(int hasReturnValue, StatementType statementType, std::wstring sqlText,
                  const ParameterCollection& parameters, std::vector<unsigned char> parameterInfo, int statementID,
                  SharedColumns columns, int64_t statementFeatureOption, int64_t maxRowItemCount);
    ~CachedPrepare() override;

    int statementID;
    SharedColumns columns;
    bool multipleResultSets = false;
    // The server answers batches of this statement with their failed sets.
    bool batchInsertErrors = false;
    int64_t statementFeatureOption;
    int64_t maxRowItemCount;
    std::map<std::wstring, std::wstring> colNameParamNameMap;
};

}  // namespace pantu

#endif
