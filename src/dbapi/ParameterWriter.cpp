/*
 * Gathers the host's values for one statement and encodes them, marker by marker, into a
 * ListWriter. takeValues, takeSets or takeSource fill the shared state (m_inputParams,
 * m_namedMaps, m_sourced), checkArguments validates its shape, and writeParameters then walks the
 * statement's parameters in order. writeMarkerOwnValue handles the markers that carry their own
 * value; INPUT markers take the next positional value, the dictionary entry under their name, or
 * member k of set j in a batch. A source's sets are encoded once by readSourcedSets, and every
 * later batch write copies those bytes as they are.
 */
#include "dbapi/ParameterWriter.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "core/CoreException.h"
#include "dbapi/ReplyStatus.h"
#include "dbapi/SourcedSets.h"
#include "list/ListWriter.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

namespace pantu {

using reply::NULL_POINTER;

namespace {

// Types a parameter value may have: the scalars and the dates.
bool isParameterType(Variable::Type t) {
    // Any type whose enum value lies between NONE and UCHARS_OREF is accepted, plus the three date
    // kinds; a type added inside that range is admitted here too.
    return (t >= Variable::NONE && t <= Variable::UCHARS_OREF) || t == Variable::DATE || t == Variable::TIME ||
           t == Variable::DATETIME;
}

}  // namespace

bool ParameterWriter::isStringKey(const Variable* key) {
    const Variable::Type t = key->get_type();
    // Only these three text types qualify; a key of any other type fails checkArguments and never
    // matches in a name lookup.
    return t == Variable::CCHARS || t == Variable::WCHARS || t == Variable::UCHARS;
}

std::wstring ParameterWriter::widened(const Variable* v) {
    std::wstring out;
    widen(v, out);
    return out;
}

void ParameterWriter::widen(const Variable* v, std::wstring& out) {
    // `n` counts units of the value's own width; a null buffer gives an empty result whatever the
    // length says.
    const size_t n = static_cast<size_t>(v->get_length());
    switch (v->get_type()) {
        case Variable::WCHARS:
            if (v->get_wchar_buffer() == nullptr) out.clear();
            else out.assign(v->get_wchar_buffer(), n);
            return;
        case Variable::UCHARS: {
            const char16_t* units = v->get_char16_buffer();
            // Each UTF-16 unit is copied on its own, so a surrogate pair becomes two wide
            // characters.
            out.resize(units == nullptr ? 0 : n);
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<wchar_t>(units[i]);
            return;
        }
        case Variable::CCHARS: {
            const char* bytes = v->get_char_buffer();
            out.resize(bytes == nullptr ? 0 : n);
            // The cast through unsigned char keeps bytes 0x80–0xFF as 128–255 rather than
            // sign-extending them to negative wide characters.
            for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
            return;
        }
        default:
            out.clear();
    }
}

bool ParameterWriter::sameText(const Variable* v, const std::wstring& text) {
    const size_t n = static_cast<size_t>(v->get_length());
    switch (v->get_type()) {
        case Variable::WCHARS: {
            const wchar_t* chars = v->get_wchar_buffer();
            // A null buffer matches only empty text. CCHARS falls to the default and never
            // matches, unlike widen, which does convert 8-bit text.
            if (chars == nullptr) return text.empty();
            return n == text.size() && std::wmemcmp(chars, text.data(), n) == 0;
        }
        case Variable::UCHARS: {
            const char16_t* units = v->get_char16_buffer();
            if (units == nullptr) return text.empty();
            if (n != text.size()) return false;
            for (size_t i = 0; i < n; ++i)
                if (static_cast<wchar_t>(units[i]) != text[i]) return false;
            return true;
        }
        default:
            return false;
    }
}

void ParameterWriter::writeValue(ListWriter& out, const Variable* value, bool emptyBytesAsEmptyString) {
    // Positional and literal paths pass true, so empty bytes also go as the SQL empty string;
    // named lookups pass false, and their empty bytes go through out.set.
    if (value->is_empty_string() || (emptyBytesAsEmptyString && value->is_empty_bytes())) {
        out.setSQLEmptyString();
        return;
    }
    out.set(value);
}

ParameterWriter::ParameterWriter() = default;
ParameterWriter::~ParameterWriter() = default;

void ParameterWriter::clear() {
    m_inputParams.clear();
    m_namedMaps.clear();
    // m_named is left as it is, so the paramstyle outlives a clear.
    m_sourced.reset();
}

void ParameterWriter::takeSource(const Variable& source, VARNLocale locale, bool compactDouble) {
    // Replaces any earlier source; its sets are only read later, by readSourcedSets.
    m_sourced = std::make_unique<SourcedSets>(SourcedSets::sourceOf(source), locale, compactDouble);
}

// Literals and defaults of the statement go in their places, as
// writeBatchParameters writes them.
size_t ParameterWriter::readSourcedSets(const ParameterCollection& parameters) {
    // Only INPUT markers take a member of each set, so the width counts those alone; literals and
    // defaults are written by writeMarkerOwnValue.
    size_t width = 0;
    for (const Parameter* p : parameters.params)
        if (p != nullptr && p->mode == Parameter::INPUT) ++width;
    m_sourced->readAll(width, [this, &parameters](ListWriter& out, const Variable& set) {
        size_t marker = 0;
        for (const Parameter* p : parameters.params) {
            if (writeMarkerOwnValue(out, p)) continue;
            // `marker` advances only past INPUT parameters. For parameters [literal, input,
            // input], the set's items 0 and 1 are read.
            const Variable* v = set.get_array_item(marker++);
            if (v == nullptr) throw CoreException("A parameter set source left a value out");
            if (!isParameterType(v->get_type())) throw CoreException("Unsupported argument type");
            writeValue(out, v, true);
        }
    });
    return m_sourced->count();
}

void ParameterWriter::takeValues(const Variable* values) {
    if (values == nullptr) throw CoreException(NULL_POINTER);
    // A list gives one positional value per member. A dictionary is recorded in both vectors, so
    // m_inputParams[0] is the dictionary that checkArguments looks for.
    if (values->get_type() == Variable::ARRAY) {
        for (size_t i = 0; i < values->get_length(); ++i) m_inputParams.push_back(values->get_array_item(i));
    } else if (values->get_type() == Variable::EXT_OBJECT) {
        if (!m_named) throw CoreException("Incorrect syntax/unsupported type with batched updates");
        m_inputParams.push_back(values);
        m_namedMaps.push_back(static_cast<const NamedParameterMap*>(values->get_pointer()));
    } else {
        throw CoreException("Provide parameters in a list format");
    }
}

void ParameterWriter::takeSets(const Variable* sets) {
    for (size_t i = 0; i < sets->get_length(); ++i) {
        const Variable* set = sets->get_array_item(i);
        if (set == nullptr) throw CoreException(NULL_POINTER);
        if (set->get_type() == Variable::EXT_OBJECT) {
            if (!m_named) throw CoreException("Incorrect syntax/unsupported type with batched updates");
            // A dictionary set goes into both vectors and any other set only into m_inputParams,
            // so a set's index matches in both only when every set is a dictionary.
            m_namedMaps.push_back(static_cast<const NamedParameterMap*>(set->get_pointer()));
        }
        m_inputParams.push_back(set);
    }
}

void ParameterWriter::checkArguments(bool batch) const {
    if (m_named) {
        // Named style needs a dictionary first; then every dictionary must be non-empty, keyed by
        // text, hold parameter-typed values, and be the same size as the first.
        if (m_inputParams.empty() || m_inputParams[0] == nullptr ||
            m_inputParams[0]->get_type() != Variable::EXT_OBJECT)
            throw CoreException("Unsupported syntax for named parameters, use a dictionary");
        size_t previous = 0;
        for (size_t d = 0; d < m_namedMaps.size(); ++d) {
            const NamedParameterMap* map = m_namedMaps[d];
            if (map == nullptr) throw CoreException(NULL_POINTER);
            if (map->empty()) throw CoreException("Dictionary is empty");
            for (const auto& [key, value] : *map) {
                if (key == nullptr || !isStringKey(key))
                    throw CoreException("Dictionary keys should be of string type");
                if (value == nullptr || !isParameterType(value->get_type()))
                    throw CoreException("Unsupported argument type");
            }
            // Map sizes 2, 2, 3 fail at d = 2, while the first map sets the size to match.
            if (d > 0 && map->size() != previous)
                throw CoreException("Number of key/value pairs in each dictionary do not match");
            previous = map->size();
        }
        return;
    }
    // Positional style: a scalar counts as 1 and a list as its length, and every entry must give
    // the same count. [[1,2],[3,4]] passes with count 2; [[1,2],5] fails because 5 counts 1.
    size_t first = 0;
    for (size_t i = 0; i < m_inputParams.size(); ++i) {
        const Variable* v = m_inputParams[i];
        if (v == nullptr) throw CoreException(NULL_POINTER);
        size_t count = 1;
        if (v->get_type() == Variable::ARRAY) {
            if (!batch) throw CoreException("Unsupported argument type");
            if (v->get_length() == 0) throw CoreException("Missing value");
            for (size_t j = 0; j < v->get_length(); ++j) {
                const Variable* member = v->get_array_item(j);
                if (member == nullptr || !isParameterType(member->get_type()))
                    throw CoreException("Unsupported argument type");
            }
            // Checked after the members, so [[x]] fails here while the scalar set [x] is accepted
            // as a one-marker set.
            if (v->get_length() == 1) throw CoreException("Cannot use list/tuple for single values");
            count = v->get_length();
        } else if (!isParameterType(v->get_type())) {
            throw CoreException("Unsupported argument type");
        }
        if (i == 0) first = count;
        else if (count != first) throw CoreException("Parameter count does not match");
    }
}

void ParameterWriter::writeParameters(ListWriter& out, const ParameterCollection& parameters, bool batch,
                                      int parameterSets) const {
    if (batch) {
        writeBatchParameters(out, parameters, parameterSets);
        return;
    }
    // The header is one set and the full parameter count, literals and defaults included; `walk`
    // carries the positional cursor across markers.
    out.set(1L);
    out.set(static_cast<long>(parameters.size()));
    size_t walk = 0;
    for (const Parameter* p : parameters.params) {
        if (writeMarkerOwnValue(out, p)) continue;
        if (m_named) writeValue(out, namedValue(p->name), false);
        else writeValue(out, positionalValue(walk), true);
    }
}

// A replaced literal, the server's default, or nothing for a mode that
// sends no value.
bool ParameterWriter::writeMarkerOwnValue(ListWriter& out, const Parameter* p) const {
    // The default branch (OUTPUT, UNKNOWN, UNUSED and the rest) writes no element at all and still
    // reports the marker as handled.
    if (p == nullptr) throw CoreException(NULL_POINTER);
    switch (p->mode) {
        case Parameter::REPLACED_LITERAL: {
            const Variable* literal = p->literalValue();
            // A literal with no value is written as NULL.
            if (literal == nullptr) out.setNull();
            else writeValue(out, literal, true);
            return true;
        }
        case Parameter::DEFAULT_PARAMETER:
            out.setUndefined();
            return true;
        case Parameter::INPUT:
            return false;
        default:
            return true;
    }
}

// Every set one after another; a set with no markers to fill (an empty
// batch) still runs the statement once.
void ParameterWriter::writeBatchParameters(ListWriter& out, const ParameterCollection& parameters,
                                           int parameterSets) const {
    if (m_sourced) {
        // The set count comes from the source; the caller's parameterSets is not used on this
        // path.
        out.set(static_cast<long>(m_sourced->count()));
        out.set(static_cast<long>(parameters.size()));
        // The sets as they were encoded when read, appended as they are: a
        // statement sent again (the server forgot it) does not read the
        // source twice.
        const int n = m_sourced->size();
        // Room is reserved before the raw copy, and the offset is moved by hand because memcpy
        // bypasses the writer.
        out.checkBufferSize(static_cast<size_t>(n));
        if (n > 0) std::memcpy(out.getBuffer() + out.getOffset(), m_sourced->bytes(), static_cast<size_t>(n));
        out.setOffset(out.getOffset() + n);
        return;
    }
    // A parameterSets of zero or below still writes one set. For example, 0 gives sets = 1, and
    // values are read from set 0.
    const size_t sets = std::max(parameterSets, 1);
    out.set(static_cast<long>(sets));
    out.set(static_cast<long>(parameters.size()));
    for (size_t j = 0; j < sets; ++j) {
        // Each set restarts its marker count, so member k always fills the k-th INPUT marker.
        size_t marker = 0;
        for (const Parameter* p : parameters.params) {
            if (writeMarkerOwnValue(out, p)) continue;
            if (m_named) writeValue(out, namedValueIn(j, p->name), false);
            else writeValue(out, batchValue(j, marker++), true);
        }
    }
}

// Value `marker` of set `set`: a member of a list, or the scalar that is
// the whole set of a one-marker statement.
const Variable* ParameterWriter::batchValue(size_t set, size_t marker) const {
    if (set >= m_inputParams.size()) throw CoreException("Missing value");
    const Variable* values = m_inputParams[set];
    if (values == nullptr) throw CoreException(NULL_POINTER);
    // A scalar set can fill only marker 0; a second INPUT marker makes the statement's marker
    // count disagree with the set.
    if (values->get_type() != Variable::ARRAY) {
        if (marker != 0) throw CoreException("Parameter mismatch");
        return values;
    }
    if (marker >= values->get_length()) throw CoreException("Parameter count does not match");
    const Variable* v = values->get_array_item(marker);
    if (v == nullptr) throw CoreException(NULL_POINTER);
    return v;
}

const Variable* ParameterWriter::namedValueIn(size_t set, const std::wstring& name) const {
    if (set >= m_namedMaps.size() || m_namedMaps[set] == nullptr) throw CoreException("Missing value");
    for (const auto& [key, value] : *m_namedMaps[set]) {
        // Keys are compared after widening, case-sensitively, and the first matching key wins.
        if (key != nullptr && isStringKey(key) && widened(key) == name) {
            if (value == nullptr) throw CoreException(NULL_POINTER);
            return value;
        }
    }
    throw CoreException(L"'" + name + L"' not found in the list of parameters");
}

const Variable* ParameterWriter::positionalValue(size_t& walk) const {
    if (m_inputParams.empty()) throw CoreException("Missing value");
    // A cached statement skips the argument checks; the walk never goes
    // past the values the host gave.
    if (walk >= m_inputParams.size()) throw CoreException("Incorrect number of parameters");
    const Variable* v = m_inputParams[walk++];
    if (v == nullptr) throw CoreException(NULL_POINTER);
    return v;
}

const Variable* ParameterWriter::namedValue(const std::wstring& name) const {
    // A named execute needs exactly one dictionary, held once in each vector.
    if (m_inputParams.size() != 1 || m_namedMaps.size() != 1 || m_namedMaps[0] == nullptr)
        throw CoreException("Only one dictionary expected");
    return namedValueIn(0, name);
}

const Variable* ParameterWriter::execHostValue(const std::wstring& name, size_t& walk) const {
    // Named style ignores `walk` and looks only in the first dictionary.
    if (m_named) return firstMapValue(name);
    // Past the end this returns null instead of throwing; bindExecParameters reads a null as no
    // value and makes the parameter an output.
    return walk < m_inputParams.size() ? m_inputParams[walk++] : nullptr;
}

const Variable* ParameterWriter::firstMapValue(const std::wstring& name) const {
    // The value found may itself be null; callers see that the same way as a missing key.
    if (m_namedMaps.empty() || m_namedMaps[0] == nullptr) return nullptr;
    for (const auto& [key, value] : *m_namedMaps[0])
        if (key != nullptr && isStringKey(key) && widened(key) == name) return value;
    return nullptr;
}

}  // namespace pantu
