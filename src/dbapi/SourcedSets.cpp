/*
 * Checks that an argument points at a parameter set source, then pulls its sets into one array of
 * `width` None items reused for every set. Each set goes to the caller's encoder, which writes
 * into the one ListWriter held here; m_count counts the sets encoded.
 */
#include "dbapi/SourcedSets.h"

#include <memory>
#include <string>

#include "core/CoreException.h"

namespace pantu {

const ParameterSetSource& SourcedSets::sourceOf(const Variable& argument) {
    const auto* source = static_cast<const ParameterSetSource*>(argument.get_pointer());
    // A struct size other than this build's, or a missing next function, is refused.
    if (source == nullptr || source->structSize != sizeof(ParameterSetSource) || source->next == nullptr)
        throw CoreException("executemany takes the parameter sets as a list or a parameter set source");
    return *source;
}

SourcedSets::SourcedSets(const ParameterSetSource& source, VARNLocale locale, bool compactDouble)
    : m_source(source), m_out(locale, compactDouble) {}

void SourcedSets::readAll(size_t width, const std::function<void(ListWriter&, const Variable& set)>& encodeSet) {
    std::unique_ptr<Variable> set(Variable::new_array(width));
    for (size_t i = 0; i < width; ++i) set->set_array_item(i, Variable::new_none());
    for (;;) {
        // Stays -1 when next throws, so a host failure reads as a failed set.
        int got = -1;
        try {
            got = m_source.next(m_source.context, set.get());
        } catch (...) {
            // The host's failure ends the call like a -1; nothing of it crosses back.
        }
        if (got == 0) return;
        // One-based: failing on the third set, after two were encoded, names set 3.
        const std::string which = std::to_string(m_count + 1);
        if (got != 1) throw CoreException("Parameter set source failed at set " + which);
        if (set->get_type() != Variable::ARRAY || set->get_length() != width)
            throw CoreException("Parameter set source changed the shape of set " + which);
        encodeSet(m_out, *set);
        ++m_count;
    }
}

}  // namespace pantu
