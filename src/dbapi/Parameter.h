// Parameter — one member of a statement's parameter list: a marker the user
// wrote, a literal the pre-parser lifted out of the SQL text, or a defaulted
// procedure argument.
//
// Ownership: a Parameter owns `value`, every element of `values` and
// `matchedParameterList`. The copy constructor copies all of them deeply, so
// a copy and its source never share anything they delete.
#ifndef PANTU_DBAPI_PARAMETER_H
#define PANTU_DBAPI_PARAMETER_H

#include <cstddef>
#include <string>
#include <vector>

#include "dbapi/Descriptor.h"
#include "pantucore.h"

namespace pantu {

class ParameterCollection;

class Parameter : public Descriptor {
public:
    enum ParameterMode {
        UNKNOWN = 0,
        INPUT = 1,
        INPUT_OUTPUT = 2,
        UNUSED = 3,
        OUTPUT = 4,
        REPLACED_LITERAL = 5,
        DEFAULT_PARAMETER = 6,
        RETURN_VALUE = 7,
    };

    // A none value, scale -1, mode UNKNOWN.
    Parameter();
    // No value; kind 'c'.
    explicit Parameter(ParameterMode mode);
    // `value` is the string `text`; kind 'c'.
    Parameter(const std::wstring& text, ParameterMode mode);
    // A none value.
    Parameter(ParameterMode mode, wchar_t kind);
    // `value` is the string `text`.
    Parameter(const std::wstring& text, ParameterMode mode, wchar_t kind);
    // `value` adopts `bytes` (allocated with new[]).
    Parameter(unsigned char* bytes, size_t length, ParameterMode mode, int64_t sqlType, wchar_t kind);
    // `value` adopts `adopted`.
    Parameter(pantu::Variable* adopted, ParameterMode mode, wchar_t kind);
    // A replaced literal whose one value is `literal` (adopted).
    explicit Parameter(pantu::Variable* literal);
    // `value` is adopted: into `values` for a replaced literal, else as `value`.
    Parameter(int64_t sqlType, int64_t precision, int64_t scale, int64_t nullable, const std::wstring& name,
              ParameterMode mode, pantu::Variable* value);
    Parameter(const Parameter& other);
    Parameter& operator=(const Parameter&) = delete;
    ~Parameter() override;

    virtual void copyCachedInfo(const Parameter* from, bool copyReplaced);
    // Binds a copy of `value` for parameter set `parameterSets`; the caller
    // keeps its own value.
    virtual void bind(const pantu::Variable* value, int parameterSets);
    virtual void SetName(const std::wstring& newName);
    virtual std::wstring GetName() const;
    virtual ParameterMode GetMode() const;
    virtual void SetMode(ParameterMode newMode);
    virtual pantu::Variable* GetValue() const;
    virtual std::vector<pantu::Variable*> GetValues() const;
    virtual bool GetBound() const;
    virtual wchar_t GetParamType() const;
    virtual bool isExecParam() const;
    virtual void SetExecParam(bool execParam);

    // The value a replaced literal stands for: the first bound value, or the
    // value given at construction.
    const pantu::Variable* literalValue() const;

    int64_t truncate = 0;
    std::vector<pantu::Variable*> values;
    pantu::Variable* value = nullptr;
    ParameterMode mode = UNKNOWN;
    bool bound = false;
    wchar_t paramType = 0;
    bool executeParam = false;
    bool parsermatched = false;
    ParameterCollection* matchedParameterList = nullptr;

private:
    void clearValues();
};

}  // namespace pantu

#endif
