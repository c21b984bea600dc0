/*
 * Builds, copies and destroys statement parameters and keeps their values. A parameter holds one
 * value in `value` or, for replaced literals and bound parameter sets, a list in `values`, and
 * literalValue prefers the list. withText makes one allocation with the object followed by a
 * character buffer that the value borrows, so text() and setTextLength work only while that
 * borrowed value is still in place. bind copies each caller value into the slot of its parameter
 * set and rewrites the mode, while copyCachedInfo copies descriptive fields from a peer and, on
 * request, its literal.
 */
#include "sql/Parameter.h"

#include <cstdint>
#include <memory>
#include <new>

#include "core/CoreException.h"
#include "sql/ParameterCollection.h"

namespace pantu {

Parameter::Parameter() : value(pantu::Variable::new_none()) { scale = -1; }

Parameter::Parameter(ParameterMode mode) : mode(mode), paramType(L'c') {}

Parameter::Parameter(const std::wstring& text, ParameterMode mode)
    : value(pantu::Variable::new_string(text)), mode(mode), paramType(L'c') {}

Parameter::Parameter(ParameterMode mode, wchar_t kind)
    : value(pantu::Variable::new_none()), mode(mode), paramType(kind) {}

Parameter::Parameter(const std::wstring& text, ParameterMode mode, wchar_t kind)
    : value(pantu::Variable::new_string(text)), mode(mode), paramType(kind) {}

Parameter::Parameter(unsigned char* bytes, size_t length, ParameterMode mode, int64_t sqlType, wchar_t kind)
    : value(pantu::Variable::new_bytes_TRANSFER(bytes, length)), mode(mode), paramType(kind) {
    type = sqlType;
}

Parameter::Parameter(pantu::Variable* adopted, ParameterMode mode, wchar_t kind)
    : value(adopted), mode(mode), paramType(kind) {}

// A replaced literal keeps its value in `values` and leaves `value` null, so literalValue finds it
// through values.front().
Parameter::Parameter(pantu::Variable* literal) : mode(REPLACED_LITERAL) { values.push_back(literal); }

Parameter::Parameter(int64_t sqlType, int64_t precision, int64_t scale, int64_t nullable, const std::wstring& name,
                     ParameterMode mode, pantu::Variable* value)
    : mode(mode) {
    type = sqlType;
    this->precision = precision;
    this->scale = scale;
    this->nullable = nullable;
    this->name = name;
    if (mode == REPLACED_LITERAL)
        values.push_back(value);
    else
        this->value = value;
}

Parameter::Parameter(const Parameter& other)
    : Descriptor(other),
      truncate(other.truncate),
      mode(other.mode),
      bound(other.bound),
      paramType(other.paramType),
      executeParam(other.executeParam),
      parsermatched(other.parsermatched) {
    // Deep copies: the source keeps deleting what it owns.
    try {
        value = other.value ? other.value->make_clone_COPY() : nullptr;
        values.reserve(other.values.size());
        for (const pantu::Variable* v : other.values) values.push_back(v ? v->make_clone_COPY() : nullptr);
        if (other.matchedParameterList) matchedParameterList = new ParameterCollection(*other.matchedParameterList, false);
    } catch (...) {
        clearValues();
        delete value;
        throw;
    }
}

Parameter::~Parameter() {
    clearValues();
    delete value;
    delete matchedParameterList;
}

namespace {

// The characters follow the parameter in its block.
constexpr size_t textOffset(size_t parameterSize) {
    // Rounds the object size up to a multiple of wchar_t's alignment so the characters start
    // aligned; with an alignment of 4, a size of 90 becomes 92.
    return (parameterSize + alignof(wchar_t) - 1) / alignof(wchar_t) * alignof(wchar_t);
}

}  // namespace

void* Parameter::operator new(size_t size, TextRoom room) {
    // Rejects any capacity whose capacity + 1 characters would not fit in size_t after the offset,
    // so the size computed below cannot wrap around.
    if (room.capacity > (SIZE_MAX - textOffset(size)) / sizeof(wchar_t) - 1) throw std::bad_alloc();
    return ::operator new(textOffset(size) + (room.capacity + 1) * sizeof(wchar_t));
}

void Parameter::operator delete(void* block, TextRoom) { ::operator delete(block); }

wchar_t* Parameter::inlineText() const {
    const auto* self = reinterpret_cast<const unsigned char*>(this);
    return reinterpret_cast<wchar_t*>(const_cast<unsigned char*>(self) + textOffset(sizeof(Parameter)));
}

Parameter* Parameter::withText(size_t capacity, ParameterMode mode, wchar_t kind) {
    // Holds the object until the value is in place, so a throw before release frees the block.
    std::unique_ptr<Parameter> parameter(new (TextRoom{capacity}) Parameter(mode));
    parameter->paramType = kind;
    parameter->m_hasText = true;
    parameter->m_textCapacity = capacity;
    wchar_t* chars = parameter->inlineText();
    // The buffer starts as an empty, terminated string, and the borrowed value has length 0 until
    // setTextLength is called.
    chars[0] = L'\0';
    parameter->value = pantu::Variable::new_string_BORROW(chars, 0);
    return parameter.release();
}

wchar_t* Parameter::text() const {
    // Matching the value's data pointer against the inline buffer detects a `value` that has been
    // replaced since withText.
    return m_hasText && value != nullptr && value->m_wData == inlineText() ? inlineText() : nullptr;
}

void Parameter::setTextLength(size_t length) {
    wchar_t* chars = text();
    // Capacity + 1 characters were allocated, so writing the NUL at index `length` stays inside
    // the block when length equals capacity.
    if (chars == nullptr || length > m_textCapacity) throw CoreException("Parameter text length out of range");
    chars[length] = L'\0';
    value->m_iLength = length;
}

void Parameter::clearValues() {
    for (pantu::Variable* v : values) delete v;
    values.clear();
}

const pantu::Variable* Parameter::literalValue() const {
    if (!values.empty()) return values.front();
    return value;
}

void Parameter::copyCachedInfo(const Parameter* from, bool copyReplaced) {
    if (from == nullptr) return;
    type = from->type;
    precision = from->precision;
    scale = from->scale;
    nullable = from->nullable;
    name = from->name;
    truncate = from->truncate;
    // The mode is adopted only when neither side is a replaced literal, `from` knows its mode, and
    // this parameter is not OUTPUT.
    if (mode != REPLACED_LITERAL && from->mode != UNKNOWN && from->mode != REPLACED_LITERAL && mode != OUTPUT)
        mode = from->mode;
    // The literal is cloned, or becomes a none value when `from` has none, and it replaces any
    // values this parameter held.
    if (copyReplaced && from->mode == REPLACED_LITERAL) {
        const pantu::Variable* literal = from->literalValue();
        pantu::Variable* copy = literal ? literal->make_clone_COPY() : pantu::Variable::new_none();
        clearValues();
        values.push_back(copy);
        mode = REPLACED_LITERAL;
    }
}

void Parameter::bind(const pantu::Variable* newValue, int parameterSets) {
    // For an array value, the earlier sets are dropped and no copy is stored here.
    if (newValue != nullptr && newValue->get_type() == pantu::Variable::ARRAY) {
        clearValues();  // the members of a set are bound one by one elsewhere
    } else {
        const size_t n = values.size();
        const size_t sets = parameterSets < 0 ? 0 : static_cast<size_t>(parameterSets);
        // Set 0 starts over. Otherwise `values` must already hold `sets` entries (a new set) or
        // sets + 1 entries (rebinding the same set); for example, sets 2 needs 2 or 3 entries.
        if (sets == 0 && n != 0) {
            clearValues();
        } else if (n > sets + 1 || n < sets) {
            throw CoreException(L"Not all parameters bound for this set.");
        }
        pantu::Variable* copy = newValue ? newValue->make_clone_COPY() : pantu::Variable::new_none();
        // Rebinding a set replaces its last copy, so binding set 2 twice leaves three entries
        // rather than four.
        if (!values.empty() && values.size() == sets + 1) {
            delete values.back();
            values.back() = copy;
        } else {
            values.push_back(copy);
        }
    }
    bound = true;
    // An OUTPUT or INPUT_OUTPUT parameter becomes INPUT_OUTPUT, and any other mode,
    // REPLACED_LITERAL included, becomes INPUT.
    mode = (mode == INPUT_OUTPUT || mode == OUTPUT) ? INPUT_OUTPUT : INPUT;
}

void Parameter::SetName(const std::wstring& newName) { name = newName; }

std::wstring Parameter::GetName() const { return name; }

Parameter::ParameterMode Parameter::GetMode() const { return mode; }

void Parameter::SetMode(ParameterMode newMode) { mode = newMode; }

pantu::Variable* Parameter::GetValue() const { return value; }

std::vector<pantu::Variable*> Parameter::GetValues() const { return values; }

bool Parameter::GetBound() const { return bound; }

wchar_t Parameter::GetParamType() const { return paramType; }

bool Parameter::isExecParam() const { return executeParam; }

void Parameter::SetExecParam(bool execParam) { executeParam = execParam; }

}  // namespace pantu
