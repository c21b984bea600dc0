// DB-API operations: cursors and fetched rows.
#include "api/Operations.h"

#include <typeinfo>

#include "core/CoreException.h"
#include "dbapi/Cursor.h"
#include "dbapi/DataRow.h"
#include "protocol/Connection.h"

namespace pantu {

namespace {

// Cursors and rows are made only as these classes, never as subclasses, so
// the handle's exact type is compared: a search of the class tree on every
// call (dynamic_cast) costs more than the rest of reading a value.
template <typename T>
T* handleOf(CoreObject* handle, const char* what, const char* refusal) {
    requireHandle(handle, what);
    if (typeid(*handle) != typeid(T)) throw CoreException(ERROR_BAD_ARG, refusal);
    return static_cast<T*>(handle);
}

Cursor* cursorOf(CoreObject* handle) { return handleOf<Cursor>(handle, "cursor", "the handle is not a cursor"); }

DataRow* rowOf(CoreObject* handle) { return handleOf<DataRow>(handle, "row", "the handle is not a fetched row"); }

Variable* newCursor(CoreObject* handle) {
    requireHandle(handle, "connection");
    auto* connection = dynamic_cast<Connection*>(handle);
    if (connection == nullptr) throw CoreException(ERROR_BAD_ARG, "the handle is not a connection");
    if (connection->isClosed()) throw CoreException("Connection not open");
    return Variable::new_core_object_TRANSFER(new Cursor(connection));
}

// A row handed over (null when there is none, as a core object without one).
Variable* rowResult(DataRow* row) { return Variable::new_core_object_TRANSFER(row); }

// [INT64 most rows, EXT_OBJECT RowSink*]: the rows handed to the host's sink.
Variable* fetchInto(CoreObject* handle, const Variable* arguments) {
    Cursor* cursor = cursorOf(handle);
    const Variable* most = arguments != nullptr && arguments->get_type() == Variable::ARRAY &&
                                   arguments->get_length() == 2
                               ? arguments->get_array_item(0)
                               : nullptr;
    const Variable* sink = most != nullptr ? arguments->get_array_item(1) : nullptr;
    if (most == nullptr || most->get_type() != Variable::INT64 || sink == nullptr ||
        sink->get_type() != Variable::EXT_OBJECT || sink->get_pointer() == nullptr)
        throw CoreException(ERROR_BAD_ARG, "FETCH_INTO takes [INT64 most rows, EXT_OBJECT row sink]");
    if (most->get_int64() < 0) throw CoreException(ERROR_BAD_ARG, "FETCH_INTO: most rows must be 0 or more");
    const int64_t handed = cursor->fetchInto(*static_cast<RowSink*>(sink->get_pointer()), most->get_int64());
    return Variable::new_integer(static_cast<long long>(handed));
}

}  // namespace

Variable* executeDBAPIOperation(DBAPICode code, CoreObject* handle, Variable* arguments) {
    switch (code) {
        case DBAPICode::NEW_CURSOR:
            return newCursor(handle);
        case DBAPICode::DIRECT_EXECUTE:
            return cursorOf(handle)->directExecute(arguments);
        case DBAPICode::EXECUTE:
            return cursorOf(handle)->execute(arguments);
        case DBAPICode::EXECUTEMANY:
            return cursorOf(handle)->executemany(arguments);
        case DBAPICode::CALLPROC:
            return cursorOf(handle)->callproc(arguments);
        case DBAPICode::FETCHONE:
            return rowResult(cursorOf(handle)->fetchone());
        case DBAPICode::FETCHMANY:
            return cursorOf(handle)->fetchmany(arguments);
        case DBAPICode::FETCHALL:
            return cursorOf(handle)->fetchall();
        case DBAPICode::SCROLL:
            return rowResult(cursorOf(handle)->scroll(arguments));
        case DBAPICode::NEXTSET:
            return cursorOf(handle)->nextset();
        case DBAPICode::DESCRIPTION:
            // BOOL false: the columns' number alone, for a host that builds
            // the description only when it is asked for.
            if (arguments != nullptr && arguments->get_type() == Variable::BOOL && arguments->get_int64() == 0)
                return Variable::new_integer(static_cast<long long>(cursorOf(handle)->columnCount()));
            return cursorOf(handle)->description();
        case DBAPICode::ROWCOUNT:
            return Variable::new_integer(static_cast<long long>(cursorOf(handle)->get_rowcount()));
        case DBAPICode::CLOSE:
            cursorOf(handle)->close();
            return Variable::new_none();
        case DBAPICode::IS_CLOSED:
            return Variable::new_bool(cursorOf(handle)->isClosed());
        case DBAPICode::SET_NAMED_PARAMSTYLE:
            cursorOf(handle)->setNamedParamstyle(arguments);
            return Variable::new_none();
        case DBAPICode::FETCH_INTO:
            return fetchInto(handle, arguments);
    }
    return nullptr;  // an unknown code: nothing done, no error recorded
}

namespace {

// A value of `row` by a column name (narrow, wide or UTF-16 text) or a
// slice ([start, stop, step, count]).
Variable* fetchValueByKey(const DataRow& row, const Variable& key) {
    switch (key.get_type()) {
        case Variable::CCHARS:
        case Variable::WCHARS:
        case Variable::UCHARS: {
            std::wstring name;
            if (key.get_type() == Variable::WCHARS) name = key.get_wstring();
            else if (key.get_type() == Variable::UCHARS)
                for (char16_t c : key.get_u16string()) name.push_back(static_cast<wchar_t>(c));
            else
                for (char c : key.get_string()) name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
            return row[name];
        }
        case Variable::ARRAY: {
            if (key.get_length() != 4) break;
            int64_t slice[4];
            for (size_t i = 0; i < 4; ++i) {
                const Variable* part = key.get_array_item(i);
                if (part == nullptr || part->get_type() != Variable::INT64) throw CoreException("Invalid argument type");
                slice[i] = part->get_int64();
            }
            return row.getSlice(slice[0], slice[1], slice[2], slice[3]);
        }
        default:
            break;
    }
    throw CoreException("Invalid argument type");
}

}  // namespace

Variable* fetchValueOperation(CoreObject* handle, Variable* arguments) {
    DataRow* row = rowOf(handle);
    const Variable* key =
        arguments != nullptr && arguments->get_type() == Variable::ARRAY && arguments->get_length() >= 1
            ? arguments->get_array_item(0)
            : nullptr;
    if (key == nullptr) throw CoreException("Invalid argument type");
    // A value by its index is what a host reads most, once per value.
    if (key->get_type() == Variable::INT64) return (*row)[key->get_int64()];
    return fetchValueByKey(*row, *key);
}

Variable* dataRowLengthOperation(CoreObject* handle) {
    return Variable::new_integer(static_cast<long long>(rowOf(handle)->getDataRowLength()));
}

}  // namespace pantu
