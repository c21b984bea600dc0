// ParameterWriter — the host's values for one statement (a list of values,
// one dictionary for named parameters, or a batch's sets) and how they go
// on the wire: checks their shape and types, and writes each marker's
// value in order, a replaced literal or default where the marker has one.
#ifndef PANTU_DBAPI_PARAMETERWRITER_H
#define PANTU_DBAPI_PARAMETERWRITER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pantucore.h"

namespace pantu {

class ListWriter;
class Parameter;
class ParameterCollection;
class SourcedSets;

class ParameterWriter {
public:
    ParameterWriter();
    ~ParameterWriter();
    ParameterWriter(const ParameterWriter&) = delete;
    ParameterWriter& operator=(const ParameterWriter&) = delete;

    // Each unit of 8- or 16-bit text becomes one wide character.
    static std::wstring widened(const Variable* v);
    // The same into `out`, whose room is reused (a text run again and again
    // is not allocated each time).
    static void widen(const Variable* v, std::wstring& out);
    // Whether widen(v) would give `text`, without widening.
    static bool sameText(const Variable* v, const std::wstring& text);
    static bool isStringKey(const Variable* key);
    // An empty string would be encoded as an empty element, which reads as
    // NULL: it goes as the SQL empty string instead.
    static void writeValue(ListWriter& out, const Variable* value, bool emptyBytesAsEmptyString);

    // The values of an execute: a list, or (named paramstyle) a dictionary.
    void takeValues(const Variable* values);
    // The sets of a batch, each a list, a scalar or a dictionary.
    void takeSets(const Variable* sets);
    // The sets of a batch read from the host's ParameterSetSource (the
    // EXT_OBJECT `source`), encoded as a request writer of that character
    // set and double form would.
    void takeSource(const Variable& source, VARNLocale locale, bool compactDouble);
    bool hasSource() const { return m_sourced != nullptr; }
    // Reads every set of the source, each encoded as writeParameters would
    // write it; the number of sets.
    size_t readSourcedSets(const ParameterCollection& parameters);
    void checkArguments(bool batch) const;
    void clear();

    bool isNamedParamstyle() const { return m_named; }
    void setNamedParamstyle(bool named) { m_named = named; }
    const std::vector<const Variable*>& inputParams() const { return m_inputParams; }
    const std::vector<const NamedParameterMap*>& namedMaps() const { return m_namedMaps; }

    // One set (or, for a batch, every set) of the markers' values.
    void writeParameters(ListWriter& out, const ParameterCollection& parameters, bool batch, int parameterSets) const;
    // What a marker sends without the caller's values; false for an input
    // marker, whose value the caller writes.
    bool writeMarkerOwnValue(ListWriter& out, const Parameter* p) const;
    const Variable* positionalValue(size_t& walk) const;
    const Variable* namedValue(const std::wstring& name) const;
    const Variable* batchValue(size_t set, size_t marker) const;
    // The host's value for an EXEC text's `@name` argument without a
    // literal: the next positional value, or the dictionary's value under
    // that name; null when there is none.
    const Variable* execHostValue(const std::wstring& name, size_t& walk) const;
    // The dictionary's value under `name`, or null.
    const Variable* firstMapValue(const std::wstring& name) const;

private:
    void writeBatchParameters(ListWriter& out, const ParameterCollection& parameters, int parameterSets) const;
    const Variable* namedValueIn(size_t set, const std::wstring& name) const;

    std::vector<const Variable*> m_inputParams;
    std::vector<const NamedParameterMap*> m_namedMaps;
    // A batch's sets read from the host's source (null: none).
    std::unique_ptr<SourcedSets> m_sourced;
    bool m_named = false;
};

}  // namespace pantu

#endif
