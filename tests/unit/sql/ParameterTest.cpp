// Descriptor, Parameter and ParameterCollection: construction, binding,
// cached descriptions, lookups with their failure texts and copies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "sql/Descriptor.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

namespace pantu {
namespace {

// Runs f and, if it throws a CoreException, checks that the code is ERROR_GENERAL and returns the
// message narrowed one wide character at a time. Only a CoreException is caught, so any other
// exception leaves the test.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const CoreException& e) {
        // EXPECT rather than ASSERT: a wrong code is reported, but the message is still returned,
        // so the caller's text comparison is reported as well.
        EXPECT_EQ(e.code(), ERROR_GENERAL);
        return std::string(e.errorMessage.begin(), e.errorMessage.end());
    }
    // No expected failure text equals "no error", so a call that did not throw fails the caller's
    // EXPECT_EQ and shows this text.
    return "no error";
}

TEST(Descriptor, Constructors) {
    Descriptor none;
    // One check stands for the five fields of the default Descriptor; each is expected to be 0.
    EXPECT_EQ(none.type + none.precision + none.scale + none.nullable + none.slotPosition, 0);
    Descriptor typed(12, 50, 2);
    EXPECT_EQ(typed.type, 12);
    EXPECT_EQ(typed.precision, 50);
    EXPECT_EQ(typed.scale, 2);
    // The three-argument form takes no nullable argument, yet it sets nullable to 1.
    EXPECT_EQ(typed.nullable, 1);
    Descriptor copy;
    typed.name = L"n";
    typed.slotPosition = 3;
    // cloneMe is checked on name and slotPosition, which were set after construction, as well as
    // on a constructor field.
    copy.cloneMe(typed);
    EXPECT_EQ(copy.name, L"n");
    EXPECT_EQ(copy.slotPosition, 3);
    EXPECT_EQ(copy.precision, 50);
}

// Each Parameter constructor is checked for the mode, kind letter and value it leaves behind.
TEST(Parameter, Constructors) {
    Parameter plain;
    // A default Parameter has scale -1, where a default Descriptor has 0.
    EXPECT_EQ(plain.scale, -1);
    EXPECT_EQ(plain.mode, Parameter::UNKNOWN);
    // ASSERT, so that is_none below is never called on a null value.
    ASSERT_NE(plain.value, nullptr);
    EXPECT_TRUE(plain.value->is_none());

    Parameter defaulted(Parameter::DEFAULT_PARAMETER);
    EXPECT_EQ(defaulted.value, nullptr);
    EXPECT_EQ(defaulted.paramType, L'c');

    Parameter literal(std::wstring(L"5"), Parameter::REPLACED_LITERAL);
    EXPECT_EQ(literal.value->get_wstring(), L"5");
    EXPECT_EQ(literal.paramType, L'c');
    EXPECT_EQ(literal.name, L"");

    Parameter marker(Parameter::UNKNOWN, L'?');
    EXPECT_TRUE(marker.value->is_none());
    EXPECT_EQ(marker.paramType, L'?');

    auto* bytes = new unsigned char[2]{1, 2};
    Parameter binary(bytes, 2, Parameter::REPLACED_LITERAL, -2, L'c');
    EXPECT_EQ(binary.type, -2);
    EXPECT_EQ(binary.value->get_type(), Variable::BYTES);
    EXPECT_EQ(binary.value->get_bytes(), bytes);

    // Passing only a Variable makes a REPLACED_LITERAL whose value goes into values, and
    // literalValue reads it back from there.
    Parameter adopted(Variable::new_integer(7));
    EXPECT_EQ(adopted.mode, Parameter::REPLACED_LITERAL);
    ASSERT_EQ(adopted.values.size(), 1u);
    EXPECT_EQ(adopted.literalValue()->get_int64(), 7);

    Parameter full(4, 10, 0, 1, L"col", Parameter::REPLACED_LITERAL, Variable::new_integer(9));
    EXPECT_EQ(full.values.size(), 1u);
    EXPECT_EQ(full.value, nullptr);
    Parameter fullInput(4, 10, 0, 1, L"col", Parameter::INPUT, Variable::new_integer(9));
    EXPECT_TRUE(fullInput.values.empty());
    EXPECT_EQ(fullInput.value->get_int64(), 9);
}

// bind(v, n) keeps one entry per parameter set. Traced here: sets 0, 1, 2 give three entries, set
// 2 again replaces the third, set 0 drops everything after it, and set 2 with only one entry is
// refused.
TEST(Parameter, BindFollowsParameterSets) {
    Parameter p(Parameter::UNKNOWN, L'?');
    std::unique_ptr<Variable> one(Variable::new_integer(1)), two(Variable::new_integer(2));
    p.bind(one.get(), 0);
    p.bind(two.get(), 1);
    p.bind(one.get(), 2);
    ASSERT_EQ(p.values.size(), 3u);
    p.bind(two.get(), 2);  // three values for set 2: the third is replaced
    ASSERT_EQ(p.values.size(), 3u);
    EXPECT_EQ(p.values[2]->get_int64(), 2);
    EXPECT_NE(p.values[2], two.get());  // a copy: the caller keeps its own
    p.bind(one.get(), 0);  // set 0 starts over
    EXPECT_EQ(p.values.size(), 1u);
    // Set 1 is missing, so set 2 cannot be bound; values keeps its single entry.
    EXPECT_EQ(message([&] { p.bind(one.get(), 2); }), "Not all parameters bound for this set.");
    EXPECT_EQ(p.values.size(), 1u);
    // The refused bind leaves the parameter marked as bound from the earlier one.
    EXPECT_TRUE(p.GetBound());

    std::unique_ptr<Variable> array(Variable::new_array(2));
    p.bind(array.get(), 0);
    // Binding an array variable to set 0 leaves values empty.
    EXPECT_TRUE(p.values.empty());
}

// The mode bind leaves: UNKNOWN, INPUT and REPLACED_LITERAL become INPUT; OUTPUT and INPUT_OUTPUT
// become INPUT_OUTPUT.
TEST(Parameter, BindSetsTheMode) {
    const struct {
        Parameter::ParameterMode before, after;
    } rows[] = {
        {Parameter::UNKNOWN, Parameter::INPUT},           {Parameter::INPUT, Parameter::INPUT},
        {Parameter::OUTPUT, Parameter::INPUT_OUTPUT},     {Parameter::INPUT_OUTPUT, Parameter::INPUT_OUTPUT},
        {Parameter::REPLACED_LITERAL, Parameter::INPUT},
    };
    std::unique_ptr<Variable> v(Variable::new_integer(1));
    for (const auto& row : rows) {
        Parameter p(row.before, L'?');
        p.bind(v.get(), 0);
        // Streaming row.before prints the enum's number, which names the failing row.
        EXPECT_EQ(p.mode, row.after) << row.before;
    }
}

// copyCachedInfo takes the description (type, scale, name, truncate, mode) from another parameter.
// A literal's mode and value pass only when the second argument is true, and the value arrives as
// a separate copy.
TEST(Parameter, CopyCachedInfo) {
    Parameter from(4, 10, 2, 1, L"Col", Parameter::OUTPUT, nullptr);
    // truncate is set after construction, so the check shows that copyCachedInfo carries it too.
    from.truncate = 8;
    Parameter into(Parameter::UNKNOWN, L'?');
    into.copyCachedInfo(&from, false);
    EXPECT_EQ(into.type, 4);
    EXPECT_EQ(into.scale, 2);
    EXPECT_EQ(into.name, L"Col");
    EXPECT_EQ(into.truncate, 8);
    EXPECT_EQ(into.mode, Parameter::OUTPUT);

    Parameter output(Parameter::OUTPUT, L'?');
    Parameter input(4, 0, 0, 1, L"", Parameter::INPUT, nullptr);
    output.copyCachedInfo(&input, false);
    EXPECT_EQ(output.mode, Parameter::OUTPUT);  // an OUTPUT parameter keeps its role

    Parameter literal(std::wstring(L"5"), Parameter::REPLACED_LITERAL);
    Parameter fresh;
    fresh.copyCachedInfo(&literal, false);
    // With false, a REPLACED_LITERAL source does not pass on its mode.
    EXPECT_EQ(fresh.mode, Parameter::UNKNOWN);
    fresh.copyCachedInfo(&literal, true);
    EXPECT_EQ(fresh.mode, Parameter::REPLACED_LITERAL);
    ASSERT_EQ(fresh.values.size(), 1u);
    EXPECT_EQ(fresh.values[0]->get_wstring(), L"5");
    // A different Variable object: the literal is copied, not shared with the source.
    EXPECT_NE(fresh.values[0], literal.value);
}

// The copy owns copies: destroying the source leaves it intact (the
// sanitizer build turns a shared pointer into a use-after-free here).
TEST(Parameter, CopyIsDeep) {
    auto source = std::make_unique<Parameter>(std::wstring(L"v"), Parameter::INPUT_OUTPUT, L'?');
    source->SetName(L"n");
    source->type = 12;
    source->bound = true;
    source->values.push_back(Variable::new_integer(3));
    source->matchedParameterList = new ParameterCollection();
    source->matchedParameterList->add(new Parameter(std::wstring(L"m"), Parameter::REPLACED_LITERAL));
    Parameter copy(*source);
    // The source is destroyed before any check, so each check below reads only what the copy
    // holds.
    source.reset();
    EXPECT_EQ(copy.value->get_wstring(), L"v");
    EXPECT_EQ(copy.values.at(0)->get_int64(), 3);
    EXPECT_EQ(copy.GetName(), L"n");
    EXPECT_EQ(copy.type, 12);
    EXPECT_TRUE(copy.bound);
    EXPECT_EQ(copy.GetParamType(), L'?');
    ASSERT_NE(copy.matchedParameterList, nullptr);
    // The nested collection is read through the copy after the source's is gone, so the copy holds
    // its own collection and its own literal.
    EXPECT_EQ(copy.matchedParameterList->get(0)->literalValue()->get_wstring(), L"m");
}

// A parameter whose text lives in its own block: the value reads as any
// string value and is owned as any other, copies own their text, and the
// block goes with the parameter (the sanitizer build checks there is no
// leak, double free or stale read).
TEST(Parameter, WithTextKeepsItsValueInItsOwnBlock) {
    const struct {
        std::wstring text;
        size_t capacity;
    } rows[] = {{L"it's", 4}, {L"", 0}, {L"", 3}, {L"12345678901234567890", 20}, {L"\U0010FFFF\u00e9", 9}};
    for (const auto& row : rows) {
        // withText(capacity, mode, kind) makes a parameter whose writable text() block holds up to
        // capacity characters. The value reads that text only after setTextLength gives its
        // length.
        auto* p = Parameter::withText(row.capacity, Parameter::REPLACED_LITERAL, L'c');
        std::unique_ptr<Descriptor> owner(p);  // deleted through the base, as collections may
        EXPECT_EQ(p->value->get_wstring(), L"") << "empty until the length is set";
        // In every row the capacity is at least the text length, so the copy stays inside the
        // block.
        std::copy(row.text.begin(), row.text.end(), p->text());
        p->setTextLength(row.text.size());
        EXPECT_EQ(p->GetMode(), Parameter::REPLACED_LITERAL);
        EXPECT_EQ(p->GetParamType(), L'c');
        EXPECT_EQ(p->value->get_type(), Variable::WCHARS);
        EXPECT_EQ(p->literalValue()->get_wstring(), row.text);
        // The block holds a terminating NUL after the last character that was set.
        EXPECT_EQ(p->value->get_wchar_buffer()[row.text.size()], L'\0');
        auto copy = std::make_unique<Parameter>(*p);
        ParameterCollection collection;
        collection.add(Parameter::withText(row.capacity, Parameter::REPLACED_LITERAL, L'c'));
        // The collection copy is made before any length is set, so the cached copy reads as empty
        // text.
        ParameterCollection cached(collection, false);
        // The original is deleted before the copy is read, so the copy must hold its own text.
        owner.reset();
        EXPECT_EQ(copy->value->get_wstring(), row.text);
        EXPECT_TRUE(copy->value->owns_buffer());
        EXPECT_EQ(cached.get(0)->literalValue()->get_wstring(), L"");
    }
    auto* p = Parameter::withText(2, Parameter::REPLACED_LITERAL, L'c');
    std::unique_ptr<Parameter> owner(p);
    // A length above the capacity of 2 is refused.
    EXPECT_EQ(message([&] { p->setTextLength(3); }), "Parameter text length out of range");
    Parameter plain(Parameter::UNKNOWN, L'?');
    EXPECT_EQ(plain.text(), nullptr);
    // A plain parameter has no text block: text() is null, and even length 0 is refused.
    EXPECT_EQ(message([&] { plain.setTextLength(0); }), "Parameter text length out of range");
    // the value is owned like any other: a caller may replace it
    delete p->value;
    p->value = Variable::new_string(L"other");
    // Once its value is replaced, the parameter no longer reports a text block.
    EXPECT_EQ(p->text(), nullptr);
    EXPECT_EQ(message([&] { p->setTextLength(0); }), "Parameter text length out of range");
}

// ---- collections -----------------------------------------------------------------

std::unique_ptr<ParameterCollection> named(std::initializer_list<const wchar_t*> names) {
    auto c = std::make_unique<ParameterCollection>();
    for (const wchar_t* n : names) {
        auto* p = new Parameter(Parameter::UNKNOWN, L'?');
        p->SetName(n);
        c->add(p);
    }
    c->updateNames();
    return c;
}

// Name lookups ignore case, a duplicated name finds its first slot, and an unknown name throws.
// get reports the unknown name once; getParameterIndex reports it twice, joined by ". ".
TEST(ParameterCollection, NameLookupsIgnoreCase) {
    auto c = named({L"alpha", L"Beta", L"ALPHA"});
    EXPECT_TRUE(c->hasNamedParameters());
    EXPECT_EQ(c->getParameterIndex(L"ALPHA"), 0);  // the first of a duplicated name
    EXPECT_EQ(c->get(L"bEtA"), c->get(1));
    EXPECT_TRUE(c->hasBoundByParamName);
    EXPECT_EQ(message([&] { c->get(L"gamma"); }), "No such parameter: gamma");
    EXPECT_EQ(message([&] { c->getParameterIndex(L"gamma"); }), "No such parameter: gamma. No such parameter: gamma");
}

// With userIndex {-1, 1, 2}, slot 0 is a literal with no user number. User number 2 maps to slot
// 2, user number 1 to slot 1, and the name "b" in slot 2 gives user number 2. Numbers outside
// 1..userParamCnt and the literal's name are refused.
TEST(ParameterCollection, UserNumbers) {
    auto c = named({L"lit", L"a", L"b"});
    c->userIndex = {-1, 1, 2};
    c->userParamCnt = 2;
    EXPECT_EQ(c->userParametersSize(), 2);
    EXPECT_EQ(c->getUserParameterIndex(2), 2);
    EXPECT_EQ(c->getUserParameter(1), c->get(1));
    EXPECT_EQ(c->getUserParameterNumber(L"B"), 2);
    EXPECT_EQ(message([&] { c->getUserParameterNumber(L"lit"); }), "No such parameter: lit");
    EXPECT_EQ(message([&] { c->getUserParameterNumber(L"zzz"); }), "No such parameter: zzz");
    EXPECT_EQ(message([&] { c->getUserParameterIndex(0); }), "Invalid parameter number: 0");
    EXPECT_EQ(message([&] { c->getUserParameterIndex(3); }), "Invalid parameter number: 3");
    EXPECT_EQ(message([&] { c->getUserParameterIndex(-4); }), "Invalid parameter number: -4");
    EXPECT_EQ(message([&] { c->getUserParameter(9); }), "Invalid parameter number: 9. Invalid parameter number: 9");
    ParameterCollection plain;
    plain.add(new Parameter());
    EXPECT_EQ(plain.userParametersSize(), 1);  // no user numbering yet
}

TEST(ParameterCollection, ListOperations) {
    ParameterCollection c;
    auto* a = new Parameter();
    auto* b = new Parameter();
    auto* d = new Parameter();
    c.add(a);
    c.add(d);
    // Inserting at 1 shifts d, giving the order a, b, d.
    c.add(1, b);
    EXPECT_EQ(c.indexOf(b), 1);
    EXPECT_EQ(c.lastIndexOf(d), 2);
    EXPECT_EQ(c.indexOf(nullptr), -1);
    EXPECT_TRUE(c.contains(a));
    // subList(1, 3) gives entries 1 and 2: the end index is excluded.
    EXPECT_EQ(c.subList(1, 3), (std::vector<Parameter*>{b, d}));
    EXPECT_EQ(*c.listIterator(2), d);
    // set returns the parameter it replaced, which the collection no longer holds, so the test
    // deletes it.
    std::unique_ptr<Parameter> previous(c.set(0, new Parameter()));
    EXPECT_EQ(previous.get(), a);
    std::unique_ptr<Parameter> removed(c.remove(1));
    EXPECT_EQ(removed.get(), b);
    EXPECT_TRUE(c.remove(d));
    delete d;  // handed back by remove
    EXPECT_FALSE(c.remove(d));
    EXPECT_EQ(c.size(), 1);
    // The three refusals: get past the end of one entry, add at 5 beyond the size, and a range
    // whose end (2) lies past the size.
    EXPECT_EQ(message([&] { c.get(1); }), "Parameter index 1 out of range");
    EXPECT_EQ(message([&] { c.add(5, new Parameter()); }), "Parameter index 5 out of range");
    EXPECT_EQ(message([&] { c.subList(0, 2); }), "Parameter range 0..2 out of range");
    c.hasBoundByParamName = c.arrayBound = true;
    // clear also resets hasBoundByParamName and arrayBound, as checked below.
    c.clear();  // deletes what it held
    EXPECT_TRUE(c.isEmpty());
    EXPECT_FALSE(c.hasBoundByParamName || c.arrayBound);
    // The sized constructor makes three null slots.
    ParameterCollection slots(3);
    EXPECT_EQ(slots.size(), 3);
    EXPECT_EQ(slots.get(2), nullptr);
    slots.updateNames();  // empty slots are skipped
}

// The copy constructor with false copies the parameters, including the literal's value, along with
// the user numbering, the output slots, node_number and the name lookup.
TEST(ParameterCollection, DeepCopyKeepsLiterals) {
    auto source = named({L"a", L"b"});
    source->add(new Parameter(std::wstring(L"42"), Parameter::REPLACED_LITERAL));
    source->userIndex = {-1, 0, 1};
    source->userParamCnt = 2;
    source->outParamSlots = {1, -1};
    source->node_number = 2;
    source->hasBoundByParamName = true;
    ParameterCollection copy(*source, false);
    source.reset();
    ASSERT_EQ(copy.size(), 3);
    EXPECT_EQ(copy.get(2)->mode, Parameter::REPLACED_LITERAL);
    EXPECT_EQ(copy.get(2)->literalValue()->get_wstring(), L"42");
    // The name lookup works on the copy without updateNames being called on it.
    EXPECT_EQ(copy.getParameterIndex(L"B"), 1);
    EXPECT_EQ(copy.userIndex, (std::vector<int>{-1, 0, 1}));
    EXPECT_EQ(copy.outParamSlots, (std::vector<int>{1, -1}));
    EXPECT_EQ(copy.node_number, 2);
    EXPECT_EQ(copy.userParamCnt, 2);
}

// updateParameterInfo takes each slot's description from the same slot of the other collection,
// together with its user count and names.
TEST(ParameterCollection, UpdateParameterInfo) {
    auto mine = named({L"", L""});
    ParameterCollection from;
    from.add(new Parameter(4, 10, 0, 1, L"x", Parameter::INPUT, nullptr));
    from.add(new Parameter(12, 50, 0, 1, L"y", Parameter::OUTPUT, nullptr));
    from.userIndex = {-1, 0, 1};
    from.userParamCnt = 2;
    from.updateNames();
    mine->updateParameterInfo(from);
    // Slot 1 takes type 12 and mode OUTPUT from the other collection's slot 1.
    EXPECT_EQ(mine->get(1)->type, 12);
    EXPECT_EQ(mine->get(1)->mode, Parameter::OUTPUT);
    EXPECT_EQ(mine->userParamCnt, 2);
    EXPECT_EQ(mine->getParameterIndex(L"Y"), 1);

    from.add(new Parameter(4, 0, 0, 1, L"z", Parameter::INPUT, nullptr));
    // The other collection now has three parameters and this one has two. Slot 2 has no
    // counterpart, so the index error is reported behind the prefix "Parameter mismatch: ".
    EXPECT_EQ(message([&] { mine->updateParameterInfo(from); }), "Parameter mismatch: Parameter index 2 out of range");
}

}  // namespace
}  // namespace pantu
