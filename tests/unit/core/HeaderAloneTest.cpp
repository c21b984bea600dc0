// The public header must compile on its own in a C++ translation unit.
#include "pantucore.h"
#include "pantucore.h"  // and twice

#include <gtest/gtest.h>

TEST(PublicHeader, CompilesAloneAndKeepsItsValues) {
    static_assert(static_cast<int>(pantu::MetaType::VARIANT) == 8);
    static_assert(static_cast<int>(pantu::MetaType::TIME) == 20);
    static_assert(pantu::Variable::METATYPE == 23);
    static_assert(pantu::ERROR_MEMORY_NREALLOC == 1038);
    static_assert(pantu::CP1258 == 44);
    static_assert(pantu::SET_PROPERTY == 30);
    static_assert(pantu::CLEAR_LAST_ERROR == 28);
    static_assert(static_cast<int>(pantu::VARNConnectionCode::GET_AUTO_COMMIT) == 22);
    static_assert(static_cast<int>(pantu::DBAPICode::SET_NAMED_PARAMSTYLE) == 14);
    static_assert(static_cast<int>(pantu::DBAPICode::FETCH_INTO) == 15);
    SUCCEED();
}
