// SourcedSets — the parameter sets of one executemany read from the host's
// ParameterSetSource one at a time and encoded as they are read.
//
// A host that builds every set as Variables first allocates a few of them a
// row and keeps them all alive until the request is written. Read from a
// source, a set is encoded straight from the host's values and the next set
// reuses the same items, so nothing is allocated per set. The encoded sets
// are kept here, not written into the request directly: the request is
// written only when every set is read (a source that fails part way sends
// nothing), and a statement the server forgot is sent again from the same
// bytes, since the source cannot be read twice.
#ifndef PANTU_DBAPI_SOURCEDSETS_H
#define PANTU_DBAPI_SOURCEDSETS_H

#include <cstddef>
#include <functional>

#include "list/ListWriter.h"
#include "pantucore.h"

namespace pantu {

class SourcedSets {
public:
    // The source an EXT_OBJECT argument points at; fails when it is none.
    static const ParameterSetSource& sourceOf(const Variable& argument);

    // Encodes like a request writer of that character set and double form.
    SourcedSets(const ParameterSetSource& source, VARNLocale locale, bool compactDouble);
    SourcedSets(const SourcedSets&) = delete;
    SourcedSets& operator=(const SourcedSets&) = delete;

    // Reads every set of `width` values; `encodeSet` writes one set's
    // values (and whatever the statement sends beside them) into the writer.
    void readAll(size_t width, const std::function<void(ListWriter&, const Variable& set)>& encodeSet);

    size_t count() const { return m_count; }
    const unsigned char* bytes() const { return m_out.getBuffer(); }
    int size() const { return m_out.getOffset(); }

private:
    const ParameterSetSource& m_source;
    ListWriter m_out;
    size_t m_count = 0;
};

}  // namespace pantu

#endif
