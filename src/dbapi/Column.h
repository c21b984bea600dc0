// Column — one result column of a query, as the server describes it in the
// column metadata of a prepare or direct-query reply.
#ifndef PANTU_DBAPI_COLUMN_H
#define PANTU_DBAPI_COLUMN_H

#include <memory>
#include <string>
#include <vector>

#include "sql/Descriptor.h"

namespace pantu {

class Column : public Descriptor {
public:
    Column() = default;
    Column(const Column&) = default;
    Column& operator=(const Column&) = default;
    ~Column() override;

    // A new column with every field copied; the caller owns it.
    Column* clone() const { return new Column(*this); }

    std::wstring label;
    std::wstring tableName;
    std::wstring schema;
    std::wstring catalog;
    bool isAutoIncrement = false;
    bool isCaseSensitive = false;
    bool isCurrency = false;
    bool isReadOnly = false;
    bool isRowId = false;
};

// A result's columns, shared by the cursor, its cache entry and its rows
// rather than copied for each (never changed once read).
using SharedColumns = std::shared_ptr<const std::vector<Column>>;

}  // namespace pantu

#endif
