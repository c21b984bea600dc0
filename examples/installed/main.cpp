// Built outside the tree against an installed libpantucore, with nothing but
// `pkg-config --cflags --libs pantucore`: the shortest program a binding
// author writes first. It prints the library's version and makes, converts
// and destroys a Variable, then reads the last error of a failed call.
#include <pantucore.h>

#include <cstdio>
#include <memory>

int main() {
    std::printf("libpantucore %d.%d.%d\n", pantucore_getMajorVersion(), pantucore_getMinorVersion(),
                pantucore_getPatchVersion());

    std::unique_ptr<pantu::Variable> number(pantu::Variable::new_integer(42L));
    std::unique_ptr<pantu::Variable> text(number->convert_to_wstring_variable());
    if (!text || text->get_wstring() != L"42") return 1;

    // A refused call returns null; the thread's last error says why.
    pantu::Variable* none = pantucore_executeVARNList(static_cast<pantu::VARNListCode>(99), nullptr,
                                                      pantu::MetaType::NONE, nullptr, nullptr);
    const pantu::ErrorDescriptor* e = pantucore_getLastError();
    if (none != nullptr || e->errorCode == pantu::ERROR_NO_ERROR) return 1;
    std::printf("last error %d: %ls\n", static_cast<int>(e->errorCode), e->errorMessage.c_str());
    return 0;
}
