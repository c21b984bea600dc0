// CachedPrepare — a statement the server has prepared, kept by a connection
// under its pre-parsed text: a repeated statement runs under the cached
// statement id without a new prepare.
//
// A procedure call keeps the procedure's description as the server sent
// it. A call found cached reads it again against its own parameters, so it
// is matched with the procedure exactly as a freshly prepared call is: the
// outputs a call marks by its values, defaulted arguments, a return value
// the procedure lacks and the arguments of an EXEC text are the call's own,
// not those of the call that was cached.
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
    // A procedure call (prepared with "SP" or "DS"): only a call uses it.
    bool procedureCall = false;
    // The procedure kind and the description's bytes (a list: the kind,
    // the result columns, the parameters).
    int64_t procedureKind = 0;
    std::vector<unsigned char> procedureMetadata;
};

}  // namespace pantu

#endif
