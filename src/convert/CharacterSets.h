// CharacterSets — the fixed tables that tie each server character set
// (VARNLocale) to the name the server reports, to a system locale whose
// ctype<wchar_t> facet converts it to wide characters, and to an iconv name
// used for UTF-16.
//
// The maps are built while the library loads and never change afterwards, so
// any thread may read them. DBList::toUnixLocale, DBList::toICONVLocale and
// ConnectionInformation::toVARNLocale refer to them:
//     const std::map<VARNLocale, std::string>& DBList::toUnixLocale = CharacterSets::toUnixLocale();
// (the accessors return function-local statics, so this is safe during
// static initialisation of any translation unit).
#ifndef PANTU_CONVERT_CHARACTERSETS_H
#define PANTU_CONVERT_CHARACTERSETS_H

#include <map>
#include <string>

#include "pantucore.h"

namespace pantu {

class CharacterSets {
public:
    // Server character-set name (case-sensitive) to VARNLocale; 21 entries.
    static const std::map<std::string, VARNLocale>& toVARNLocale();
    // VARNLocale to system locale name; 44 entries (none for UTF_8).
    static const std::map<VARNLocale, std::string>& toUnixLocale();
    // VARNLocale to iconv character-set name; 44 entries (none for UTF_8).
    static const std::map<VARNLocale, std::string>& toICONVLocale();

    // Find-or-Unicode: an unknown server name selects Unicode, never an error.
    static VARNLocale localeOfServerName(const std::string& serverName);
    // The table's names, or null when the table has no entry.
    static const std::string* unixLocaleName(VARNLocale locale);
    static const std::string* iconvName(VARNLocale locale);
};

}  // namespace pantu

#endif
