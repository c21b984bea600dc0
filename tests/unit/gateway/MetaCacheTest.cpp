// MetaCache: the CRC-32 keys and the find / insert slots.
#include <gtest/gtest.h>

#include <memory>

#include "gateway/MetaCache.h"

using pantu::MetaCache;
using pantu::MetaData;
using pantu::MetaType;
using pantu::Variable;

namespace {

// Builds the three-element array that the method and property lookups take as scope: the class
// name, an extension object made from nullptr, then the member name. The returned pointer owns the
// array, and callers pass in freshly made name Variables without freeing them on their own.
std::unique_ptr<Variable> scope(Variable* classname, Variable* member) {
    return std::unique_ptr<Variable>(Variable::new_array(3, classname, Variable::new_extension_object(nullptr), member));
}

// The second value is the standard CRC-32 check value for "123456789". A zero length hashes
// nothing and gives 0, even though the text pointer is valid.
TEST(MetaCache, Crc32OfKnownTexts) {
    EXPECT_EQ(MetaCache::crc32("abc", 3), 0x352441C2u);
    EXPECT_EQ(MetaCache::crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(MetaCache::crc32("abc", 0), 0u);
}

// Keys hash the bytes the Variable actually stores. Wide text is expected to hash like its
// four-byte units, low byte first, and UTF-16 text like its two-byte units. A non-text value,
// empty text and a null pointer all give 0.
TEST(MetaCache, KeysFollowTheStorageOfTheText) {
    std::unique_ptr<Variable> narrow(Variable::new_string("abc"));
    std::unique_ptr<Variable> wide(Variable::new_string(L"abc"));
    std::unique_ptr<Variable> utf16(Variable::new_string(u"abc"));
    std::unique_ptr<Variable> number(Variable::new_integer(42));
    std::unique_ptr<Variable> empty(Variable::new_string(""));
    const char wideBytes[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 'c', 0, 0, 0};
    const char utf16Bytes[] = {'a', 0, 'b', 0, 'c', 0};
    EXPECT_EQ(MetaCache::crc32(narrow.get()), 0x352441C2u);
    EXPECT_EQ(MetaCache::crc32(wide.get()), MetaCache::crc32(wideBytes, sizeof wideBytes));
    EXPECT_EQ(MetaCache::crc32(utf16.get()), MetaCache::crc32(utf16Bytes, sizeof utf16Bytes));
    EXPECT_NE(MetaCache::crc32(narrow.get()), MetaCache::crc32(wide.get()));
    EXPECT_EQ(MetaCache::crc32(number.get()), 0u);
    EXPECT_EQ(MetaCache::crc32(empty.get()), 0u);
    EXPECT_EQ(MetaCache::crc32(static_cast<const Variable*>(nullptr)), 0u);
}

TEST(MetaCache, MissLeavesAnEmptySlotUntilInsert) {
    MetaCache cache;
    std::unique_ptr<Variable> narrow(Variable::new_string("Demo.Sailor"));
    std::unique_ptr<Variable> wide(Variable::new_string(L"Demo.Sailor"));
    // Two misses in a row both return null, so a failed lookup leaves nothing that a later find
    // could mistake for an entry.
    EXPECT_EQ(cache.find_constructor_meta(narrow.get(), 2), nullptr);
    EXPECT_EQ(cache.find_constructor_meta(narrow.get(), 2), nullptr);
    // The raw pointer is kept only to compare identity after ownership moves into the cache.
    auto* meta = new MetaData(2);
    cache.insert_constructor_meta(narrow.get(), 2, std::unique_ptr<MetaData>(meta));
    EXPECT_EQ(cache.find_constructor_meta(narrow.get(), 2), meta);
    // The argument count is part of the key: the entry stored for 2 arguments is not found for 3.
    EXPECT_EQ(cache.find_constructor_meta(narrow.get(), 3), nullptr);
    // The same name in another width is another key.
    EXPECT_EQ(cache.find_constructor_meta(wide.get(), 2), nullptr);
    // A class name that is no text keys under 0, as the empty name does.
    std::unique_ptr<Variable> number(Variable::new_integer(7));
    std::unique_ptr<Variable> empty(Variable::new_string(""));
    // The integer class name hashes to 0, so this entry is reached through the empty string, which
    // also hashes to 0.
    cache.insert_constructor_meta(number.get(), 0, std::make_unique<MetaData>(0));
    EXPECT_NE(cache.find_constructor_meta(empty.get(), 0), nullptr);
}

TEST(MetaCache, MethodsByArityAndPropertiesByName) {
    MetaCache cache;
    auto add = scope(Variable::new_string("Demo.Sailor"), Variable::new_string("Add"));
    auto other = scope(Variable::new_string("Demo.Sailor"), Variable::new_string("Greet"));
    auto* two = new MetaData(2);
    cache.insert_method_meta(add.get(), 2, std::unique_ptr<MetaData>(two));
    EXPECT_EQ(cache.find_method_meta(add.get(), 2), two);
    EXPECT_EQ(cache.find_method_meta(add.get(), 3), nullptr);
    // Same class with another member name gives a different key, so this lookup misses even though
    // an entry exists for the class.
    EXPECT_EQ(cache.find_method_meta(other.get(), 2), nullptr);
    auto* replaced = new MetaData(2);
    cache.insert_method_meta(add.get(), 2, std::unique_ptr<MetaData>(replaced));  // the earlier entry is freed
    EXPECT_EQ(cache.find_method_meta(add.get(), 2), replaced);

    auto* property = new MetaData(0);
    property->e_primaryType = MetaType::STRING;
    std::unique_ptr<Variable> classname(Variable::new_string("Demo.Sailor"));
    property->setPrimaryClassname(classname.get());
    cache.insert_property_meta(other.get(), std::unique_ptr<MetaData>(property));
    MetaData* found = cache.find_property_meta(other.get());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->e_primaryType, MetaType::STRING);
    EXPECT_TRUE(found->v_primaryClassname->equals(classname.get()));
    // The stored class name equals the one passed in but is a different object, so the entry does
    // not depend on classname staying alive.
    EXPECT_NE(found->v_primaryClassname, classname.get());
    // A scope that is not an array keys both names under 0.
    std::unique_ptr<Variable> notArray(Variable::new_string("Demo.Sailor"));
    // The string scope gives 0 for both names, and no entry above was inserted under that pair.
    EXPECT_EQ(cache.find_property_meta(notArray.get()), nullptr);
    // A MetaData built with 0 still answers a query for index 5, and the answer is VARIANT.
    EXPECT_EQ(found->secondaryType(5), MetaType::VARIANT);
}

}  // namespace
