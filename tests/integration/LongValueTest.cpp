// Long column values (BLOB, CLOB) against the reference server, through the
// public header only: the row carries a stream identifier and reading the
// value fetches the stream's content ("SS" for its size, "JS" for the
// bytes), and the length checks on what arrives.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "TestCalls.h"
#include "TestCursor.h"
#include "pantucore.h"

using namespace pantu;
using namespace pantu_test;

namespace {

// One connection and one cursor on it.
class Session {
public:
    explicit Session(int port) : connection(pantu_test::connectTo(port)) {
        EXPECT_NE(connection, nullptr) << lastShown();
        if (connection) m_cursor = std::make_unique<pantu_test::TestCursor>(connection);
    }
    ~Session() {
        m_cursor.reset();  // the cursor goes before its connection
        if (connection) pantucore_decrementReferenceCount(connection);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Null when there is no cursor (the constructor has already failed the test).
    Owned call(DBAPICode code, Variable* argument = nullptr) {
        return m_cursor ? m_cursor->call(code, argument) : nullptr;
    }
    bool ok(const std::wstring& statement, Variable* parameters = nullptr) {
        Owned r = m_cursor ? m_cursor->run(statement, parameters) : nullptr;
        EXPECT_NE(r, nullptr) << shown(statement) << ": " << lastShown();
        return r != nullptr;
    }
    // Column `column` of the next row, read through the row handle.
    Owned nextValue(long long column) {
        Owned row = call(DBAPICode::FETCHONE);
        if (!row || row->get_core_object() == nullptr) return nullptr;
        Owned key(list({integer(column)}));
        return Owned(pantucore_executeDBAPI_fetchvalue(row->get_core_object(), key.get()));
    }
    CoreObject* connection = nullptr;

private:
    std::unique_ptr<pantu_test::TestCursor> m_cursor;
};

class LongValues : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new ServerProcess({"-v"}); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    static std::wstring table(const std::wstring& stem) { return stem + std::to_wstring(++s_tables); }
    static ServerProcess* s_server;
    static int s_tables;
};
ServerProcess* LongValues::s_server = nullptr;
int LongValues::s_tables = 0;

}  // namespace

TEST_F(LongValues, CharacterStreamOfMultiByteUtf8AndNullsWithoutRequests) {
    Session s(s_server->port());
    const std::wstring t = table(L"letters");
    s.ok(L"CREATE TABLE " + t + L" (id INTEGER, body CLOB, scan BLOB)");
    // Two-, three- and four-byte UTF-8 (the last, U+1D11E, a surrogate pair
    // in the library's wide text).
    const std::wstring letter = L"Gr\u00fc\u00dfe aus \u6771\u4eac \xD834\xDD1E";
    s.ok(L"INSERT INTO " + t + L" VALUES (?, ?, ?)", list({integer(1), text(letter), Variable::new_none()}));
    s.ok(L"SELECT body, scan FROM " + t);
    const int sizesBefore = received(*s_server, "SS");
    Owned rows = s.call(DBAPICode::FETCHALL);
    ASSERT_NE(rows, nullptr) << shown(lastMessage());
    ASSERT_EQ(rows->get_length(), 1u);
    const Variable* body = rows->get_array_item(0)->get_array_item(0);
    ASSERT_EQ(body->get_type(), Variable::WCHARS) << shown(body->toString());
    EXPECT_EQ(body->get_wstring(), letter);
    // The NULL long value is NONE, read without asking the server.
    EXPECT_TRUE(rows->get_array_item(0)->get_array_item(1)->is_none());
    EXPECT_EQ(received(*s_server, "SS") - sizesBefore, 1);

    // Read through a row handle as well.
    s.ok(L"SELECT body FROM " + t);
    Owned again = s.nextValue(0);
    ASSERT_NE(again, nullptr) << shown(lastMessage());
    EXPECT_EQ(again->get_wstring(), letter);
}

TEST_F(LongValues, FiftyMegabyteBinaryStream) {
    Session s(s_server->port());
    const std::wstring t = table(L"scans");
    s.ok(L"CREATE TABLE " + t + L" (id INTEGER, scan BLOB)");
    const size_t size = size_t(50) << 20;
    std::vector<unsigned char> pattern(size);
    for (size_t i = 0; i < size; ++i) pattern[i] = static_cast<unsigned char>((i * 131 + (i >> 16)) & 0xFF);
    s.ok(L"INSERT INTO " + t + L" VALUES (?, ?)",
         list({integer(1), Variable::new_bytes_COPY(pattern.data(), pattern.size())}));
    s.ok(L"SELECT scan, id FROM " + t);
    Owned scan = s.nextValue(0);
    ASSERT_NE(scan, nullptr) << shown(lastMessage());
    ASSERT_EQ(scan->get_type(), Variable::BYTES);
    ASSERT_EQ(scan->get_length(), size);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), scan->get_bytes()));
}

TEST_F(LongValues, ContentOfTheWrongLengthIsRefusedAndTheCursorGoesOn) {
    const struct {
        const char* fault;
        const char* column;
        std::wstring message;
    } cases[] = {
        {"stream-skew:1@JS", "scan", L"Binary stream length mismatch: Expected 10, received 11"},
        {"stream-skew:-1@JS", "scan", L"Binary stream length mismatch: Expected 10, received 9"},
        // Three characters announced: five bytes are fine, and so are three
        // (the check counts bytes against characters); two are refused.
        {"stream-skew:-3@JS", "body", L"Character stream length mismatch: Expected 3UTF-8 characters, received 2 bytes"},
        {"stream-skew:-2@JS", "body", L""},
    };
    for (const auto& c : cases) {
        ServerProcess server({"--fault", c.fault});
        Session s(server.port());
        s.ok(L"CREATE TABLE skewed (scan BLOB, body CLOB)");
        Owned bytes(Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("0123456789"), 10));
        s.ok(L"INSERT INTO skewed VALUES (?, ?)", list({bytes->make_clone_COPY(), text(L"\u00e9t\u00e9")}));
        const std::string column = c.column;
        s.ok(L"SELECT " + std::wstring(column.begin(), column.end()) + L" FROM skewed");
        Owned value = s.nextValue(0);
        if (c.message.empty()) {
            ASSERT_NE(value, nullptr) << c.fault << ": " << shown(lastMessage());
            EXPECT_EQ(value->get_wstring(), L"\u00e9t") << c.fault;
        } else {
            EXPECT_EQ(value, nullptr) << c.fault;
            EXPECT_EQ(lastMessage(), c.message) << c.fault;
        }
        EXPECT_TRUE(s.ok(L"SELECT 1")) << c.fault;
    }
}
