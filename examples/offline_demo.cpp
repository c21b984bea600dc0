// Uses the public header with no server: versions, Variables of every kind,
// options and the last error.
#include <clocale>
#include <cstdio>
#include <string>

#include "pantucore.h"

using pantu::Variable;

static void show(const char* label, Variable* v) {
    std::wstring text = v->toString();
    std::printf("  %-16s type %2d  %ls\n", label, static_cast<int>(v->get_type()), text.c_str());
    delete v;
}

int main() {
    // Wide text is printed through the C library, which needs a UTF-8 locale.
    std::setlocale(LC_ALL, "C.UTF-8");
    std::printf("libpantucore %d.%d.%d\n", pantucore_getMajorVersion(), pantucore_getMinorVersion(),
                pantucore_getPatchVersion());

    std::printf("Variables:\n");
    show("none", Variable::new_none());
    show("bool", Variable::new_bool(true));
    show("integer", Variable::new_integer(5L));
    show("big integer", Variable::new_integer("123456789012345678901234567890"));
    show("decimal", Variable::new_decimal(15L, -1));
    show("double", Variable::new_double(1.5));
    show("narrow text", Variable::new_string("abc"));
    show("wide text", Variable::new_string(L"wide \u00e9"));
    show("utf-16 text", Variable::new_string(u"utf-16"));
    show("oref", Variable::new_string(true, "12@Demo.Person", 14, Variable::COPY_DATA));
    static const unsigned char bytes[] = {1, 2, 3};
    show("bytes", Variable::new_bytes_COPY(bytes, sizeof bytes));
    show("date", Variable::new_date_COPY("2026-12-12"));
    show("time", Variable::new_time_COPY("16:00:00"));
    show("timestamp", Variable::new_datetime_COPY("2026-12-12 16:00:00"));
    show("array", Variable::new_array(2, Variable::new_integer(1), Variable::new_integer(2)));
    show("metatype", Variable::new_metatype(pantu::MetaType::STRING));

    std::printf("Options:\n");
    Variable* on = Variable::new_bool(true);
    pantucore_setCoreOption(pantu::CHAR16_OUT, on);
    delete on;
    Variable* option = pantucore_getCoreOption(pantu::CHAR16_OUT);
    std::printf("  CHAR16_OUT = %ls\n", option->toString().c_str());
    delete option;

    std::printf("Last error:\n");
    const pantu::ErrorDescriptor* last = pantucore_getLastError();
    std::printf("  before any failure: %d \"%ls\"\n", static_cast<int>(last->errorCode), last->errorMessage.c_str());
    Variable* result = pantucore_executeVARNList(static_cast<pantu::VARNListCode>(99), nullptr,
                                                 pantu::MetaType::NONE, nullptr, nullptr);
    std::printf("  list code 99: result %s, error %d \"%ls\"\n", result ? "set" : "null",
                static_cast<int>(last->errorCode), last->errorMessage.c_str());
    return 0;
}
