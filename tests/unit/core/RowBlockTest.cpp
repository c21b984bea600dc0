// A fetched row made in place on a shared page: what the host does with a row
// (read it, take values out of it, store its own, clone it, delete it) works
// as with any ARRAY, and every value or row it takes out stays valid after
// the row or the list is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/RowArena.h"
#include "core/RowBlock.h"
#include "pantucore.h"

using namespace pantu;

namespace {

using Owned = std::unique_ptr<Variable>;

// A row list holding one row (42, "Ledger", 1.5E-1), its text in the row's
// text area: rows reach the host only inside such a list.
Variable* sampleRows() {
    RowBlock row(3, 6);
    row.value(0).m_iType = Variable::INT64;
    row.value(0).m_iData = 42;
    char* text = row.takeText(6);
    std::memcpy(text, "Ledger", 6);
    row.value(1).m_iType = Variable::CCHARS;
    row.value(1).m_cData = text;
    row.value(1).m_iLength = 6;
    row.adopt(2, Variable::new_decimal(15LL, -1));
    Variable* rows = RowBlock::newRowList(1);
    EXPECT_EQ(rows->set_array_item(0, row.release()), nullptr);
    return rows;
}

}  // namespace

TEST(RowBlock, ReadsClonesAndComparesAsAnArray) {
    Owned rows(sampleRows());
    const Variable* row = rows->get_array_item(0);
    ASSERT_EQ(row->get_type(), Variable::ARRAY);
    ASSERT_EQ(row->get_length(), 3u);
    EXPECT_EQ(row->get_array_item(0)->get_int64(), 42);
    EXPECT_EQ(row->get_array_item(1)->get_string(), "Ledger");
    EXPECT_FALSE(row->get_array_item(1)->owns_buffer());
    EXPECT_EQ(row->get_array_item(2)->get_scale(), -1);
    EXPECT_EQ(row->get_array_item(3), nullptr);
    EXPECT_EQ(rows->toString(), L"42,Ledger,decimal(15E-1)");

    Owned plain(Variable::new_array(3, Variable::new_integer(42), Variable::new_string("Ledger"),
                                    Variable::new_decimal(15LL, -1)));
    EXPECT_TRUE(row->equals(plain.get()));
    Owned copy(rows->make_clone_COPY());
    Owned borrowedRows(rows->make_clone_BORROW());
    Owned borrowedRow(row->make_clone_BORROW());
    borrowedRow.reset();
    rows.reset();
    // The deep copy is an ordinary list of ordinary rows.
    EXPECT_EQ(copy->get_scale(), 0);
    EXPECT_EQ(copy->get_array_item(0)->get_scale(), 0);
    EXPECT_TRUE(copy->get_array_item(0)->equals(plain.get()));
}

TEST(RowBlock, ValuesTakenOutOutliveTheRow) {
    Owned rows(sampleRows());
    Variable* row = rows->get_array_item(0);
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
    rows.reset();
    EXPECT_EQ(text->get_string(), "Ledger");
    EXPECT_EQ(number->get_int64(), 42);
}

TEST(RowBlock, RowsTakenOutOfTheListOutliveIt) {
    Owned rows(sampleRows());
    Owned row(rows->set_array_item(0, Variable::new_string("EXAMPLES")));
    Owned kept(rows->set_array_item(0, nullptr));
    EXPECT_EQ(kept->get_string(), "EXAMPLES");
    rows.reset();
    ASSERT_EQ(row->get_length(), 3u);
    EXPECT_EQ(row->get_array_item(1)->get_string(), "Ledger");
    Owned value(row->set_array_item(2, nullptr));
    EXPECT_EQ(value->get_int64(), 15);
    // Rows never stored in a list are freed by their builder or by discard().
    RowBlock unreleased(2, 8);
    RowBlock released(1, 0);
    RowBlock::discard(released.release());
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
    Owned rows(RowBlock::newRowList(1));
    rows->set_array_item(0, RowBlock(0, 0).release());
    const Variable* row = rows->get_array_item(0);
    EXPECT_EQ(row->get_type(), Variable::ARRAY);
    EXPECT_EQ(row->get_length(), 0u);
    EXPECT_EQ(rows->get_array_item(0)->get_array_item(0), nullptr);
}

namespace {

// `count` rows (first + i, "row-<first + i>") made on one arena and gathered
// in a row list, as a fetch makes them: they share the arena's pages.
Variable* arenaRows(size_t count, size_t first = 0) {
    RowArena arena;
    Variable* rows = RowBlock::newRowList(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string text = "row-" + std::to_string(first + i);
        RowBlock row(arena, 2, text.size() + 8);  // more room than used: the rest goes back
        row.value(0).m_iType = Variable::INT64;
        row.value(0).m_iData = static_cast<int64_t>(first + i);
        char* area = row.takeText(text.size());
        std::memcpy(area, text.data(), text.size());
        row.value(1).m_iType = Variable::CCHARS;
        row.value(1).m_cData = area;
        row.value(1).m_iLength = text.size();
        rows->set_array_item(i, row.release());
    }
    return rows;
}

void expectRow(const Variable* row, size_t i) {
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->get_length(), 2u);
    EXPECT_EQ(row->get_array_item(0)->get_int64(), static_cast<int64_t>(i));
    EXPECT_EQ(row->get_array_item(1)->get_string(), "row-" + std::to_string(i));
}

}  // namespace

// Enough rows to fill several pages, the first of them small: rows taken out
// keep their page alive after the list is gone, in whatever order they go.
TEST(RowBlock, RowsSharingPagesOutliveTheListAndEachOther) {
    const size_t count = 20000;
    Owned rows(arenaRows(count));
    for (size_t i = 0; i < count; i += 997) expectRow(rows->get_array_item(i), i);
    const size_t keptAt[] = {0, 1, 150, count / 2, count - 1};
    std::vector<Owned> kept;
    for (size_t at : keptAt) kept.emplace_back(rows->set_array_item(at, nullptr));
    // A value taken out of a kept row owns its text.
    Owned value(kept[2]->set_array_item(1, nullptr));
    rows.reset();
    for (size_t k = 0; k < kept.size(); ++k)
        if (k != 2) expectRow(kept[k].get(), keptAt[k]);
    EXPECT_EQ(kept[2]->get_array_item(0)->get_int64(), 150);
    kept[3].reset();
    kept[0].reset();
    EXPECT_EQ(value->get_string(), "row-150");
    EXPECT_TRUE(value->owns_buffer());
    expectRow(kept[4].get(), count - 1);
}

// The host may hand rows of one page to other threads and delete them there:
// the page goes once, after the last of them (TSan watches the counts).
TEST(RowBlock, RowsOfOnePageDeletedInSeveralThreads) {
    const size_t count = 4000;
    Owned rows(arenaRows(count));
    std::vector<Variable*> taken;
    for (size_t i = 0; i < count; ++i) taken.push_back(rows->set_array_item(i, nullptr));
    rows.reset();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&taken, t] {
            for (size_t i = t; i < taken.size(); i += 4) {
                expectRow(taken[i], i);
                delete taken[i];
            }
        });
    for (std::thread& t : threads) t.join();
}

// The large pages one fetch frees serve the next fetches (a loop of
// fetchmany calls), also while the rows of the first are deleted in another
// thread: every row reads what was made in it, never what a page held before.
TEST(RowBlock, PagesFreedByOneFetchServeTheNext) {
    const size_t count = 20000;  // some megabytes: mapped pages
    Owned first(arenaRows(count));
    std::thread dropping([&first] { first.reset(); });
    for (size_t round = 1; round <= 3; ++round) {
        Owned rows(arenaRows(count, round * count));
        for (size_t i = 0; i < count; i += 211) expectRow(rows->get_array_item(i), round * count + i);
        expectRow(rows->get_array_item(count - 1), round * count + count - 1);
    }
    dropping.join();
}

// A row that outgrows a page gets a page of its own; nothing is lost around it.
TEST(RowBlock, RowLargerThanAPage) {
    RowArena arena;
    Owned rows(RowBlock::newRowList(3));
    const std::string big(RowArena::s_LARGEST_PAGE + 100, 'x');
    for (size_t i = 0; i < 3; ++i) {
        const size_t room = i == 1 ? big.size() : 4;
        RowBlock row(arena, 1, room);
        char* area = row.takeText(room);
        ASSERT_NE(area, nullptr);
        std::memset(area, 'a' + static_cast<int>(i), room);
        row.value(0).m_iType = Variable::CCHARS;
        row.value(0).m_cData = area;
        row.value(0).m_iLength = room;
        rows->set_array_item(i, row.release());
    }
    EXPECT_EQ(rows->get_array_item(0)->get_array_item(0)->get_string(), "aaaa");
    EXPECT_EQ(rows->get_array_item(1)->get_array_item(0)->get_length(), big.size());
    EXPECT_EQ(rows->get_array_item(1)->get_array_item(0)->get_char_buffer()[big.size() - 1], 'b');
    EXPECT_EQ(rows->get_array_item(2)->get_array_item(0)->get_string(), "cccc");
}
