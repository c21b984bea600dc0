/*
 * Tests Gateway's extension callback, a single registered function that Gateway calls with a code
 * and up to two Variables. A scripted Host records each call and answers from its flags. The
 * fixture points g_host at its own Host and registers hostCallback in SetUp, then clears both in
 * TearDown, so each test starts with a fresh script. The cases cover arguments left out, a null
 * answer turned into a CoreException carrying the host's message, releasing extension objects,
 * re-registration and calling with nothing registered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreException.h"
#include "gateway/Gateway.h"

using namespace pantu;

namespace {

// A scripted host: records every call and answers from a small script.
struct Host {
    // The codes received, in call order, alongside each call's first argument as text.
    std::vector<ExtensionCallbackCode> calls;
    std::vector<std::wstring> firstArguments;
    bool failExecute = false;
    const wchar_t* lastErrorText = nullptr;  // null: the host has no message
    // Its address is handed out as the extension object by EXECUTE_CONSTRUCTOR.
    int object = 0;
};
// The callback is a plain function pointer with no user data, so the script is reached through
// this global.
Host* g_host = nullptr;

Variable* hostCallback(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    g_host->calls.push_back(code);
    // "<null>" marks a first argument that was not passed.
    g_host->firstArguments.push_back(arg1 ? arg1->toString() : L"<null>");
    (void)arg2;
    switch (code) {
        case EXECUTE_METHOD:
            // A null answer is what Gateway treats as a failed call.
            return g_host->failExecute ? nullptr : Variable::new_integer(42);
        case EXECUTE_CONSTRUCTOR:
            return Variable::new_extension_object(&g_host->object);
        case GET_LAST_ERROR_MESSAGE:
            // Null when the script has no text, which makes Gateway fall back to its own message.
            return g_host->lastErrorText ? Variable::new_string(g_host->lastErrorText) : nullptr;
        default:
            return Variable::new_none();
    }
}

Variable* otherCallback(ExtensionCallbackCode, Variable*, Variable*) { return Variable::new_string("other"); }

class ExtensionCallback : public ::testing::Test {
protected:
    void SetUp() override {
        g_host = &m_host;
        Gateway::setExtensionCallback(reinterpret_cast<void*>(&hostCallback));
    }
    void TearDown() override {
        Gateway::setExtensionCallback(nullptr);
        g_host = nullptr;
    }
    Host m_host;
};

}  // namespace

TEST_F(ExtensionCallback, PassesMissingArgumentsAsNull) {
    Variable* name = Variable::new_string("x");
    // The caller owns each returned Variable, so each one is deleted straight away.
    delete Gateway::callExtensionCallback(INITIALIZE_THREAD);
    delete Gateway::callExtensionCallback(LOAD_PACKAGE, name);
    delete Gateway::callExtensionCallback(EXECUTE_METHOD, name, name);
    delete name;
    EXPECT_EQ(m_host.calls, (std::vector<ExtensionCallbackCode>{INITIALIZE_THREAD, LOAD_PACKAGE, EXECUTE_METHOD}));
    EXPECT_EQ(m_host.firstArguments, (std::vector<std::wstring>{L"<null>", L"x", L"x"}));
}

TEST_F(ExtensionCallback, NullResultAsksTheHostForItsMessage) {
    m_host.failExecute = true;
    m_host.lastErrorText = L"NameError: no such method";
    try {
        // On a null answer Gateway asks the host for GET_LAST_ERROR_MESSAGE and throws that text
        // with ERROR_GENERAL.
        Gateway::callExtensionCallback(EXECUTE_METHOD);
        FAIL() << "expected a failure";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_GENERAL);
        EXPECT_EQ(e.wwhat(), L"NameError: no such method");
    }
    EXPECT_EQ(m_host.calls, (std::vector<ExtensionCallbackCode>{EXECUTE_METHOD, GET_LAST_ERROR_MESSAGE}));
}

TEST_F(ExtensionCallback, NullResultWithoutHostMessage) {
    m_host.failExecute = true;
    try {
        Gateway::callExtensionCallback(EXECUTE_METHOD);
        FAIL() << "expected a failure";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.wwhat(), L"Unkown Extension Error");
    }
}

// Only an extension object holding a non-null pointer calls the host with DECREF. The object
// holding null and the integer are deleted without any call.
TEST_F(ExtensionCallback, DeletingAnExtensionObjectReleasesItOnce) {
    Variable* object = Gateway::callExtensionCallback(EXECUTE_CONSTRUCTOR);
    Gateway::deleteExtensionVariable(object);
    Gateway::deleteExtensionVariable(Variable::new_extension_object(nullptr));  // nothing to release
    Gateway::deleteExtensionVariable(Variable::new_integer(1));
    EXPECT_EQ(m_host.calls, (std::vector<ExtensionCallbackCode>{EXECUTE_CONSTRUCTOR, DECREF}));
}

TEST_F(ExtensionCallback, LatestRegistrationWins) {
    // Registering again replaces the earlier callback.
    Gateway::setExtensionCallback(reinterpret_cast<void*>(&otherCallback));
    Variable* answer = Gateway::callExtensionCallback(INITIALIZE_THREAD);
    EXPECT_TRUE(answer->equals("other"));
    delete answer;

    // The C interface stores the callback even when the call itself fails.
    pantucore_createConnection(reinterpret_cast<void*>(&hostCallback), nullptr, 0, nullptr, nullptr, nullptr, 0,
                               false, nullptr, nullptr, false, 0, nullptr);
    // Shows that hostCallback is the active callback again after createConnection.
    delete Gateway::callExtensionCallback(INITIALIZE_THREAD);
    EXPECT_EQ(m_host.calls.back(), INITIALIZE_THREAD);
}

TEST_F(ExtensionCallback, NoRegisteredCallbackIsAClearError) {
    // With nothing registered, the call throws instead of calling through a null pointer.
    Gateway::setExtensionCallback(nullptr);
    EXPECT_THROW(Gateway::callExtensionCallback(INITIALIZE_THREAD), CoreException);
}
