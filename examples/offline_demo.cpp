// Uses the public header with no server: versions, Variables of every kind,
// options and the last error.
#include <clocale>
#include <cstdio>
#include <string>

#include "ValueText.h"
#include "pantucore.h"

using pantu::Variable;

// One line per Variable: how it was made, its kind, and the value as a user
// writes it.
static void show(const char* made, Variable* v) {
    // show takes ownership of v: the Variable is deleted right after its line is printed, so each
    // argument below must be a fresh Variable that is not used again.
    std::printf("  %-52s %-14s %ls\n", made, example::kindName(v->get_type()), example::written(v).c_str());
    delete v;
}

int main() {
    // Wide text is printed through the C library, which needs a UTF-8 locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    std::printf("libpantucore %d.%d.%d\n", pantucore_getMajorVersion(), pantucore_getMinorVersion(),
                pantucore_getPatchVersion());

    std::printf("Variables (made with, kind, value):\n");
    show("new_none()", Variable::new_none());
    show("new_bool(true)", Variable::new_bool(true));
    show("new_integer(5L)", Variable::new_integer(5L));
    // The decimal text is far beyond the 64-bit range (its largest value is about 9.2e18), so this
    // shows how a too-large integer is held and written.
    show("new_integer(\"123456789012345678901234567890\")", Variable::new_integer("123456789012345678901234567890"));
    show("new_decimal(15L, -1)", Variable::new_decimal(15L, -1));
    show("new_double(1.5)", Variable::new_double(1.5));
    show("new_string(\"abc\")", Variable::new_string("abc"));
    show("new_string(L\"wide \\u00e9\")", Variable::new_string(L"wide \u00e9"));
    show("new_string(u\"utf-16\")", Variable::new_string(u"utf-16"));
    show("new_string(true, \"12@Ledger.Account\", 17, COPY_DATA)", Variable::new_string(true, "12@Ledger.Account", 17, Variable::COPY_DATA));
    static const unsigned char bytes[] = {1, 2, 3};
    // sizeof on the three-element unsigned char array is 3, the byte count passed.
    show("new_bytes_COPY({1, 2, 3}, 3)", Variable::new_bytes_COPY(bytes, sizeof bytes));
    show("new_date_COPY(\"2026-12-12\")", Variable::new_date_COPY("2026-12-12"));
    show("new_time_COPY(\"16:00:00\")", Variable::new_time_COPY("16:00:00"));
    show("new_datetime_COPY(\"2026-12-12 16:00:00\")", Variable::new_datetime_COPY("2026-12-12 16:00:00"));
    show("new_array(2, new_integer(1), new_string(\"b\"))", Variable::new_array(2, Variable::new_integer(1), Variable::new_string("b")));
    show("new_metatype(MetaType::STRING)", Variable::new_metatype(pantu::MetaType::STRING));

    std::printf("Options:\n");
    // The demo keeps ownership of on and deletes it once the setter returns; the getter hands back
    // a separate Variable that is likewise deleted after printing.
    Variable* on = Variable::new_bool(true);
    pantucore_setCoreOption(pantu::CHAR16_OUT, on);
    delete on;
    Variable* option = pantucore_getCoreOption(pantu::CHAR16_OUT);
    std::printf("  CHAR16_OUT = %ls\n", option->toString().c_str());
    delete option;

    std::printf("Last error:\n");
    // The pointer is kept and read again after the refused call below, without calling
    // pantucore_getLastError a second time.
    const pantu::ErrorDescriptor* last = pantucore_getLastError();
    std::printf("  before any failure: %d \"%ls\"\n", static_cast<int>(last->errorCode), last->errorMessage.c_str());
    // 99 is cast to VARNListCode and sent with null arguments so that the call is refused; the
    // printout then shows whether a result came back and what the error says.
    Variable* result = pantucore_executeVARNList(static_cast<pantu::VARNListCode>(99), nullptr,
                                                 pantu::MetaType::NONE, nullptr, nullptr);
    std::printf("  list code 99: result %s, error %d \"%ls\"\n", result ? "set" : "null",
                static_cast<int>(last->errorCode), last->errorMessage.c_str());
    return 0;
}
