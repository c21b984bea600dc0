// The cursor's argument checks and statement state, on a connection that is
// not open: everything here is settled before a message would be sent.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/CoreException.h"
#include "dbapi/Cursor.h"
#include "protocol/Connection.h"
#include "sql/Parameter.h"
#include "sql/ParameterCollection.h"

using namespace pantu;

namespace {

using Owned = std::unique_ptr<Variable>;

// Builds an array holding the given values in order; the array takes ownership of each one, so
// deleting it frees them all.
Variable* list(std::initializer_list<Variable*> values) {
    Variable* array = Variable::new_array(values.size());
    size_t i = 0;
    for (Variable* v : values) array->set_array_item(i++, v);
    return array;
}

// The fixture puts a cursor on a connection that is never opened, so each call stops at the first
// check that fails and sends no message.
class CursorArguments : public ::testing::Test {
protected:
    void SetUp() override {
        connection = Connection::createConnection();
        cursor = new Cursor(connection);
    }
    // The cursor is released before the connection it holds.
    void TearDown() override {
        cursor->decrement_reference_count();
        connection->decrement_reference_count();
    }
    // The message `run` fails with ("(no failure)" when it does not).
    std::wstring failure(Variable* arguments, bool direct = true) {
        // The arguments are adopted here, so they are freed whether the call throws or returns; a
        // null pointer is passed through as it is.
        Owned owned(arguments);
        try {
            // direct chooses between directExecute and execute; any value returned is discarded at
            // once.
            Owned r(direct ? cursor->directExecute(owned.get()) : cursor->execute(owned.get()));
        } catch (const CoreException& e) {
            return e.wwhat();
        }
        return L"(no failure)";
    }
    Connection* connection = nullptr;
    Cursor* cursor = nullptr;
};

}  // namespace

// The maps live on the stack and are passed as extension objects; their keys and values are owned
// by the Owned variables here and outlive every case.
TEST_F(CursorArguments, EveryArgumentCheckHasItsText) {
    NamedParameterMap empty;
    Owned key(Variable::new_integer(1L)), value(Variable::new_integer(2L));
    NamedParameterMap numericKey{{key.get(), value.get()}};
    Owned kName(Variable::new_string("id")), handle(Variable::new_core_object(nullptr));
    NamedParameterMap objectValue{{kName.get(), handle.get()}};
    struct Case {
        Variable* arguments;
        bool named;
        const wchar_t* message;
    };
    // The cases follow the order of the checks: a missing or empty argument list, the type of the
    // SQL (only wide text passes), the shape of the parameters, their count against the markers,
    // then the named style. Only a well-formed call gets as far as the closed connection.
    const Case cases[] = {
        {nullptr, false, L"null pointer exception"},
        {Variable::new_array(0), false, L"null pointer exception"},
        {list({Variable::new_integer(1L)}), false, L"Invalid SQL string type"},
        {list({Variable::new_string("SELECT 1")}), false, L"Invalid SQL string type"},  // narrow text
        {list({Variable::new_string(L"SELECT ?"), Variable::new_integer(1L)}), false,
         L"Provide parameters in a list format"},
        {list({Variable::new_string(L"SELECT ?"), Variable::new_extension_object(&empty)}), false,
         L"Incorrect syntax/unsupported type with batched updates"},
        {list({Variable::new_string(L"SELECT ?"), list({Variable::new_core_object(nullptr)})}), false,
         L"Unsupported argument type"},
        {list({Variable::new_string(L"SELECT ?"), list({list({Variable::new_integer(1L), Variable::new_integer(2L)})})}),
         false, L"Unsupported argument type"},
        {list({Variable::new_string(L"SELECT ?, ?"), list({Variable::new_integer(1L)})}), false,
         L"Incorrect number of parameters"},
        {list({Variable::new_string(L"SELECT :a, :b"), list({Variable::new_integer(1L), Variable::new_integer(2L)})}),
         false, L"Unsupported syntax for named parameters, use a dictionary"},
        {list({Variable::new_string(L"SELECT ?"), list({Variable::new_integer(1L)})}), true,
         L"Unsupported syntax for named parameters, use a dictionary"},
        {list({Variable::new_string(L"SELECT :id"), Variable::new_extension_object(&empty)}), true,
         L"Dictionary is empty"},
        {list({Variable::new_string(L"SELECT :id"), Variable::new_extension_object(&numericKey)}), true,
         L"Dictionary keys should be of string type"},
        {list({Variable::new_string(L"SELECT :id"), Variable::new_extension_object(&objectValue)}), true,
         L"Unsupported argument type"},
        // Well-formed: stopped only by the connection that is not open.
        {list({Variable::new_string(L"SELECT ?"), list({Variable::new_integer(1L)})}), false,
         L"Connection not open"},
    };
    for (const Case& c : cases) {
        Owned flag(Variable::new_bool(c.named));
        // The paramstyle is set before each call, because the named-parameter checks depend on it.
        cursor->setNamedParamstyle(flag.get());
        EXPECT_EQ(failure(c.arguments), c.message);
    }
}

TEST_F(CursorArguments, LiteralsAheadOfMarkersAndThePreParseCache) {
    // One literal replaced ahead of one user marker, with one value.
    EXPECT_EQ(failure(list({Variable::new_string(L"SELECT * FROM T WHERE A = 'x' AND B = ?"),
                            list({Variable::new_integer(1L)})})),
              L"Connection not open");
    // The first run parses the text: the literal 'x' becomes a REPLACED_LITERAL parameter placed
    // ahead of the user's marker, which gives 2 parameters but only 1 user parameter.
    EXPECT_TRUE(cursor->madeParser());
    EXPECT_EQ(cursor->getStatementType(), QUERY);
    const ParameterCollection* p = cursor->getParameters();
    ASSERT_EQ(p->size(), 2);
    EXPECT_EQ(p->get(0)->mode, Parameter::REPLACED_LITERAL);
    EXPECT_EQ(p->get(0)->literalValue()->get_wstring(), L"x");
    EXPECT_EQ(p->get(1)->mode, Parameter::INPUT);
    EXPECT_EQ(p->userParamCnt, 1);

    // The same text again: no parser, the literal copied from the cache
    // (the first parser, which lent its characters, is gone).
    EXPECT_EQ(failure(list({Variable::new_string(L"SELECT * FROM T WHERE A = 'x' AND B = ?"),
                            list({Variable::new_integer(2L)})})),
              L"Connection not open");
    // The same text is served from the pre-parse cache without a new parser, and the literal can
    // still be read.
    EXPECT_FALSE(cursor->madeParser());
    EXPECT_EQ(cursor->getParameters()->get(0)->literalValue()->get_wstring(), L"x");
    // A cached text still has its values counted.
    EXPECT_EQ(failure(list({Variable::new_string(L"SELECT * FROM T WHERE A = 'x' AND B = ?")})),
              L"Incorrect number of parameters");
}

// A second close is accepted. After closing, execute, rowcount, description and fetch all throw,
// while isClosed still answers.
TEST_F(CursorArguments, ClosedCursorsRefuseEverythingButIsClosed) {
    cursor->close();
    cursor->close();
    EXPECT_TRUE(cursor->isClosed());
    EXPECT_EQ(failure(list({Variable::new_string(L"SELECT 1")})), L"Cursor is closed");
    EXPECT_THROW(cursor->get_rowcount(), CoreException);
    EXPECT_THROW(Owned(cursor->description()), CoreException);
    EXPECT_THROW(cursor->fetchone(), CoreException);
}
