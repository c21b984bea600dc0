// ReplyStatus — the SQLCODEs a reply's header carries that the statement
// classes act on, and the texts and limits they share.
#ifndef PANTU_DBAPI_REPLYSTATUS_H
#define PANTU_DBAPI_REPLYSTATUS_H

#include <mutex>

namespace pantu::reply {

inline constexpr int SQLCODE_OK = 0;
inline constexpr int SQLCODE_NO_MORE_ROWS = 100;
inline constexpr int SQLCODE_STATEMENT_FORGOTTEN = 404;
inline constexpr int SQLCODE_NO_STREAM = 403;
// Sessions from this protocol version on may answer batches with their
// failed sets instead of a count per set.
inline constexpr int BATCH_ERRORS_PROTOCOL_VERSION = 66;

inline constexpr const char* NULL_POINTER = "null pointer exception";

// Every status but these two is a failure the server can describe.
inline bool isFailure(int code) { return code != SQLCODE_OK && code != SQLCODE_NO_MORE_ROWS; }

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace pantu::reply

#endif
