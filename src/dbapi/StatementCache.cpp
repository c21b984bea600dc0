/*
 * Holds a connection's pre-parse and prepared-statement caches behind one mutex that the finding,
 * adding, marking and counting methods take. Each prepared entry records its key's node in
 * m_recent, a list ordered most recently used first: hits move the node to the front, and eviction
 * takes the back. Tickets skip the lookup while m_generation, raised on every drop and clear, is
 * unchanged. take() refuses ids held in m_busy, a sorted vector of counts.
 */
#include "dbapi/StatementCache.h"

#include <algorithm>

#include "core/CoreOption.h"
#include "protocol/Connection.h"

namespace pantu {

namespace {

// Its address is the key of() hands the connection, so every call names the same slot.
std::unique_ptr<SessionExtension> makeStatementCache() { return std::make_unique<StatementCache>(); }

}  // namespace

// The connection answers only the maker that filled its slot, so what it
// returns for makeStatementCache is a StatementCache.
StatementCache& StatementCache::of(Connection& connection) {
    return static_cast<StatementCache&>(connection.extension(&makeStatementCache));
}

void StatementCache::sessionClosed() noexcept { clear(); }

std::shared_ptr<const CachedSQL> StatementCache::findPreParsed(const std::wstring& sql) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = prePreparseCache.find(sql);
    return found == prePreparseCache.end() ? nullptr : found->second;
}

void StatementCache::addPreParsed(const std::wstring& sql, std::shared_ptr<const CachedSQL> entry) {
    std::lock_guard<std::mutex> hold(m_lock);
    // At 50 entries new texts are not cached and nothing is evicted.
    if (prePreparseCache.size() >= s_MAX_PREPARSE_ENTRIES) return;
    prePreparseCache.emplace(sql, std::move(entry));
}

std::shared_ptr<const CachedPrepare> StatementCache::findPrepared(const std::wstring& sqlText,
                                                                  const std::vector<unsigned char>& parameterInfo,
                                                                  bool claim, bool procedureCall) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = cachedPrepares.find(PreparedKey::View{sqlText, parameterInfo});
    if (found == cachedPrepares.end()) return nullptr;
    return take(found->second.entry, found->second.use, claim, procedureCall);
}

std::shared_ptr<const CachedPrepare> StatementCache::findPrepared(const std::wstring& sqlText,
                                                                  const std::vector<unsigned char>& parameterInfo,
                                                                  bool claim, bool procedureCall, Ticket& ticket,
                                                                  const std::shared_ptr<const CachedSQL>& source) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A ticket counts only if this cache made it and nothing was dropped since, which keeps its
    // list iterator valid; the same pre-parse entry, or equal text and parameter information, then
    // confirms the statement.
    const bool current = ticket.cache == this && ticket.entry && ticket.generation == m_generation &&
                         ((source && ticket.source == source) ||
                          (ticket.entry->sqlText == sqlText &&
                           ticket.entry->additionalParameterInfo_buffer == parameterInfo));
    if (!current) {
        auto found = cachedPrepares.find(PreparedKey::View{sqlText, parameterInfo});
        if (found == cachedPrepares.end()) {
            ticket = Ticket{};
            return nullptr;
        }
        // Refreshed with the entry, its list position and the current generation, so the next run
        // can skip the lookup.
        ticket = Ticket{this, found->second.entry, found->second.use, m_generation, source};
    } else if (ticket.source != source) {
        ticket.source = source;
    }
    return take(ticket.entry, ticket.use, claim, procedureCall);
}

std::shared_ptr<const CachedPrepare> StatementCache::take(const std::shared_ptr<const CachedPrepare>& entry,
                                                          std::list<PreparedKey>::iterator use, bool claim,
                                                          bool procedureCall) {
    // A kind mismatch returns null before the entry is claimed or moved in the recency list.
    if (entry->procedureCall != procedureCall) return nullptr;
    if (isBusy(entry->statementID)) return nullptr;
    if (claim) addBusy(entry->statementID);
    // splice relinks the node, so the iterators stored in the map and in tickets stay valid.
    m_recent.splice(m_recent.begin(), m_recent, use);
    return entry;
}

void StatementCache::addPrepared(std::shared_ptr<const CachedPrepare> entry) {
    std::lock_guard<std::mutex> hold(m_lock);
    const size_t limit = CoreOption::get_PREPARED_CACHE_SIZE();
    // A limit of 0 caches nothing; an existing key keeps its older entry.
    if (limit == 0 ||
        cachedPrepares.count(PreparedKey::View{entry->sqlText, entry->additionalParameterInfo_buffer}) != 0)
        return;
    while (cachedPrepares.size() >= limit) erasePrepared(cachedPrepares.find(m_recent.back()));
    m_recent.push_front(PreparedKey{entry->sqlText, entry->additionalParameterInfo_buffer});
    cachedPrepares.emplace(m_recent.front(), Prepared{std::move(entry), m_recent.begin()});
}

void StatementCache::removePrepared(const std::wstring& sqlText, const std::vector<unsigned char>& parameterInfo,
                                    int statementID) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = cachedPrepares.find(PreparedKey::View{sqlText, parameterInfo});
    // The id must match, so a report about an older statement does not drop a newer entry under
    // the same key.
    if (found != cachedPrepares.end() && found->second.entry->statementID == statementID) erasePrepared(found);
}

void StatementCache::erasePrepared(PreparedMap::iterator it) {
    m_recent.erase(it->second.use);
    cachedPrepares.erase(it);
    // Every ticket is then looked up again, since its `use` may name the erased node.
    ++m_generation;
}

namespace {

bool idBelow(const std::pair<int, int>& busy, int statementID) { return busy.first < statementID; }

}  // namespace

bool StatementCache::isBusy(int statementID) const {
    auto at = std::lower_bound(m_busy.begin(), m_busy.end(), statementID, idBelow);
    return at != m_busy.end() && at->first == statementID;
}

void StatementCache::addBusy(int statementID) {
    auto at = std::lower_bound(m_busy.begin(), m_busy.end(), statementID, idBelow);
    // Counted: two markBusy calls on id 7 leave (7, 2), which is freed only after two markIdle
    // calls; inserting at lower_bound keeps the ids sorted.
    if (at != m_busy.end() && at->first == statementID) ++at->second;
    else m_busy.insert(at, {statementID, 1});
}

void StatementCache::markBusy(int statementID) {
    std::lock_guard<std::mutex> hold(m_lock);
    addBusy(statementID);
}

void StatementCache::markIdle(int statementID) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto at = std::lower_bound(m_busy.begin(), m_busy.end(), statementID, idBelow);
    if (at != m_busy.end() && at->first == statementID && --at->second <= 0) m_busy.erase(at);
}

size_t StatementCache::preParsedCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return prePreparseCache.size();
}

size_t StatementCache::preparedCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return cachedPrepares.size();
}

void StatementCache::clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    prePreparseCache.clear();
    cachedPrepares.clear();
    m_recent.clear();
    m_busy.clear();
    // Tickets from before the clear name freed nodes, so the generation moves on.
    ++m_generation;
}

}  // namespace pantu
