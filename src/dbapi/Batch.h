// Batch — what executemany learns from the server's answer to one request
// that runs a statement once per parameter set: the count of each set, or
// (on sessions that answer that way) which sets failed and why. Reads the
// answer in whichever of its formats it comes, and keeps the counts and
// failure texts of the last batch.
#ifndef PANTU_DBAPI_BATCH_H
#define PANTU_DBAPI_BATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "pantucore.h"

namespace pantu {

class ParameterCollection;
class RequestChannel;

class Batch {
public:
    // The mark of a set that failed, among the counts.
    static constexpr int64_t BATCH_SET_FAILED = -3;

    explicit Batch(RequestChannel& channel) : m_channel(channel) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // A batch sends inputs only; a statement run once without sets needs
    // every marker filled by a literal.
    static void checkModes(const ParameterCollection& parameters, int parameterSets);

    // The reply to the batch's request (in the channel's in stream) with
    // status `sqlcode`. Per set in order: INT64 1 or the set's error text
    // (`errorFormat`), else the update counts; NONE on a fast-insert
    // session without either. `rowcount` is the cursor's.
    Variable* readBatchReply(int parameterSets, bool errorFormat, int sqlcode, int64_t& rowcount);
    void clear();

private:
    Variable* readBatchErrors(int parameterSets, int sqlcode, int64_t& rowcount);
    Variable* readBatchCounts(int parameterSets, int sqlcode, int64_t& rowcount);
    Variable* readSingleBatchCount(int sqlcode, int64_t& rowcount);
    [[noreturn]] void failBatchWithServerError(int code);

    RequestChannel& m_channel;
    std::vector<int64_t> batchUpdateCount;
    std::vector<std::wstring> batchUpdateErrorMessages;
};

}  // namespace pantu

#endif
