// Arbitrary bytes as an encoded list: building a VARNList over them, reading
// every element as every MetaType and through every ListReader getter,
// converting what comes out, editing the list, and both display texts. Bad
// input may fail with a CoreException; anything else (a crash, a sanitizer
// report, a leak, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "core/CoreOption.h"
#include "list/DBList.h"
#include "list/ListReader.h"
#include "list/VARNList.h"
#include "pantucore.h"

using namespace pantu;

namespace {

// The low three bits of the config byte index this table (config & 7 gives 0 to 7), so all eight
// character sets are reachable.
constexpr VARNLocale kLocales[] = {Unicode, Latin1, iso8859_7, CP1252, UTF_8, CP1251, LatinT, ASCII};

// Only CoreException is swallowed; any other exception leaves LLVMFuzzerTestOneInput and is
// reported as a finding.
template <typename Body>
void tolerate(Body&& body) {
    try {
        body();
    } catch (const CoreException&) {
        // bad input is allowed to fail, cleanly
    }
}

void convertEverything(const Variable* v) {
    if (v == nullptr) return;
    using Convert = Variable* (Variable::*)() const;
    const Convert conversions[] = {&Variable::convert_to_bool_variable,    &Variable::convert_to_integer_variable,
                                   &Variable::convert_to_double_variable,  &Variable::convert_to_decimal_variable,
                                   &Variable::convert_to_bytes_variable,   &Variable::convert_to_string_variable,
                                   &Variable::convert_to_wstring_variable, &Variable::convert_to_varnlist_variable};
    // Each conversion runs under its own tolerate, so one refusal does not skip the rest, and
    // every result is deleted at once.
    for (Convert c : conversions) tolerate([&] { delete (v->*c)(); });
    wchar_t small[4];
    wchar_t large[64];
    tolerate([&] { v->output_to_wstring(small, 4); });
    tolerate([&] { v->output_to_wstring(large, 64); });
    tolerate([&] { (void)v->toString(); });
}

void readEveryWay(VARNList& list) {
    // Elements are numbered from 1 to count() inclusive.
    for (size_t i = 1; i <= list.count(); ++i) {
        // Each element is requested as all 22 MetaType values, 0 through 21.
        for (int t = 0; t <= 21; ++t) {
            tolerate([&] {
                std::unique_ptr<Variable> v(list.get(static_cast<int>(i), static_cast<MetaType>(t)));
                convertEverything(v.get());
            });
        }
    }
}

void readWithReader(const uint8_t* data, size_t size, VARNLocale locale) {
    // The reader gets a writable private copy; at least one byte is allocated because size is zero
    // when the input was only the config byte.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size ? size : 1]);
    std::copy(data, data + size, copy.get());
    ListReader reader(copy.get(), size, locale);
    while (!reader.isEnd()) {
        const int at = reader.getOffset();
        // again rewinds to the element's start before each getter, so all ten getters read the
        // same element instead of walking forward.
        auto again = [&](auto&& read) {
            reader.getListItem()->setNextOffset(at);
            tolerate(read);
        };
        again([&] { (void)reader.getInt(); });
        again([&] { (void)reader.getDouble(); });
        again([&] { int e = 0; (void)reader.getDecimal(e); });
        again([&] { (void)reader.getAsciiString(); });
        again([&] { (void)reader.getWideString(); });
        again([&] { (void)reader.getUnicodeString(); });
        again([&] { WOREF w; delete reader.get(w); });
        again([&] { size_t n = 0; bool u = false; delete[] reader.getBytes(n, u); });
        again([&] { delete reader.getList(); });
        again([&] { delete reader.getInnerList(locale); });
        reader.getListItem()->setNextOffset(at);
        bool moved = false;
        tolerate([&] {
            reader.next();
            moved = true;
        });
        // If next() refused, the offset may not have moved, and looping would read the same
        // element forever.
        if (!moved) break;
    }
}

void edit(VARNList& list) {
    if (list.count() == 0) return;
    // Edits go to a copy made with the copy constructor, so the original list stays as it was
    // read.
    VARNList copy(list);
    std::unique_ptr<Variable> first;
    tolerate([&] { first.reset(copy.get(1, MetaType::VARIANT)); });
    // first is null when the read above failed, and set and add then receive a null pointer.
    tolerate([&] { copy.set(static_cast<int>(copy.count()), first.get()); });
    tolerate([&] { copy.add(first.get()); });
    copy.remove(1);
    (void)copy.toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // First byte: character set and options; the rest is the list.
    const uint8_t config = data[0];
    const VARNLocale locale = kLocales[config & 7];
    // Both options are set on every run, so a previous input's settings never carry over.
    CoreOption::set_CHAR16_OUT((config & 8) != 0);
    CoreOption::set_BORROW_BUFFER_ELEMENTS((config & 16) != 0);
    ++data;
    --size;

    (void)DBList::toString(data, size, locale);
    readWithReader(data, size, locale);
    std::unique_ptr<VARNList> list;
    // Bit 5 of the config byte is the constructor's last argument; a refused construction leaves
    // list empty and ends the run.
    tolerate([&] { list = std::make_unique<VARNList>(data, size, locale, (config & 32) != 0); });
    if (!list) return 0;
    (void)list->toString();
    readEveryWay(*list);
    edit(*list);
    return 0;
}
