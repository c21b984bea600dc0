/*
 * Keeps a statement's parameters as owned pointers, with a map from upper-cased names to positions
 * and a table, userIndex, from user marker numbers to positions. A call that takes ownership
 * deletes the parameter when it cannot store it, so a caller has nothing to clean up after a
 * failed add or set. The copy constructor and updateParameterInfo take parameter details from
 * another collection, rebuild the name map with updateNames and carry over the procedure state,
 * sharing the reference-counted default-value row. Name lookups go through indexOfName, which
 * upper-cases the name first.
 */
#include "sql/ParameterCollection.h"

#include <algorithm>
#include <cctype>

#include "core/CoreException.h"
#include "sql/Parameter.h"

namespace pantu {

namespace {

// The row indexes are reference counted: every collection that holds one
// holds its own reference.
void holdRow(CoreObject* row) {
    if (row != nullptr) row->increment_reference_count();
}

void releaseRow(CoreObject*& row) {
    if (row != nullptr) row->decrement_reference_count();
    // Nulling the pointer means a second release of the same field does nothing.
    row = nullptr;
}

}  // namespace

ParameterCollection::ParameterCollection() = default;

ParameterCollection::ParameterCollection(int count) {
    // A zero or negative count leaves the list empty.
    if (count > 0) params.assign(static_cast<size_t>(count), nullptr);
}

ParameterCollection::ParameterCollection(const ParameterCollection& source, bool) {
    try {
        params.reserve(source.params.size());
        for (const Parameter* from : source.params) {
            // Each copy starts as a default Parameter. A null source slot gives a default
            // parameter rather than a null one, because copyCachedInfo returns at once for null.
            auto* copy = new Parameter();
            params.push_back(copy);
            copy->copyCachedInfo(from, true);
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the copies made so far are
        // deleted here.
        for (Parameter* p : params) delete p;
        throw;
    }
    userParamCnt = source.userParamCnt;
    userIndex = source.userIndex;
    // Only paramDefValues is shared with the source, so paramRow stays null in the copy.
    copyProcedureState(source);
    if (!source.paramNames.empty()) updateNames();
}

ParameterCollection::~ParameterCollection() {
    for (Parameter* p : params) delete p;
    releaseRow(paramRow);
    releaseRow(paramDefValues);
}

void ParameterCollection::copyProcedureState(const ParameterCollection& from) {
    outParamSlots = from.outParamSlots;
    // When both collections already hold the same row, releasing it before holding it again could
    // drop its last reference, so the swap is skipped.
    if (paramDefValues != from.paramDefValues) {
        releaseRow(paramDefValues);
        paramDefValues = from.paramDefValues;
        holdRow(paramDefValues);
    }
    rowOfDefaultValues = from.rowOfDefaultValues;
    node_number = from.node_number;
}

std::wstring ParameterCollection::upperName(const std::wstring& text) {
    std::wstring upper(text);
    for (wchar_t& c : upper)
        if (c >= 0 && c <= 255) c = static_cast<wchar_t>(std::toupper(static_cast<int>(c)));
    return upper;
}

void ParameterCollection::addUserParam(Parameter* parameter) { add(parameter); }

void ParameterCollection::add(Parameter* parameter) {
    try {
        params.push_back(parameter);
    } catch (...) {
        // Ownership passes even on failure, so a parameter that could not be appended is deleted
        // rather than leaked.
        delete parameter;
        throw;
    }
}

int ParameterCollection::indexOfName(const std::wstring& parameterName) const {
    auto it = paramNames.find(upperName(parameterName));
    if (it == paramNames.end()) throw CoreException(L"No such parameter: " + parameterName);
    return it->second;
}

Parameter* ParameterCollection::get(const std::wstring& parameterName) {
    // The flag is set before the lookup, so it stays set even when the name is unknown.
    hasBoundByParamName = true;
    return get(indexOfName(parameterName));
}

int ParameterCollection::getParameterIndex(const std::wstring& parameterName) {
    hasBoundByParamName = true;
    try {
        return indexOfName(parameterName);
    } catch (const CoreException& e) {
        // The name appears twice in the message, once here and once in the message from
        // indexOfName.
        throw CoreException(L"No such parameter: " + parameterName + L". " + e.errorMessage);
    }
}

int ParameterCollection::getUserParameterNumber(const std::wstring& parameterName) {
    auto it = paramNames.find(upperName(parameterName));
    if (it != paramNames.end()) {
        // Number 0 is skipped and the limit stays inside the table; with userParamCnt 3 and a
        // userIndex of size 3, only numbers 1 and 2 are checked.
        const int limit = std::min<int>(userParamCnt, static_cast<int>(userIndex.size()) - 1);
        for (int number = 1; number <= limit; ++number)
            if (userIndex[static_cast<size_t>(number)] == it->second) return number;
    }
    throw CoreException(L"No such parameter: " + parameterName);
}

Parameter* ParameterCollection::getUserParameter(int number) {
    try {
        return get(getUserParameterIndex(number));
    } catch (const CoreException& e) {
        throw CoreException(L"Invalid parameter number: " + std::to_wstring(number) + L". " + e.errorMessage);
    }
}

int ParameterCollection::getUserParameterIndex(int number) {
    // Entry 0 and numbers outside the table are never valid user numbers.
    if (number < 0 || static_cast<size_t>(number) >= userIndex.size() || userIndex[static_cast<size_t>(number)] == -1)
        throw CoreException(L"Invalid parameter number: " + std::to_wstring(number));
    return userIndex[static_cast<size_t>(number)];
}

bool ParameterCollection::hasNamedParameters() const { return !paramNames.empty(); }

// Without a userIndex table, every entry counts as a user parameter.
int ParameterCollection::userParametersSize() const { return userIndex.empty() ? size() : userParamCnt; }

void ParameterCollection::updateNames() {
    paramNames.clear();
    for (size_t i = 0; i < params.size(); ++i) {
        if (params[i] == nullptr) continue;
        // emplace keeps the first index of a duplicated name
        paramNames.emplace(upperName(params[i]->name), static_cast<int>(i));
    }
}

void ParameterCollection::updateParameterInfo(const ParameterCollection& from) {
    try {
        for (int i = 0; i < from.size(); ++i) {
            Parameter* mine = get(i);
            // A null slot, for example one left empty by the count constructor, stops the update.
            if (mine == nullptr) throw CoreException(L"Parameter " + std::to_wstring(i) + L" is not set");
            mine->copyCachedInfo(from.params[static_cast<size_t>(i)], false);
        }
    } catch (const CoreException& e) {
        // Only a collection whose size differs from `from` gets the mismatch prefix; otherwise the
        // error passes through unchanged.
        if (size() == from.size()) throw;
        throw CoreException(L"Parameter mismatch: " + e.errorMessage);
    }
    if (userParamCnt != from.size()) {
        userParamCnt = from.userParamCnt;
        userIndex = from.userIndex;
    }
    if (!from.paramNames.empty()) updateNames();
    copyProcedureState(from);
}

int ParameterCollection::size() const { return static_cast<int>(params.size()); }

bool ParameterCollection::isEmpty() const { return params.empty(); }

void ParameterCollection::checkIndex(int index, int limit) const {
    if (index < 0 || index >= limit)
        throw CoreException(L"Parameter index " + std::to_wstring(index) + L" out of range");
}

Parameter* ParameterCollection::get(int index) const {
    checkIndex(index, size());
    return params[static_cast<size_t>(index)];
}

Parameter* ParameterCollection::set(int index, Parameter* parameter) {
    try {
        checkIndex(index, size());
    } catch (...) {
        // The index is checked before anything is stored, so the rejected parameter is deleted
        // here and the slot keeps its entry.
        delete parameter;
        throw;
    }
    Parameter* previous = params[static_cast<size_t>(index)];
    params[static_cast<size_t>(index)] = parameter;
    return previous;
}

void ParameterCollection::add(int index, Parameter* parameter) {
    try {
        // A limit of size()+1 allows inserting at the end, which appends.
        checkIndex(index, size() + 1);
        params.insert(params.begin() + index, parameter);
    } catch (...) {
        delete parameter;
        throw;
    }
}

bool ParameterCollection::remove(Parameter* parameter) {
    int index = indexOf(parameter);
    if (index < 0) return false;
    // Only the first occurrence is taken out, and it is not deleted.
    params.erase(params.begin() + index);
    return true;
}

Parameter* ParameterCollection::remove(int index) {
    checkIndex(index, size());
    Parameter* removed = params[static_cast<size_t>(index)];
    params.erase(params.begin() + index);
    return removed;
}

bool ParameterCollection::contains(const Parameter* parameter) const { return indexOf(parameter) >= 0; }

int ParameterCollection::indexOf(const Parameter* parameter) const {
    auto it = std::find(params.begin(), params.end(), parameter);
    return it == params.end() ? -1 : static_cast<int>(it - params.begin());
}

int ParameterCollection::lastIndexOf(const Parameter* parameter) const {
    for (int i = size() - 1; i >= 0; --i)
        if (params[static_cast<size_t>(i)] == parameter) return i;
    return -1;
}

std::vector<Parameter*> ParameterCollection::subList(int from, int to) const {
    // from == to gives an empty view, and to may equal size().
    if (from < 0 || to > size() || from > to)
        throw CoreException(L"Parameter range " + std::to_wstring(from) + L".." + std::to_wstring(to) +
                            L" out of range");
    return std::vector<Parameter*>(params.begin() + from, params.begin() + to);
}

ParameterCollection::iterator_type ParameterCollection::iterator() { return params.begin(); }

ParameterCollection::iterator_type ParameterCollection::listIterator() { return params.begin(); }

ParameterCollection::iterator_type ParameterCollection::listIterator(int index) {
    // An index equal to size() gives the end iterator.
    checkIndex(index, size() + 1);
    return params.begin() + index;
}

void ParameterCollection::clear() {
    for (Parameter* p : params) delete p;
    params.clear();
    // userIndex, userParamCnt and the procedure rows are left as they are.
    paramNames.clear();
    hasBoundByParamName = false;
    arrayBound = false;
}

}  // namespace pantu
