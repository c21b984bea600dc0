// A fetched row made in one block: what the host does with a row (read it,
// take values out of it, store its own, clone it, delete it) works as with
// any ARRAY, and every value it takes out stays valid after the row is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/RowBlock.h"
#include "pantucore.h"

using namespace pantu;

namespace {

using Owned = std::unique_ptr<Variable>;

// A row of (42, "Ledger", 1.5E-1) with the text in the block's text area.
Variable* sampleRow() {
    RowBlock row(3, 6);
    row.value(0).m_iType = Variable::INT64;
    row.value(0).m_iData = 42;
    char* text = row.takeText(6);
    std::memcpy(text, "Ledger", 6);
    row.value(1).m_iType = Variable::CCHARS;
    row.value(1).m_cData = text;
    row.value(1).m_iLength = 6;
    row.adopt(2, Variable::new_decimal(15LL, -1));
    return row.release();
}

}  // namespace

TEST(RowBlock, ReadsClonesAndComparesAsAnArray) {
    Owned row(sampleRow());
    ASSERT_EQ(row->get_type(), Variable::ARRAY);
    ASSERT_EQ(row->get_length(), 3u);
    EXPECT_EQ(row->get_array_item(0)->get_int64(), 42);
    EXPECT_EQ(row->get_array_item(1)->get_string(), "Ledger");
    EXPECT_FALSE(row->get_array_item(1)->owns_buffer());
    EXPECT_EQ(row->get_array_item(2)->get_scale(), -1);
    EXPECT_EQ(row->get_array_item(3), nullptr);
    EXPECT_EQ(row->toString(), L"42,Ledger,decimal(15E-1)");

    Owned plain(Variable::new_array(3, Variable::new_integer(42), Variable::new_string("Ledger"),
                                    Variable::new_decimal(15LL, -1)));
    EXPECT_TRUE(row->equals(plain.get()));
    Owned copy(row->make_clone_COPY());
    Owned borrowed(row->make_clone_BORROW());
    row.reset();
    // The deep copy is an ordinary array of its own.
    EXPECT_TRUE(copy->equals(plain.get()));
    EXPECT_EQ(copy->get_scale(), 0);
}

TEST(RowBlock, ValuesTakenOutOutliveTheRow) {
    Owned row(sampleRow());
    Owned text(row->set_array_item(1, Variable::new_string("VAULT")));
    Owned number(row->set_array_item(0, nullptr));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->owns_buffer());
    EXPECT_EQ(row->get_array_item(1)->get_string(), "VAULT");
    EXPECT_EQ(row->get_array_item(0), nullptr);
    // A value stored from outside is handed back as it is, and one left in
    // the row is deleted with it.
    Owned stored(row->set_array_item(1, Variable::new_string("PANTU")));
    EXPECT_EQ(stored->get_string(), "VAULT");
    row.reset();
    EXPECT_EQ(text->get_string(), "Ledger");
    EXPECT_EQ(number->get_int64(), 42);
}

TEST(RowBlock, TextAreaHandsOutOnlyWhatItHas) {
    RowBlock row(1, 4);
    EXPECT_NE(row.takeText(3), nullptr);
    EXPECT_EQ(row.takeText(2), nullptr);
    EXPECT_NE(row.takeText(1), nullptr);
    EXPECT_NE(row.takeText(0), nullptr);
    // Not released: the block goes with the builder.
}

TEST(RowBlock, EmptyRow) {
    Owned row(RowBlock(0, 0).release());
    EXPECT_EQ(row->get_type(), Variable::ARRAY);
    EXPECT_EQ(row->get_length(), 0u);
    EXPECT_EQ(row->set_array_item(0, nullptr), nullptr);
}
