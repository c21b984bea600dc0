/*
 * Acts as the extension host for the core: one static instance answers every callback under a
 * recursive lock and keeps a registry of HostObjects with reference counts, properties, items and
 * bytes. callback() counts the codes and passes them to handle(), which sends work on to
 * construct, callMethod, getIndex, setIndex and the property and range cases. Errors return null
 * and leave a per-thread message that the core reads back through GET_LAST_ERROR_MESSAGE. keep()
 * and drop() pair each object stored or returned with an incref or decref, so leaks() can list
 * objects whose count is not back to zero. relay() and say() reach the server through the
 * connection that SET_CONTEXT_GATEWAY put on the thread.
 */
#include "TestHost.h"

#include <stdexcept>

using pantu::MetaType;
using pantu::Variable;

namespace pantu_test {

namespace {

// Set by fail() and read without the lock, since each thread has its own.
thread_local std::wstring t_lastError;
// The connection the gateway serves on this thread (SET_CONTEXT_GATEWAY):
// host code that calls the server or writes output goes through it.
thread_local pantu::CoreObject* t_context = nullptr;

// A null value or any type other than EXT_OBJECT gives null.
HostObject* objectIn(const Variable* v) {
    return v && v->get_type() == Variable::EXT_OBJECT ? static_cast<HostObject*>(v->get_pointer()) : nullptr;
}

// A null value, a non-array or an index past the end gives null, so the handlers can read missing
// arguments without checks of their own.
const Variable* item(const Variable* array, size_t i) {
    return array && array->get_type() == Variable::ARRAY && i < array->get_length() ? array->get_array_item(i)
                                                                                    : nullptr;
}

// Null and none read as 0; INT64 and BOOL are read directly; other types go through
// convert_to_int64.
int64_t integer(const Variable* v) {
    if (v == nullptr || v->is_none()) return 0;
    if (v->get_type() == Variable::INT64 || v->get_type() == Variable::BOOL) return v->get_int64();
    return v->convert_to_int64();
}

Variable* metatypes(std::initializer_list<MetaType> types) {
    Variable* array = Variable::new_array(types.size());
    size_t i = 0;
    // What set_array_item hands back for the new array's slot is deleted.
    for (MetaType t : types) delete array->set_array_item(i++, Variable::new_metatype(t));
    return array;
}

}  // namespace

// Only text types convert. Wide and UTF-16 characters at or above 0x80 become '?', and any other
// type gives "", so a number passed as a class name matches no class.
std::string textOf(const Variable* v) {
    if (v == nullptr) return std::string();
    switch (v->get_type()) {
        case Variable::CCHARS:
        case Variable::CCHARS_OREF:
            return v->get_string();
        case Variable::WCHARS:
        case Variable::WCHARS_OREF: {
            std::string out;
            for (wchar_t c : v->get_wstring()) out += c < 0x80 ? static_cast<char>(c) : '?';
            return out;
        }
        case Variable::UCHARS:
        case Variable::UCHARS_OREF: {
            std::string out;
            for (char16_t c : v->get_u16string()) out += c < 0x80 ? static_cast<char>(c) : '?';
            return out;
        }
        default:
            return std::string();
    }
}

pantu::CoreObject* TestHost::servingContext() { return t_context; }

// A function-local static: one host for the whole process.
TestHost& TestHost::instance() {
    static TestHost host;
    return host;
}

Variable* TestHost::callback(pantu::ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
    TestHost& host = instance();
    // Only codes 0 to 31 are counted; other codes are still handled.
    if (code >= 0 && code < 32) ++host.m_calls[code];
    // Answered before the lock is taken, from this thread's own message.
    if (code == pantu::GET_LAST_ERROR_MESSAGE) {
        return t_lastError.empty() ? nullptr : Variable::new_string(t_lastError);
    }
    // The mutex is recursive, so a callback that arrives on the same thread while another is
    // handled can take the lock again. relay()'s call to the server can cause such a callback.
    std::lock_guard<std::recursive_mutex> hold(host.m_lock);
    try {
        return host.handle(code, arg1, arg2);
    } catch (const std::exception& e) {
        // Exceptions such as setIndex's out-of-range error become a null result with the message.
        return host.fail(e.what());
    }
}

Variable* TestHost::fail(const std::string& message) {
    // Each byte is widened to one wide character.
    t_lastError.assign(message.begin(), message.end());
    return nullptr;
}

// Properties and items are cleared without drop(), so no decref runs while the registry empties;
// the call counts and the negative count also go back to zero.
void TestHost::reset() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (auto& o : m_objects) {
        o->properties.clear();
        o->items.clear();
    }
    m_objects.clear();
    m_ranges.clear();
    m_modules.clear();
    for (auto& c : m_calls) c = 0;
    m_negative = 0;
}

std::vector<std::string> TestHost::leaks() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::vector<std::string> out;
    for (auto& o : m_objects) {
        // Each entry reads class=count, for example "Demo.Sailor=1".
        if (o->refcount != 0) out.push_back(o->className + "=" + std::to_string(o->refcount));
    }
    return out;
}

std::vector<HostObject*> TestHost::objectsOf(const std::string& className) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::vector<HostObject*> out;
    for (auto& o : m_objects) {
        if (o->className == className) out.push_back(o.get());
    }
    return out;
}

std::vector<std::pair<int64_t, int64_t>> TestHost::ranges() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_ranges;
}

std::vector<std::string> TestHost::modules() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_modules;
}

// The registry owns the HostObject; the Variable only carries its pointer.
Variable* TestHost::newObject(const std::string& cls, int kind) {
    m_objects.push_back(std::make_unique<HostObject>());
    m_objects.back()->className = cls;
    m_objects.back()->kind = kind;
    return Variable::new_extension_object(m_objects.back().get());
}

void TestHost::incref(HostObject* o) {
    if (o) ++o->refcount;
}

void TestHost::decref(HostObject* o) {
    if (!o) return;
    // Every decrement below zero is counted in m_negative.
    if (--o->refcount < 0) ++m_negative;
    // Release happens only when the count reaches zero; drop() then decrefs every object the dead
    // one held.
    if (o->refcount == 0) {
        // A dead object lets go of what it held.
        for (auto& [name, value] : o->properties) drop(value);
        for (auto& value : o->items) drop(value);
    }
}

// The caller gets a copy, and the object inside gains a reference; null becomes none.
Variable* TestHost::keep(const Variable* v) {
    if (v == nullptr) return Variable::new_none();
    incref(objectIn(v));
    return v->make_clone_COPY();
}

void TestHost::drop(std::unique_ptr<Variable>& slot) {
    if (!slot) return;
    // The slot is emptied before the decref, and the old Variable is freed at the end of scope.
    std::unique_ptr<Variable> old = std::move(slot);
    decref(objectIn(old.get()));
}

Variable* TestHost::handle(pantu::ExtensionCallbackCode code, Variable* a, Variable* b) {
    using namespace pantu;
    // Member codes pass a as [class, object, member]; all three are read for every code and come
    // out null or empty when a has another shape.
    HostObject* self = objectIn(item(a, 1));
    std::string cls = textOf(item(a, 0));
    std::string member = textOf(item(a, 2));
    switch (code) {
        case INITIALIZE_THREAD:
            // The 7 is a thread token that TERMINATE_THREAD must get back.
            return Variable::new_integer(7);
        case TERMINATE_THREAD:
            if (integer(a) != 7) return fail("TERMINATE_THREAD without INITIALIZE_THREAD's result");
            return Variable::new_none();
        case LOAD_PACKAGE:
            if (textOf(a) == "missing.module") return fail("No module named missing.module");
            // A nonzero b marks the module with ":system".
            m_modules.push_back(textOf(a) + (integer(b) ? ":system" : ""));
            return Variable::new_none();
        case GET_META_CONSTRUCTOR:
            // Demo.Sailor takes (STRING, INTEGER) and Demo.Blob takes (INTEGER); any other class
            // reports an empty array.
            if (textOf(a) == "Demo.Sailor") return metatypes({MetaType::STRING, MetaType::INTEGER});
            if (textOf(a) == "Demo.Blob") return metatypes({MetaType::INTEGER});
            return Variable::new_array(0);
        case GET_META_METHOD:
            if (member == "Add3") {
                // The shape is [return type, parameter types]: Add3 returns INTEGER and takes
                // three INTEGERs.
                return Variable::new_array(2, Variable::new_metatype(MetaType::INTEGER),
                                           metatypes({MetaType::INTEGER, MetaType::INTEGER, MetaType::INTEGER}));
            }
            if (member == "Greet") return Variable::new_array(2, Variable::new_metatype(MetaType::STRING), metatypes({MetaType::STRING}));
            if (member == "Make" || member == "Echo") {
                // Only a return type: every parameter stays VARIANT.
                return Variable::new_array(1, Variable::new_metatype(MetaType::VARIANT, Variable::new_string("Demo.Sailor")));
            }
            return Variable::new_array(0);
        case GET_META_PROPERTY:
            if (member == "Name") return Variable::new_metatype(MetaType::STRING);
            if (member == "Age") return Variable::new_metatype(MetaType::INTEGER);
            // Properties other than Name and Age are VARIANT.
            return Variable::new_metatype(MetaType::VARIANT);
        case EXECUTE_CONSTRUCTOR:
            return construct(textOf(a), b);
        case EXECUTE_METHOD:
            return callMethod(self, cls, member, b);
        case EXECUTE_GET_PROPERTY: {
            if (!self) return fail("no object for property " + member);
            auto found = self->properties.find(member);
            if (found == self->properties.end()) return fail("No property " + member + " on " + self->className);
            // A kept copy, so the caller holds a reference of its own.
            return keep(found->second.get());
        }
        case EXECUTE_SET_PROPERTY: {
            if (!self) return fail("no object for property " + member);
            // The new value is kept before the old one is dropped, so setting a property to the
            // object it already holds never brings that count to zero in between.
            Variable* kept = keep(b);
            drop(self->properties[member]);
            self->properties[member].reset(kept);
            return Variable::new_none();
        }
        case GET_COLLECTION_TYPE:
            return Variable::new_integer(self ? self->kind : 0);
        case GET_COLLECTION_LENGTH:
            if (!self) return fail("not a collection");
            // Byte streams report their byte count; other collections report their item count.
            return Variable::new_integer(static_cast<long long>(
                self->kind == static_cast<int>(CollectionType::BYTE_STREAM) ? self->bytes.size() : self->items.size()));
        case GET_INDEX_DATA:
            return getIndex(self, b);
        case SET_INDEX_DATA:
            setIndex(self, b);
            return Variable::new_none();
        case GET_RANGE_DATA: {
            int64_t offset = integer(item(b, 0)), length = integer(item(b, 1));
            // Every request is recorded, failing ones included.
            m_ranges.emplace_back(offset, length);
            // With 10 bytes, offset 8 and length 2 reads the last two bytes; length 3 fails.
            if (!self || offset < 0 || length < 0 || static_cast<size_t>(offset + length) > self->bytes.size()) {
                return fail("range outside the stream");
            }
            return Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>(self->bytes.data()) + offset,
                                            static_cast<size_t>(length));
        }
        case SET_RANGE_DATA: {
            if (!self) return fail("not a stream");
            size_t offset = static_cast<size_t>(integer(item(b, 0)));
            const Variable* chunk = item(b, 1);
            // BYTES are taken raw; anything else goes through textOf.
            std::string data = chunk && chunk->get_type() == Variable::BYTES
                                   ? std::string(reinterpret_cast<const char*>(chunk->get_bytes()), chunk->get_length())
                                   : textOf(chunk);
            // Writing past the end fills the gap with zero bytes: 4 bytes, offset 6 and 2 bytes of
            // data give 8 bytes, with bytes 4 and 5 zero.
            if (self->bytes.size() < offset + data.size()) self->bytes.resize(offset + data.size());
            self->bytes.replace(offset, data.size(), data);
            return Variable::new_none();
        }
        case INCREF:
            incref(objectIn(a));
            return Variable::new_none();
        case DECREF:
            decref(objectIn(a));
            return Variable::new_none();
        case CREATE_VARNOBJECT:
            if (a == nullptr || a->get_type() != Variable::CORE_OBJECT) return fail("CREATE_VARNOBJECT without a connection");
            // The proxy's class name is "proxy:" followed by the text of b.
            return newObject("proxy:" + textOf(b), 0);
        case SET_CONTEXT_GATEWAY: {
            // The previous context comes back, so that a nested dispatch can restore it.
            Variable* previous = t_context ? Variable::new_core_object(t_context, Variable::BORROW_DATA)
                                           : Variable::new_none();
            // Any value that is not a core object clears the context.
            t_context = a && a->get_type() == Variable::CORE_OBJECT ? a->get_core_object() : nullptr;
            return previous;
        }
        // These codes are accepted and do nothing.
        case INITIALIZE_THREAD_DATA:
        case REGISTER_OUTPUT_REDIRECT:
        case UNREGISTER_OUTPUT_REDIRECT:
        case ADDED_TO_OBJECT_REGISTRY:
        case REMOVED_FROM_OBJECT_REGISTRY:
        case CALL_GATEWAY_THREAD_EXIT_HANDLERS:
        case CALL_GATEWAY_PROCESS_EXIT_HANDLERS:
            return Variable::new_none();
        default:
            return fail("unexpected callback code " + std::to_string(code));
    }
}

Variable* TestHost::construct(const std::string& cls, Variable* args) {
    using pantu::CollectionType;
    // Each constructor argument is kept as one item, in order.
    auto fillItems = [&](Variable* made) {
        HostObject* o = objectIn(made);
        for (size_t i = 0; i < (args ? args->get_length() : 0); ++i) o->items.emplace_back(keep(item(args, i)));
        return made;
    };
    if (cls == "Demo.Sailor") {
        Variable* made = newObject(cls, 0);
        HostObject* o = objectIn(made);
        // Name from argument 0 and Age from argument 1; a missing argument becomes none through
        // keep(null).
        o->properties["Name"].reset(keep(item(args, 0)));
        o->properties["Age"].reset(keep(item(args, 1)));
        return made;
    }
    if (cls == "Demo.Numbers") return fillItems(newObject(cls, static_cast<int>(CollectionType::DATATYPE_LIST)));
    if (cls == "Demo.Shelf") return fillItems(newObject(cls, static_cast<int>(CollectionType::OBJECT_LIST)));
    if (cls == "Demo.Bag") return fillItems(newObject(cls, static_cast<int>(CollectionType::MIXED_LIST)));
    if (cls == "Demo.Blob") {
        Variable* made = newObject(cls, static_cast<int>(CollectionType::BYTE_STREAM));
        int64_t n = integer(item(args, 0));
        std::string& bytes = objectIn(made)->bytes;
        // The bytes run 0, 1, …, 250 and then start again at 0.
        for (int64_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i % 251));
        return made;
    }
    if (cls == "Demo.Text") return newObject(cls, static_cast<int>(CollectionType::CHAR_STREAM));
    // Returns a plain integer where the caller may expect an object.
    if (cls == "Demo.Broken") return Variable::new_integer(5);
    return fail("Class not found: " + cls);
}

Variable* TestHost::callMethod(HostObject* self, const std::string& cls, const std::string& name, Variable* args) {
    size_t n = args ? static_cast<size_t>(args->get_length()) : 0;
    if (!self && cls == "Demo.Sailor" && name == "Make") {
        // With no arguments Name and Age start as none; Name is then replaced by argument 0.
        Variable* made = construct("Demo.Sailor", nullptr);
        objectIn(made)->properties["Name"].reset(keep(item(args, 0)));
        return made;
    }
    if (!self) return fail("No class method " + cls + "." + name);
    if (name == "Greet" && n == 1) {
        return Variable::new_string("Hello, " + textOf(item(args, 0)) + ", I am " +
                                    textOf(self->properties["Name"].get()));
    }
    if (name == "Add3" && n == 3) {
        return Variable::new_integer(static_cast<long long>(integer(item(args, 0)) + integer(item(args, 1)) +
                                                            integer(item(args, 2))));
    }
    if (name == "Echo" && n == 1) return keep(item(args, 0));
    if (name == "Befriend" && n == 1) {
        // Kept before the old friend is dropped, for the same reason as property sets.
        Variable* kept = keep(item(args, 0));
        drop(self->properties["Friend"]);
        self->properties["Friend"].reset(kept);
        return Variable::new_none();
    }
    if (name == "Fail") return fail("Demo failure in " + self->className);
    if (name == "Relay" && n == 1) return relay(integer(item(args, 0)));
    if (name == "Say" && n == 1) return say(item(args, 0));
    // A known name with the wrong count ends here too: Greet with two arguments gives "No method
    // Greet with 2 arguments".
    return fail("No method " + name + " with " + std::to_string(n) + " arguments");
}

namespace {

// A native executor over the serving connection, for host code that reaches
// the server; null with the reason as the last error.
struct ContextNative {
    // Made from the thread's serving connection when the object is built and released when it is
    // destroyed; it stays null when the thread has no context.
    pantu::CoreObject* varn = t_context ? pantucore_createVARN(t_context) : nullptr;
    ~ContextNative() {
        if (varn) pantucore_decrementReferenceCount(varn);
    }
};

std::string lastErrorText() {
    std::string out;
    for (wchar_t c : pantucore_getLastError()->errorMessage) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

Variable* TestHost::relay(int64_t depth) {
    // Depth 0 answers "ground" without reaching the server. A deeper call asks the server to run
    // Relay one level lower and puts the text that comes back inside parentheses.
    if (depth <= 0) return Variable::new_string("ground");
    ContextNative native;
    if (!native.varn) return fail("no serving connection: " + lastErrorText());
    // The server visits another person whose Relay goes one level less deep.
    std::unique_ptr<Variable> cls(Variable::new_string("Pantu.Host")), method(Variable::new_string("Visit"));
    std::unique_ptr<Variable> args(Variable::new_array(5));
    // Visit's arguments: class, a name for the visited object, the method, its depth argument, and
    // a property name.
    delete args->set_array_item(0, Variable::new_string("Demo.Sailor"));
    delete args->set_array_item(1, Variable::new_string("Level" + std::to_string(depth)));
    delete args->set_array_item(2, Variable::new_string("Relay"));
    delete args->set_array_item(3, Variable::new_integer(static_cast<long long>(depth - 1)));
    delete args->set_array_item(4, Variable::new_string("Name"));
    std::unique_ptr<Variable> answer(pantucore_executeNative(native.varn, pantu::VALUE_CLASSMETHOD, MetaType::STRING,
                                                             cls.get(), method.get(), args.get(), nullptr));
    // A null answer means the server call failed; the core's last error is added to the message.
    if (!answer) return fail("relay at depth " + std::to_string(depth) + ": " + lastErrorText());
    return Variable::new_string("(" + textOf(answer.get()) + ")");
}

Variable* TestHost::say(const Variable* text) {
    ContextNative native;
    if (!native.varn) return fail("no serving connection: " + lastErrorText());
    // A copy is sent, and a null text is sent as none.
    std::unique_ptr<Variable> line(text ? text->make_clone_COPY() : Variable::new_none());
    // A success leaves the last error alone, so only what reached the server
    // (Pantu.Console.Written) tells whether the output arrived.
    pantucore_writeRedirectedOutput(native.varn, 0, line.get());
    return Variable::new_none();
}

Variable* TestHost::getIndex(HostObject* self, Variable* key) {
    int64_t i = integer(key);
    // Reading is bounds-checked, but setIndex grows the list instead.
    if (!self || i < 0 || static_cast<size_t>(i) >= self->items.size()) return fail("index out of range");
    return keep(self->items[static_cast<size_t>(i)].get());
}

void TestHost::setIndex(HostObject* self, Variable* pair) {
    int64_t i = integer(item(pair, 0));
    if (!self || i < 0) throw std::runtime_error("index out of range");
    // Index 4 on a list of 2 items grows it to 5, and slots 2 and 3 stay empty.
    if (static_cast<size_t>(i) >= self->items.size()) self->items.resize(static_cast<size_t>(i) + 1);
    // Kept before the old item is dropped, so storing the same object again keeps its count above
    // zero.
    Variable* kept = keep(item(pair, 1));
    drop(self->items[static_cast<size_t>(i)]);
    self->items[static_cast<size_t>(i)].reset(kept);
}

}  // namespace pantu_test
