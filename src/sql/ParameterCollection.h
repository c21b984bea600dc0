// ParameterCollection — the ordered parameters of one statement, with an
// index by (upper-cased) name and the numbering of the user's own markers.
//
// The collection owns its parameters. Operations that take a parameter out
// (`set`'s previous entry, `remove`) hand it back to the caller, who then owns
// it; `clear` deletes them.
#ifndef PANTU_SQL_PARAMETERCOLLECTION_H
#define PANTU_SQL_PARAMETERCOLLECTION_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pantucore.h"

namespace pantu {

class Parameter;

class ParameterCollection {
public:
    using iterator_type = std::vector<Parameter*>::iterator;

    ParameterCollection();
    // `count` empty (null) slots, filled later with `set`.
    explicit ParameterCollection(int count);
    // Deep copy: replaced literals keep their values. `shallowCopy` is
    // accepted for callers that pass it and must be false.
    ParameterCollection(const ParameterCollection& source, bool shallowCopy);
    ParameterCollection(const ParameterCollection&) = delete;
    ParameterCollection& operator=(const ParameterCollection&) = delete;
    virtual ~ParameterCollection();

    // Appends a parameter for one of the user's markers (takes ownership).
    virtual void addUserParam(Parameter* parameter);
    // Appends (takes ownership).
    virtual void add(Parameter* parameter);
    // Lookups by name ignore case; an unknown name fails with
    // "No such parameter: <name>".
    virtual Parameter* get(const std::wstring& parameterName);
    virtual Parameter* getUserParameter(int number);
    virtual int getUserParameterNumber(const std::wstring& parameterName);
    virtual int getParameterIndex(const std::wstring& parameterName);
    virtual int getUserParameterIndex(int number);
    virtual bool hasNamedParameters() const;
    virtual int userParametersSize() const;
    virtual void updateNames();
    virtual void updateParameterInfo(const ParameterCollection& from);

    int size() const;
    bool isEmpty() const;
    // Bounds-checked: an index outside the list fails with a clear message.
    Parameter* get(int index) const;
    Parameter* get(int index) { return static_cast<const ParameterCollection*>(this)->get(index); }
    // Stores `parameter` (taking ownership) and returns the previous entry,
    // now owned by the caller.
    Parameter* set(int index, Parameter* parameter);
    // Inserts before `index` (0..size; takes ownership).
    void add(int index, Parameter* parameter);
    // Takes `parameter` out of the list (the caller now owns it).
    bool remove(Parameter* parameter);
    Parameter* remove(int index);
    bool contains(const Parameter* parameter) const;
    int indexOf(const Parameter* parameter) const;
    int lastIndexOf(const Parameter* parameter) const;
    // A view of [from, to); the collection keeps ownership.
    std::vector<Parameter*> subList(int from, int to) const;
    iterator_type iterator();
    iterator_type listIterator();
    iterator_type listIterator(int index);
    // Deletes every parameter and forgets the names; both flags are cleared.
    void clear();

    // Upper-cases with the C library's single-byte mapping; other characters
    // are compared as they are.
    static std::wstring upperName(const std::wstring& text);

    std::vector<Parameter*> params;
    std::unordered_map<std::wstring, int> paramNames;
    // A procedure's parameter rows (result-set rows on the binding side),
    // held by reference count through their CoreObject base so that the
    // parameter list needs nothing from the layer that binds it.
    CoreObject* paramRow = nullptr;
    CoreObject* paramDefValues = nullptr;
    std::vector<int> userIndex;
    int userParamCnt = 0;
    // Shared between a collection and its copies, released by the last one.
    std::shared_ptr<unsigned char[]> rowOfDefaultValues;
    std::vector<int> outParamSlots;
    int node_number = 0;
    bool hasBoundByParamName = false;
    bool arrayBound = false;

private:
    int indexOfName(const std::wstring& parameterName) const;
    void checkIndex(int index, int limit) const;
    void copyProcedureState(const ParameterCollection& from);
};

}  // namespace pantu

#endif
