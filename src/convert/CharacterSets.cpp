/*
 * Holds three fixed lookup tables as function-local constant maps, plus three lookups over them.
 * Each accessor builds its map on its first call and returns a reference to it. The
 * namespace-scope flag below calls all three during static initialisation, so every map exists
 * before any lookup runs. localeOfServerName goes from a server's character-set name to a
 * VARNLocale. unixLocaleName and iconvName go from that VARNLocale to a system locale name or an
 * iconv name, returning a pointer into the map.
 */
#include "convert/CharacterSets.h"

namespace pantu {

const std::map<std::string, VARNLocale>& CharacterSets::toVARNLocale() {
    // Keys match exactly, so "Latin1" is found while "LATIN1" and "latin1" are not. VARNLocale
    // values with no key here, such as the iso8859_ ones, are never returned by
    // localeOfServerName.
    static const std::map<std::string, VARNLocale> table = {
        {"UNICODE", Unicode}, {"ASCII", ASCII},   {"LatinA", LatinA}, {"LatinC", LatinC}, {"LatinG", LatinG},
        {"LatinH", LatinH},   {"LatinT", LatinT}, {"Latin1", Latin1}, {"Latin2", Latin2}, {"Latin3", Latin3},
        {"Latin7", Latin7},   {"Latin9", Latin9}, {"CP866", CP866},   {"CP874", CP874},   {"CP1250", CP1250},
        {"CP1251", CP1251},   {"CP1252", CP1252}, {"CP1253", CP1253}, {"CP1255", CP1255}, {"CP1256", CP1256},
        {"CP1257", CP1257},
    };
    return table;
}

const std::map<VARNLocale, std::string>& CharacterSets::toUnixLocale() {
    // Several keys share one locale name: LatinA and iso8859_6 both give "ar_SA.ISO8859-6".
    // Entries valued "unknown" are real entries, so unixLocaleName returns a non-null pointer to
    // the text "unknown" for them, and a null test alone does not catch them.
    static const std::map<VARNLocale, std::string> table = {
        {Unicode, "UNICODE"},
        {ASCII, "en_US"},
        {iso8859_1, "en_US.ISO8859-1"},
        {iso8859_2, "pl_PL.ISO8859-2"},
        {iso8859_3, "unknown"},
        {iso8859_4, "unknown"},
        {iso8859_5, "ru_RU.ISO8859-5"},
        {iso8859_6, "ar_SA.ISO8859-6"},
        {iso8859_7, "el_GR.ISO8859-7"},
        {iso8859_8, "he_IL.ISO8859-8"},
        {iso8859_9, "tr_TR.ISO8859-9"},
        {iso8859_10, "unknown"},
        {iso8859_11, "unknown"},
        {iso8859_12, "unknown"},
        {iso8859_13, "lt_LT.ISO8859-13"},
        {iso8859_14, "cy_GB.ISO8859-14"},
        {iso8859_15, "gd_GB.ISO8859-15"},
        {iso8859_16, "unknown"},
        {LatinA, "ar_SA.ISO8859-6"},
        {LatinC, "ru_RU.ISO8859-5"},
        {LatinG, "el_GR.ISO8859-7"},
        {LatinH, "he_IL.ISO8859-8"},
        {LatinT, "th_TH"},
        {Latin1, "en_US.ISO8859-1"},
        {Latin2, "pl_PL.ISO8859-2"},
        {Latin3, "unknown"},
        {Latin4, "unknown"},
        {Latin5, "tr_TR.ISO8859-9"},
        {Latin6, "unknown"},
        {Latin7, "lt_LT.ISO8859-13"},
        {Latin8, "cy_GB.ISO8859-14"},
        {Latin9, "gd_GB.ISO8859-15"},
        {Latin10, "unknown"},
        {CP866, "unknown"},
        {CP874, "th_TH"},
        {CP1250, "unknown"},
        {CP1251, "bg_BG"},
        {CP1252, "unknown"},
        {CP1253, "unknown"},
        {CP1254, "unknown"},
        {CP1255, "yi_US"},
        {CP1256, "unknown"},
        {CP1257, "unknown"},
        {CP1258, "unknown"},
    };
    return table;
}

const std::map<VARNLocale, std::string>& CharacterSets::toICONVLocale() {
    // LatinT is the one entry here valued "unknown", so iconvName returns that text for it rather
    // than null.
    static const std::map<VARNLocale, std::string> table = {
        {Unicode, "UNICODE"},       {ASCII, "ASCII"},           {iso8859_1, "ISO8859-1"},
        {iso8859_2, "ISO8859-2"},   {iso8859_3, "ISO8859-3"},   {iso8859_4, "ISO8859-4"},
        {iso8859_5, "ISO8859-5"},   {iso8859_6, "ISO8859-6"},   {iso8859_7, "ISO8859-7"},
        {iso8859_8, "ISO8859-8"},   {iso8859_9, "ISO8859-9"},   {iso8859_10, "ISO8859-10"},
        {iso8859_11, "ISO8859-11"}, {iso8859_12, "ISO8859-12"}, {iso8859_13, "ISO8859-13"},
        {iso8859_14, "ISO8859-14"}, {iso8859_15, "ISO8859-15"}, {iso8859_16, "ISO8859-16"},
        {LatinA, "ARABIC"},         {LatinC, "CYRILLIC"},       {LatinG, "GREEK"},
        {LatinH, "HEBREW"},         {LatinT, "unknown"},        {Latin1, "LATIN-1"},
        {Latin2, "LATIN-2"},        {Latin3, "LATIN-3"},        {Latin4, "LATIN-4"},
        {Latin5, "LATIN-5"},        {Latin6, "LATIN-6"},        {Latin7, "LATIN-7"},
        {Latin8, "LATIN-8"},        {Latin9, "LATIN-9"},        {Latin10, "LATIN-10"},
        {CP866, "CP866"},           {CP874, "CP874"},           {CP1250, "CP1250"},
        {CP1251, "CP1251"},         {CP1252, "CP1252"},         {CP1253, "CP1253"},
        {CP1254, "CP1254"},         {CP1255, "CP1255"},         {CP1256, "CP1256"},
        {CP1257, "CP1257"},         {CP1258, "CP1258"},
    };
    return table;
}

namespace {

// Built while the library loads, before any exported function can run, so
// that no two threads ever race to build a table.
const bool s_tablesBuilt = !CharacterSets::toVARNLocale().empty() && !CharacterSets::toUnixLocale().empty() &&
                           !CharacterSets::toICONVLocale().empty();

const std::string* find(const std::map<VARNLocale, std::string>& table, VARNLocale locale) {
    auto it = table.find(locale);
    // The pointer refers into a static map that is never modified, so it stays valid for the rest
    // of the program. It is null only when the locale has no key.
    return it == table.end() ? nullptr : &it->second;
}

}  // namespace

VARNLocale CharacterSets::localeOfServerName(const std::string& serverName) {
    (void)s_tablesBuilt;
    const auto& table = toVARNLocale();
    auto it = table.find(serverName);
    // Example: "CP1251" gives CP1251, while "cp1251" or an empty name gives Unicode.
    return it == table.end() ? Unicode : it->second;
}

const std::string* CharacterSets::unixLocaleName(VARNLocale locale) { return find(toUnixLocale(), locale); }

const std::string* CharacterSets::iconvName(VARNLocale locale) { return find(toICONVLocale(), locale); }

}  // namespace pantu
