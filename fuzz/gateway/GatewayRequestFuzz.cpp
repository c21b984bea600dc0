// Arbitrary bytes as what a peer sends to a gateway session: the requests
// are read and dispatched as a session serves them (constructors, methods,
// properties, collections, packages, the control messages), with a small
// host behind them. A method named "Nest" makes a native call from inside
// the request, whose wait reads on: requests found there are served one
// level deeper, so the input decides how deep requests nest. Nothing is sent
// anywhere; the session ends where the input does. Bad input may make the
// session answer with errors or end; anything else (a crash, a sanitizer
// report, a leak, an exception out of the session) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/Gateway.h"
#include "pantucore.h"
#include "transport/Socket.h"

using namespace pantu;

namespace {

// The peer's bytes, given out as they are asked for; what the session sends
// goes nowhere.
class InputSocket : public Socket {
public:
    InputSocket(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    int connect(const timeval*) override { return 0; }
    int receive(unsigned char* buffer, size_t length, const timeval*) override {
        if (length > m_size - m_offset) {
            m_offset = m_size;
            return 1;  // the peer has gone
        }
        std::memcpy(buffer, m_data + m_offset, length);
        m_offset += length;
        return 0;
    }
    int send(const unsigned char*, size_t, const timeval*) override { return 0; }
    void close() override {}
    int listen(int) override { return 1; }
    int accept(Socket**, const timeval*) override { return 1; }
    std::wstring getErrorMessage() const override { return L"end of input"; }
    std::wstring getHost() const override { return L"fuzz"; }
    int getPort() const override { return 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

int g_object = 0;
CoreObject* g_context = nullptr;  // the connection the gateway serves

std::wstring memberOf(const Variable* scope) {
    if (scope == nullptr || scope->get_type() != Variable::ARRAY || scope->get_length() < 3) return L"";
    const Variable* member = scope->get_array_item(2);
    if (member == nullptr || (member->get_type() != Variable::WCHARS && member->get_type() != Variable::CCHARS)) return L"";
    std::unique_ptr<Variable> wide(member->convert_to_wstring_variable());
    return wide ? wide->get_wstring() : L"";
}

// A native call on the served connection: its reply is read from the input.
Variable* nest() {
    if (g_context == nullptr) return nullptr;
    CoreObject* varn = pantucore_createVARN(g_context);
    if (varn == nullptr) return nullptr;
    std::unique_ptr<Variable> cls(Variable::new_string("Demo.Depot")), method(Variable::new_string("Deeper"));
    std::unique_ptr<Variable> args(Variable::new_array(0));
    Variable* answer =
        pantucore_executeNative(varn, VALUE_CLASSMETHOD, MetaType::STRING, cls.get(), method.get(), args.get(), nullptr);
    pantucore_decrementReferenceCount(varn);
    return answer;
}

Variable* host(ExtensionCallbackCode code, Variable* arg1, Variable*) {
    switch (code) {
        case SET_CONTEXT_GATEWAY:
            g_context = arg1 && arg1->get_type() == Variable::CORE_OBJECT ? arg1->get_core_object() : nullptr;
            return Variable::new_none();
        case EXECUTE_CONSTRUCTOR:
        case CREATE_VARNOBJECT:
            return Variable::new_extension_object(&g_object);
        case EXECUTE_METHOD:
            if (memberOf(arg1) == L"Nest") return nest();
            return Variable::new_integer(7);
        case EXECUTE_GET_PROPERTY:
            return Variable::new_string(L"Lamplight");
        case GET_COLLECTION_TYPE:
            return Variable::new_integer(static_cast<long long>(memberOf(arg1).size() % 6));
        case GET_COLLECTION_LENGTH:
            return Variable::new_integer(2);
        case GET_INDEX_DATA:
            return Variable::new_integer(3);
        case GET_RANGE_DATA:
            return Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("ab"), 2);
        case GET_LAST_ERROR_MESSAGE:
            return Variable::new_string(L"the fuzz host refused");
        default:
            return Variable::new_none();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Gateway::setExtensionCallback(reinterpret_cast<void*>(&host));
    g_context = nullptr;
    try {
        Gateway session(new InputSocket(data, size), L"", nullptr);
        session.serveNewClient();
    } catch (const std::exception&) {
        // A session that could not start: as the listener, go on.
    }
    g_context = nullptr;
    return 0;
}
