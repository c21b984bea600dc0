// A small host object model behind the extension callback, as a host binding
// would provide: classes with constructors, methods and properties, lists of
// values or objects, byte streams, proxies of server objects, and reference
// counts the tests can read. Every callback code does real work here.
//
// Classes:
//   Demo.Sailor(Name, Age)   properties Name (text), Age (integer), Friend;
//                            methods Greet(text), Add3(a, b, c), Echo(v),
//                            Befriend(other), Fail(), Relay(depth), Say(text);
//                            class method Make(name)
//                            Relay(depth) > 0 asks the server (Pantu.Host.Visit)
//                            to visit a person whose Relay goes one level less
//                            deep; Say(text) writes text as redirected output.
//                            Both reach the server through the connection the
//                            gateway serves on the calling thread.
//   Demo.Numbers(v...)       a list of plain values
//   Demo.Shelf(o...)         a list of objects
//   Demo.Bag(v...)           a mixed list
//   Demo.Blob(n)             a byte stream of n bytes (byte i is i % 251)
//   Demo.Broken()            its constructor answers with an integer
// Anything else fails with "Class not found: <name>".
#ifndef PANTU_TESTS_TESTHOST_H
#define PANTU_TESTS_TESTHOST_H

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pantucore.h"

namespace pantu_test {

struct HostObject {
    std::string className;
    int refcount = 1;  // the constructor's result holds the first reference
    int kind = 0;      // a pantu::CollectionType
    std::map<std::string, std::unique_ptr<pantu::Variable>> properties;
    std::vector<std::unique_ptr<pantu::Variable>> items;
    std::string bytes;
};

class TestHost {
public:
    static TestHost& instance();
    static pantu::Variable* callback(pantu::ExtensionCallbackCode code, pantu::Variable* arg1, pantu::Variable* arg2);
    // The connection whose server requests the calling thread serves now
    // (SET_CONTEXT_GATEWAY); null between requests.
    static pantu::CoreObject* servingContext();

    // Forgets every object and counter (objects are kept until then so that
    // their counts can be read after the library let go of them).
    void reset();
    // Objects whose count is not 0, as "class=count" texts; empty when the
    // library released everything it took.
    std::vector<std::string> leaks();
    // Objects ever made of a class.
    std::vector<HostObject*> objectsOf(const std::string& className);
    int calls(pantu::ExtensionCallbackCode code) const { return m_calls[code].load(); }
    // GET_RANGE_DATA requests as (offset, length).
    std::vector<std::pair<int64_t, int64_t>> ranges();
    std::vector<std::string> modules();
    int negativeCounts() const { return m_negative.load(); }

private:
    pantu::Variable* handle(pantu::ExtensionCallbackCode code, pantu::Variable* a, pantu::Variable* b);
    pantu::Variable* construct(const std::string& cls, pantu::Variable* args);
    pantu::Variable* callMethod(HostObject* self, const std::string& cls, const std::string& name,
                                pantu::Variable* args);
    pantu::Variable* relay(int64_t depth);
    pantu::Variable* say(const pantu::Variable* text);
    pantu::Variable* getIndex(HostObject* self, pantu::Variable* key);
    void setIndex(HostObject* self, pantu::Variable* pair);
    pantu::Variable* newObject(const std::string& cls, int kind);
    // A copy the host keeps or hands out; an object in it gains a reference.
    pantu::Variable* keep(const pantu::Variable* v);
    // Drops a kept value; an object in it loses its reference.
    void drop(std::unique_ptr<pantu::Variable>& slot);
    void incref(HostObject* o);
    void decref(HostObject* o);
    pantu::Variable* fail(const std::string& message);

    std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<HostObject>> m_objects;
    std::vector<std::pair<int64_t, int64_t>> m_ranges;
    std::vector<std::string> m_modules;
    std::array<std::atomic<int>, 32> m_calls{};
    std::atomic<int> m_negative{0};
};

// The text of a string Variable of any width.
std::string textOf(const pantu::Variable* v);

}  // namespace pantu_test

#endif
