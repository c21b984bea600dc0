// Parameter — one member of a statement's parameter list: a marker the user
// wrote, a literal the pre-parser lifted out of the SQL text, or a defaulted
// procedure argument.
//
// Ownership: a Parameter owns `value`, every element of `values` and
// `matchedParameterList`. The copy constructor copies all of them deeply, so
// a copy and its source never share anything they delete.
//
// The pre-parser makes one parameter for every literal it lifts out of a
// statement. Such a parameter can keep the characters of its string value in
// its own allocation (`withText`); the value (an ordinary Variable, owned and
// deleted like any other) borrows them, so it must not outlive the
// parameter: a caller that keeps it longer takes a copy (make_clone_COPY or
// persist).
#ifndef PANTU_SQL_PARAMETER_H
#define PANTU_SQL_PARAMETER_H

#include <cstddef>
#include <string>
#include <vector>

#include "sql/Descriptor.h"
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

    // A parameter of `mode` and `kind` whose `value` is a string Variable of
    // up to `capacity` characters, kept in the parameter's own allocation
    // (the Variable borrows them). The caller writes the characters at
    // `text()` and then fixes their number with `setTextLength`; until then
    // the value is the empty string. text() is null, and setTextLength
    // fails, for any other parameter or once `value` has been replaced.
    static Parameter* withText(size_t capacity, ParameterMode mode, wchar_t kind);
    wchar_t* text() const;
    void setTextLength(size_t length);

    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* block) { ::operator delete(block); }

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
    // Room after the object for a Variable and the characters it borrows.
    struct TextRoom {
        size_t capacity;
    };
    static void* operator new(size_t size, TextRoom room);
    static void operator delete(void* block, TextRoom room);
    wchar_t* inlineText() const;

    void clearValues();

    // Made by withText: room for this many characters (and a terminating
    // NUL) follows the object in its allocation.
    bool m_hasText = false;
    size_t m_textCapacity = 0;
};

}  // namespace pantu

#endif
