// How the reply tests show a value they got: the text of a value as the
// test tables write it, arrays in brackets.
#pragma once

#include <string>

#include "pantucore.h"

namespace pantu_test {

inline std::string shown(const pantu::Variable* v) {
    if (v == nullptr) return "null";
    switch (v->get_type()) {
        case pantu::Variable::ARRAY: {
            std::string s = "[";
            for (size_t i = 0; i < v->get_length(); ++i) s += (i ? ", " : "") + shown(v->get_array_item(i));
            return s + "]";
        }
        case pantu::Variable::WCHARS: {
            std::string s;
            for (wchar_t c : v->get_wstring()) s.push_back(static_cast<char>(c));
            return s;
        }
        case pantu::Variable::CCHARS:
            return v->get_string();
        case pantu::Variable::UCHARS: {
            std::string s;
            for (char16_t c : v->get_u16string()) s.push_back(static_cast<char>(c));
            return s;
        }
        case pantu::Variable::DATE:
        case pantu::Variable::TIME:
        case pantu::Variable::DATETIME: {
            std::string s;
            for (wchar_t c : v->toString()) s.push_back(static_cast<char>(c));
            return s;
        }
        case pantu::Variable::NONE:
            return "None";
        default:
            return std::to_string(v->get_int64());
    }
}

}  // namespace pantu_test
