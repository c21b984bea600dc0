// StatementCache — a connection's two statement caches: pre-parse results
// by the host's SQL text (at most 50), and server-prepared statements by
// pre-parsed text and parameter information, at most CoreOption's
// prepared-cache size (1000 by default): a long-running service with ever
// new statements keeps a flat cache, the least recently used statement
// making room. The protocol has no message to make the server forget one,
// so a dropped entry is only dropped. Both live until the connection
// closes. The connection holds the cache in its extension slot (see of()),
// so the protocol layer needs no SQL types.
//
// A prepared statement is known by its text and its parameter information
// together: `SELECT 7`, `SELECT 3.5` and `SELECT ?` all pre-parse to the
// same text, but the server prepares each for parameters of another kind
// (a literal cast to an integer, to a number, a host's value as it is) and
// describes its columns from them. Sharing one statement would run the one
// under the other's preparation and read its rows with the other's columns.
//
// The cursors of one connection may run in several threads, so the maps
// are guarded by a lock of their own; entries are shared pointers, so an
// entry a cursor is reading stays whole when the cache drops it.
//
// A prepared statement's id also names its open result on the server. A
// cursor that still reads a result under an id marks it busy; another
// cursor then prepares the statement anew rather than re-running it under
// that id, which would replace the first cursor's rows on the server. A
// procedure call holds its id busy for the whole call (its outputs may be
// result sets opened under the id), and longer while its rows are read.
#ifndef PANTU_DBAPI_STATEMENTCACHE_H
#define PANTU_DBAPI_STATEMENTCACHE_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dbapi/CachedPrepare.h"
#include "dbapi/CachedSQL.h"
#include "protocol/SessionExtension.h"

namespace pantu {

class Connection;

class StatementCache : public SessionExtension {
public:
    static constexpr size_t s_MAX_PREPARSE_ENTRIES = 50;

    // The key of a prepared statement; looked up through a View, so that no
    // key is built to find one.
    struct PreparedKey {
        std::wstring text;
        std::vector<unsigned char> parameterInfo;

        struct View {
            const std::wstring& text;
            const std::vector<unsigned char>& parameterInfo;
        };
        struct Less {
            using is_transparent = void;
            template <class A, class B>
            bool operator()(const A& a, const B& b) const {
                return std::tie(a.text, a.parameterInfo) < std::tie(b.text, b.parameterInfo);
            }
        };
    };

    // The caches of `connection`'s session, made on first use.
    static StatementCache& of(Connection& connection);
    // Emptied when the session closes: its prepared statements are gone.
    void sessionClosed() noexcept override;

    std::shared_ptr<const CachedSQL> findPreParsed(const std::wstring& sql) const;
    // Nothing is added when 50 entries are held or the key exists.
    void addPreParsed(const std::wstring& sql, std::shared_ptr<const CachedSQL> entry);

    // Null when absent, when another cursor reads a result under its id, or
    // when the entry is not of the kind asked for (a procedure call or a
    // plain statement). With `claim`, a hit is marked busy in the same step
    // (see markBusy), so two cursors never both take an idle id.
    std::shared_ptr<const CachedPrepare> findPrepared(const std::wstring& sqlText,
                                                      const std::vector<unsigned char>& parameterInfo,
                                                      bool claim = false, bool procedureCall = false);
    // What a cursor keeps of the entry it found last: running the same text
    // again takes that entry without looking the text up, as long as the
    // cache has dropped nothing since.
    struct Ticket {
        const StatementCache* cache = nullptr;
        std::shared_ptr<const CachedPrepare> entry;
        std::list<PreparedKey>::iterator use;
        uint64_t generation = 0;
        // The pre-parse entry whose text was looked up, if any; held, so that
        // no other entry can take its address while the ticket names it.
        std::shared_ptr<const CachedSQL> source;
    };
    // findPrepared, through and into `ticket`. `source` is the pre-parse
    // entry `sqlText` and `parameterInfo` were taken from (null when none): a
    // ticket for the same entry is for the same statement, which is then not
    // compared again.
    std::shared_ptr<const CachedPrepare> findPrepared(const std::wstring& sqlText,
                                                      const std::vector<unsigned char>& parameterInfo, bool claim,
                                                      bool procedureCall, Ticket& ticket,
                                                      const std::shared_ptr<const CachedSQL>& source = nullptr);
    // Nothing changes when the key exists. Past the size limit the least
    // recently found or added entry is dropped (a cursor reading it keeps
    // its copy).
    void addPrepared(std::shared_ptr<const CachedPrepare> entry);
    // Drops the entry of `sqlText` and `parameterInfo` whose statement id is
    // `statementID` (the server forgot it).
    void removePrepared(const std::wstring& sqlText, const std::vector<unsigned char>& parameterInfo,
                        int statementID);

    // A cursor reads a result under `statementID`: other cursors do not run
    // the statement under that id until markIdle (counted).
    void markBusy(int statementID);
    void markIdle(int statementID);

    size_t preParsedCount() const;
    size_t preparedCount() const;
    void clear();

private:
    mutable std::mutex m_lock;
    std::map<std::wstring, std::shared_ptr<const CachedSQL>> prePreparseCache;
    struct Prepared {
        std::shared_ptr<const CachedPrepare> entry;
        std::list<PreparedKey>::iterator use;  // its place in m_recent
    };
    using PreparedMap = std::map<PreparedKey, Prepared, PreparedKey::Less>;
    void erasePrepared(PreparedMap::iterator it);
    // Takes a found entry: null when of the other kind or busy; else marked
    // busy with `claim`, and made the most recently used.
    std::shared_ptr<const CachedPrepare> take(const std::shared_ptr<const CachedPrepare>& entry,
                                              std::list<PreparedKey>::iterator use, bool claim, bool procedureCall);
    bool isBusy(int statementID) const;
    void addBusy(int statementID);

    PreparedMap cachedPrepares;
    std::list<PreparedKey> m_recent;  // keys of cachedPrepares, most recently used first
    uint64_t m_generation = 0;         // counts the drops of prepared entries (tickets older are looked up)
    // (statement id, count) by id: as few as the results open at once, and
    // marked and freed with every query, so kept in one reused array
    // rather than a node apiece.
    std::vector<std::pair<int, int>> m_busy;
};

}  // namespace pantu

#endif
