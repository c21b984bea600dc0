// Gateway — the handlers of the server's requests on host objects: load
// modules, construct, call, get and set, with the marshalling of values,
// objects, collections and streams between the list encoding and the host.
#include <algorithm>
#include <string>

#include "core/CoreException.h"
#include "gateway/Gateway.h"
#include "gateway/MetaCache.h"
#include "list/ListItem.h"
#include "list/VARNList.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionInformation.h"
#include "protocol/InStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutStream.h"

namespace pantu {

namespace {

// Upper bound for metatypes read from the wire: checkedMetaType turns any value above TIME's, or
// below zero, into VARIANT.
constexpr int kHighestMetaType = static_cast<int>(MetaType::TIME);
// From this protocol version on, the CONNECT reply carries the shared-memory flag and the server
// name; for earlier versions a lone 1 is added only when shared memory was asked for.
constexpr int kNoSharedMemoryBeforeVersion = 62;

// The text of any string kind (object references included), wide.
std::wstring textOf(const Variable* v) {
    // A null variable reads as empty text, so callers can log or compare it without a check.
    if (v == nullptr) return std::wstring();
    switch (v->get_type()) {
        case Variable::CCHARS:
        case Variable::CCHARS_OREF: {
            std::wstring text;
            const char* p = v->get_char_buffer();
            // Each narrow byte becomes one wide character of the same unsigned value, with no
            // multibyte decoding; for example, byte 0xE9 becomes U+00E9.
            for (uint64_t i = 0; i < v->get_length(); ++i) text += static_cast<wchar_t>(static_cast<unsigned char>(p[i]));
            return text;
        }
        case Variable::WCHARS:
        case Variable::WCHARS_OREF:
            return v->get_wstring();
        default: {
            // Other kinds go through convert_to_wstring_variable; a conversion that yields null
            // gives empty text rather than throwing.
            std::unique_ptr<Variable> wide(v->convert_to_wstring_variable());
            return wide ? wide->get_wstring() : std::wstring();
        }
    }
}

bool isText(const Variable* v) { return v != nullptr && (v->is_string() || v->is_oref()); }

// The decimal reference before the first '@' ("12@Demo.Item" → 12); 0 when
// the text holds anything else there (a class name) or is empty.
uint64_t leadingReference(const std::wstring& text) {
    // Text without '@' is read whole, so "42" gives 42; "Demo.Item" stops at 'D' and gives 0.
    uint64_t value = 0;
    size_t end = text.find(L'@');
    if (end == std::wstring::npos) end = text.size();
    if (end == 0) return 0;
    for (size_t i = 0; i < end; ++i) {
        wchar_t c = text[i];
        // The overflow test runs before the multiply, so value * 10 + 9 can never wrap; a
        // reference too long for 64 bits reads as 0, the class-name case, not as a wrapped number.
        if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    return value;
}

bool endsWith(const std::wstring& text, const wchar_t* suffix) {
    std::wstring s(suffix);
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

// Keeps a metatype byte from the peer inside the enum before it picks a decoder.
MetaType checkedMetaType(MetaType type) {
    int n = static_cast<int>(type);
    return (n < 0 || n > kHighestMetaType) ? MetaType::VARIANT : type;
}

// Only these two kinds make dynamicUnmarshalOneParameter read a self-describing value; every other
// type is decoded by its declared type.
bool isVariant(MetaType type) { return type == MetaType::NULLABLE_VARIANT || type == MetaType::NON_NULL_VARIANT; }

// Bytes left in the body: no count the peer sends may promise more items.
uint64_t remaining(BufferReader* in) {
    // The end comes from the list item behind the reader, so the result is what is left of this
    // message body; an offset already past the end gives 0, not a wrapped difference.
    uint64_t end = in->getListItem()->getListBufferEnd();
    uint64_t at = static_cast<uint64_t>(in->getOffset());
    return end > at ? end - at : 0;
}

uint64_t checkedCount(BufferReader* in, const char* what) {
    int64_t n = in->getInt();
    // A negative count, or one above the bytes left, throws ERROR_MESSAGE_INVALID before any array
    // is sized from it. For example, with 5 bytes left a count of 6 is refused.
    if (n < 0 || static_cast<uint64_t>(n) > remaining(in)) {
        throw CoreException(ERROR_MESSAGE_INVALID, std::string("invalid ") + what + " count " + std::to_string(n));
    }
    return static_cast<uint64_t>(n);
}

int64_t integerOf(const Variable* v) {
    // None counts as 0. INT64 and BOOL are read directly; anything else must convert to an INT64
    // or the call throws.
    if (v == nullptr || v->is_none()) return 0;
    if (v->get_type() == Variable::INT64 || v->get_type() == Variable::BOOL) return v->get_int64();
    std::unique_ptr<Variable> n(v->convert_to_integer_variable());
    if (!n || n->get_type() != Variable::INT64) throw CoreException("the host answered with a value that is not an integer");
    return n->get_int64();
}

struct HostResult {
    // Owns one callback result and releases it through deleteExtensionVariable when the scope
    // ends, also on a throw. Setting v to null beforehand hands the result on, as %set does.
    Variable* v = nullptr;
    ~HostResult() { Gateway::deleteExtensionVariable(v); }
};

}  // namespace

void Gateway::releaseParameters(Variable* arguments) {
    if (arguments == nullptr) return;
    bool failed = false;
    CoreException first;
    for (uint64_t i = 0; i < arguments->get_length(); ++i) {
        Variable* item = arguments->get_array_item(i);
        // Only EXT_OBJECT items with a pointer hold a host reference; plain values and null
        // objects are just deleted with the array.
        if (item == nullptr || item->get_type() != Variable::EXT_OBJECT || item->get_pointer() == nullptr) continue;
        try {
            // The DECREF call's own result is deleted straight away; a failure here is kept, and
            // the loop still releases every other argument.
            delete callExtensionCallback(DECREF, item);
        } catch (const CoreException& e) {
            // Every other argument is still released.
            if (!failed) first = e;
            failed = true;
        }
    }
    // The array and its items are deleted even when a DECREF failed, and only then is the first
    // failure rethrown, so nothing leaks.
    delete arguments;
    if (failed) throw first;
}

namespace {
// Owns an argument array from the time it is built until the host has used it, so a throw at any
// point still DECREFs the host objects in it.
struct Arguments {
    Variable* v = nullptr;
    ~Arguments() {
        try {
            // Exceptions are swallowed because this destructor may run while another exception
            // unwinds, where a second throw would end the process.
            Gateway::releaseParameters(v);
        } catch (...) {
        }
    }
    // Once the host is done with them: released here, where a failure to
    // release reaches the caller (the destructor, on the error path, keeps it).
    void releaseNow() {
        // v is cleared first so the destructor cannot release the same array a second time, even
        // if the release throws.
        Variable* done = v;
        v = nullptr;
        Gateway::releaseParameters(done);
    }
};
}  // namespace

// ---- reading requests ------------------------------------------------------------------

void Gateway::readReleaseList() {
    // The server lists references it no longer holds; each one is removed from the registry before
    // the request's own fields are read, because the list comes first in the body.
    BufferReader* in = m_instream->wire;
    uint64_t n = checkedCount(in, "release list");
    for (uint64_t i = 0; i < n; ++i) {
        int64_t oref = in->getInt();
        // Zero and negative entries are skipped, as no object is registered under them.
        if (oref > 0) m_connection->registry_NetRemoteObject_remove_by_oref(static_cast<uint64_t>(oref));
    }
}

uint64_t Gateway::get_oref_from_primary_scope(const Variable* v) {
    // The primary scope is either an object reference or a class name; the result is 0 for a class
    // name, which callers treat as a static scope.
    if (v == nullptr || v->is_none()) throw CoreException("Classname or OREF cannot be null");
    if (!isText(v)) throw CoreException("Invalid Classname or OREF");
    return leadingReference(textOf(v));
}

Variable* Gateway::buildScope(Variable* primaryScope, Variable* member) {
    uint64_t oref = get_oref_from_primary_scope(primaryScope);
    Variable* classname = nullptr;
    void* object = nullptr;
    if (oref != 0) {
        // For a reference, both the host object and its registered type come from the connection's
        // registry.
        object = m_connection->registry_NetRemoteObject_get_object_from_oref(oref);
        // An unknown reference must not reach the host as a null object.
        if (object == nullptr) throw CoreException("Invalid Classname or OREF");
        std::unique_ptr<Variable> type(m_connection->registry_NetRemoteObject_get_type_from_oref(oref));
        // A reference with no recorded type gets a none class name, not an error; the object
        // lookup above has already failed for unknown references.
        classname = type ? type->make_clone_COPY() : Variable::new_none();
    } else {
        // For a class name the object slot stays null, which executeMethod and
        // executeCollectionMethod read as "static" through item 1's pointer.
        classname = primaryScope->make_clone_COPY();
    }
    // The array owns clones of its three items, and the caller owns the array.
    return Variable::new_array(3, classname, Variable::new_extension_object(object), member->make_clone_COPY());
}

Variable* Gateway::objectOf(const Variable* item) {
    // Turns an object reference that arrived as an argument into an EXT_OBJECT wrapping the
    // registered host object; class-name text gives 0 and is refused.
    uint64_t oref = leadingReference(textOf(item));
    if (oref == 0) throw CoreException("Argument is invalid");
    return Variable::new_extension_object(m_connection->registry_map_oref_to_object(oref));
}

Variable* Gateway::dynamicUnmarshalOneParameter(MetaType type) {
    BufferReader* in = m_instream->wire;
    // Checked before any read, so a request that announced more arguments than it holds fails
    // cleanly instead of reading past its body.
    if (in->isEnd()) throw CoreException(ERROR_MESSAGE_INVALID, "fewer arguments than announced");
    type = checkedMetaType(type);
    if (!isVariant(type)) {
        WOREF oref;
        // A typed read may also yield the object reference text it came with, as oref.
        Variable* value = in->getVariable(type, oref);
        uint64_t reference = leadingReference(oref.val);
        // The server's reference carried with a typed value is handed to close_unused_OREF, so the
        // typed value goes to the host and the reference is not kept.
        if (reference != 0) m_connection->close_unused_OREF(reference);
        return value;
    }
    std::unique_ptr<Variable> value(in->get());
    // A self-describing value that is a reference becomes the host object; any other value is
    // passed on as read.
    if (value->is_oref()) return objectOf(value.get());
    return value.release();
}

Variable* Gateway::dynamicUnmarshalParameters(uint64_t n, const MetaData* meta) {
    // Arguments guards the partial array: if argument k fails to read, the k already read are
    // released, host objects included.
    Arguments arguments{Variable::new_array(static_cast<size_t>(n))};
    for (uint64_t i = 0; i < n; ++i) {
        // set_array_item hands back the slot's previous item, which is deleted; the metadata's
        // secondary type for position i chooses the decoder.
        delete arguments.v->set_array_item(i, dynamicUnmarshalOneParameter(meta->secondaryType(i)));
    }
    Variable* done = arguments.v;
    // On success the guard lets go and the caller owns the filled array.
    arguments.v = nullptr;
    return done;
}

// ---- metadata -----------------------------------------------------------------------------

const MetaData* Gateway::constructorMeta(Variable* classname, uint64_t n) {
    // Cached per class name and argument count, so the host is asked for a given constructor arity
    // only once per cache.
    if (MetaData* hit = m_MetaCache->find_constructor_meta(classname, n)) return hit;
    std::unique_ptr<Variable> count(Variable::new_integer(static_cast<long long>(n)));
    // The answer is dereferenced without a null check because callExtensionCallback throws on a
    // null result.
    std::unique_ptr<Variable> answer(callExtensionCallback(GET_META_CONSTRUCTOR, classname, count.get()));
    auto meta = std::make_unique<MetaData>(static_cast<size_t>(n));
    if (answer->get_type() == Variable::ARRAY) {
        // Only METATYPE elements up to n are used. For example, n = 3 with an answer of two
        // metatypes leaves position 2 at MetaData's default; extra answer elements are ignored.
        uint64_t m = std::min<uint64_t>(n, answer->get_length());
        for (uint64_t i = 0; i < m; ++i) {
            Variable* item = answer->get_array_item(i);
            if (item && item->get_type() == Variable::METATYPE) meta->e_secondaryTypes[i] = item->get_metatype();
        }
    }
    return m_MetaCache->insert_constructor_meta(classname, n, std::move(meta));
}

const MetaData* Gateway::methodMeta(Variable* scope, uint64_t n) {
    // Cached by scope and argument count. The host answers [primary metatype, [parameter
    // metatypes]]; a missing or malformed part leaves the VARIANT default or the unfilled
    // positions.
    if (MetaData* hit = m_MetaCache->find_method_meta(scope, n)) return hit;
    std::unique_ptr<Variable> count(Variable::new_integer(static_cast<long long>(n)));
    std::unique_ptr<Variable> answer(callExtensionCallback(GET_META_METHOD, scope, count.get()));
    auto meta = std::make_unique<MetaData>(static_cast<size_t>(n));
    meta->e_primaryType = MetaType::VARIANT;
    if (answer->get_type() == Variable::ARRAY && answer->get_length() > 0) {
        Variable* primary = answer->get_array_item(0);
        if (primary && primary->get_type() == Variable::METATYPE) {
            meta->e_primaryType = primary->get_metatype();
            // The primary class name is kept so a returned object can be registered with its class
            // in dynamicMarshalReturnValue.
            meta->setPrimaryClassname(primary->get_metatype_classname());
        }
        Variable* parameters = answer->get_length() > 1 ? answer->get_array_item(1) : nullptr;
        if (parameters && parameters->get_type() == Variable::ARRAY) {
            uint64_t m = std::min<uint64_t>(n, parameters->get_length());
            for (uint64_t i = 0; i < m; ++i) {
                Variable* item = parameters->get_array_item(i);
                if (item && item->get_type() == Variable::METATYPE) meta->e_secondaryTypes[i] = item->get_metatype();
            }
        }
    }
    return m_MetaCache->insert_method_meta(scope, n, std::move(meta));
}

const MetaData* Gateway::propertyMeta(Variable* scope) {
    // A property has no parameters, so its MetaData has no secondary types; the host answers a
    // single METATYPE, and anything else leaves VARIANT.
    if (MetaData* hit = m_MetaCache->find_property_meta(scope)) return hit;
    std::unique_ptr<Variable> answer(callExtensionCallback(GET_META_PROPERTY, scope));
    auto meta = std::make_unique<MetaData>(0);
    meta->e_primaryType = MetaType::VARIANT;
    if (answer->get_type() == Variable::METATYPE) {
        meta->e_primaryType = answer->get_metatype();
        meta->setPrimaryClassname(answer->get_metatype_classname());
    }
    return m_MetaCache->insert_property_meta(scope, std::move(meta));
}

// ---- writing replies ------------------------------------------------------------------------

void Gateway::dynamicMarshalReturnValue(Variable* value, const Variable* className) {
    BufferWriter* out = m_outstream->wire;
    // Three reply forms follow: "value" then a datatype, with null included; "value" then a list's
    // raw bytes; or "object" then a reference.
    if (value == nullptr || value->is_datatype()) {
        out->set("value");
        out->set(value);
        return;
    }
    if (value->get_type() == Variable::VARNLIST) {
        auto* list = static_cast<VARNList*>(value->get_core_object());
        out->set("value");
        // A list with no data is written as zero bytes rather than dereferencing a null buffer.
        out->set(list && list->data() ? list->data() : reinterpret_cast<const unsigned char*>(""),
                 list && list->data() ? static_cast<size_t>(list->size()) : 0);
        return;
    }
    // Only non-null host objects can be sent by reference; anything else is refused with the
    // value's text.
    if (value->get_type() != Variable::EXT_OBJECT || value->get_pointer() == nullptr) {
        throw CoreException(ERROR_BAD_ARG, L"the host returned a value that cannot be sent: " + value->toString());
    }
    // The object is looked up in the connection's registry together with the class name from the
    // metadata.
    uint64_t oref = m_connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(value, className);
    out->set("object");
    out->setAsOref(static_cast<unsigned long long>(oref));
}

void Gateway::marshalListItem(Variable* item, bool tagged) {
    BufferWriter* out = m_outstream->wire;
    // With tagged set (mixed lists) each element is preceded by a null tag or by "obj", so the
    // receiver can tell values from references; value and object lists send bare elements.
    if (item == nullptr || item->is_datatype()) {
        if (tagged) out->setNull();
        out->set(item);
    } else if (item->get_type() == Variable::VARNLIST) {
        auto* list = static_cast<VARNList*>(item->get_core_object());
        if (tagged) out->setNull();
        out->set(list && list->data() ? list->data() : reinterpret_cast<const unsigned char*>(""),
                 list && list->data() ? static_cast<size_t>(list->size()) : 0);
    } else if (item->get_type() == Variable::EXT_OBJECT && item->get_pointer() != nullptr) {
        uint64_t oref = m_connection->registry_NetRemoteObject_VARNObject_get_oref_from_object(item, nullptr);
        if (tagged) out->set("obj");
        // Inside a list a reference is written as a plain integer, unlike the setAsOref form of a
        // single returned object.
        out->set(static_cast<long>(oref));
    } else {
        throw CoreException(ERROR_BAD_ARG, L"the host returned a list element that cannot be sent: " + item->toString());
    }
}

void Gateway::dynamicMarshalCollectionReturnValue(Variable* scope, int64_t type) {
    BufferWriter* out = m_outstream->wire;
    switch (static_cast<CollectionType>(type)) {
        case CollectionType::BYTE_STREAM: {
            // Byte stream: the length comes first, then the bytes are fetched in ranges of at most
            // s_STREAM_CHUNK.
            HostResult length{callExtensionCallback(GET_COLLECTION_LENGTH, scope)};
            int64_t total = integerOf(length.v);
            if (total < 0) throw CoreException("the host reported a negative stream length");
            out->set("bstream");
            out->set(static_cast<long>(total));
            for (int64_t offset = 0; offset < total; offset += s_STREAM_CHUNK) {
                // For example, a total of 7,000,000 is asked for as 3,000,000 at 0, 3,000,000 at
                // 3,000,000 and 1,000,000 at 6,000,000.
                int64_t asked = std::min(total - offset, s_STREAM_CHUNK);
                std::unique_ptr<Variable> range(Variable::new_array(2, Variable::new_integer(static_cast<long long>(offset)),
                                                                    Variable::new_integer(static_cast<long long>(asked))));
                HostResult chunk{callExtensionCallback(GET_RANGE_DATA, scope, range.get())};
                // A BYTES result is borrowed as it is; any other kind is converted, and a failed
                // conversion is caught by the length check below.
                std::unique_ptr<Variable> bytes(chunk.v->get_type() == Variable::BYTES ? chunk.v->make_clone_BORROW()
                                                                                     : chunk.v->convert_to_bytes_variable());
                // A short or long range would shift every byte after it.
                if (!bytes || bytes->get_length() != static_cast<uint64_t>(asked)) {
                    throw CoreException("the host stream gave " + std::to_string(bytes ? bytes->get_length() : 0) +
                                        " bytes where " + std::to_string(asked) + " were asked");
                }
                // The chunks are written back to back after the total, so the receiver reads
                // exactly total bytes.
                out->set(bytes->get_bytes(), static_cast<size_t>(asked));
            }
            return;
        }
        case CollectionType::CHAR_STREAM:
            throw CoreException("Collection CHAR_STREAM not implemented yet");
        case CollectionType::DATATYPE_LIST:
        case CollectionType::OBJECT_LIST:
        case CollectionType::MIXED_LIST: {
            CollectionType kind = static_cast<CollectionType>(type);
            HostResult length{callExtensionCallback(GET_COLLECTION_LENGTH, scope)};
            int64_t n = integerOf(length.v);
            if (n < 0) throw CoreException("the host reported a negative list length");
            // The tag tells the server the list kind: value, object or mixed.
            out->set(kind == CollectionType::DATATYPE_LIST ? "vlist" : kind == CollectionType::OBJECT_LIST ? "olist" : "mlist");
            out->set(static_cast<long>(n));
            // Elements are fetched one host call per index, from 0 to n - 1, each released after
            // it is written.
            for (int64_t i = 0; i < n; ++i) {
                std::unique_ptr<Variable> index(Variable::new_integer(static_cast<long long>(i)));
                HostResult item{callExtensionCallback(GET_INDEX_DATA, scope, index.get())};
                marshalListItem(item.v, kind == CollectionType::MIXED_LIST);
            }
            return;
        }
        default:
            throw CoreException("Collection type not supported");
    }
}

// A nested request inside the running one: the server sends the contents of
// its list or stream and the host collection is filled from them.
void Gateway::dynamicUnmarshalCollectionParameter(Variable* scope, const std::wstring& orefText) {
    // The kind of collection is taken from the class in the reference text; any other class is
    // refused before anything is sent.
    bool binaryStream = endsWith(orefText, L"@%Library.GlobalBinaryStream");
    bool charStream = endsWith(orefText, L"@%Library.GlobalCharacterStream");
    bool list = endsWith(orefText, L"@%Library.ListOfDataTypes") || endsWith(orefText, L"@%Library.ListOfObjects");
    if (!binaryStream && !charStream && !list) throw CoreException("Argument is invalid");

    // The connection lock is held from send to reply, so this nested exchange cannot interleave
    // with other traffic on the same connection.
    std::lock_guard<std::recursive_mutex> hold(m_connection->getLock());
    OutStream* request = m_connection->getOutStream();
    InStream* answer = m_connection->getInStream();
    if (request == nullptr || answer == nullptr) throw CoreException(ERROR_CONNECTION_CLOSED);
    request->wire->writeHeaderGateway(list ? GW_MESSAGE_GET_LIST : GW_MESSAGE_GET_STREAM);
    request->wire->set(orefText);
    // A fresh sequence number ties the reply to this nested request; readMessageGateway waits for
    // that reply.
    int seq = m_connection->getNewSequenceNumber();
    request->send(seq);
    answer->readMessageGateway(seq);
    BufferReader* in = answer->wire;
    // The reply starts with a status string; "error" is followed by the server's message, and any
    // other status goes on to the length.
    if (in->getWideString() == L"error") throw CoreException(in->getWideString());
    int64_t total = in->getInt();
    if (total < 0) throw CoreException(ERROR_MESSAGE_INVALID, "the server announced a negative length");

    if (list) {
        HostResult length{callExtensionCallback(GET_COLLECTION_LENGTH, scope)};
        // Only indices both sides have are set. For example, 5 from the server and 3 in the host
        // collection set indices 0 to 2; the remaining items are left unread.
        int64_t n = std::min(total, integerOf(length.v));
        for (int64_t i = 0; i < n; ++i) {
            if (in->isEnd()) throw CoreException(ERROR_MESSAGE_INVALID, "the server's list ended before its announced count");
            std::unique_ptr<Variable> item(in->get());
            // Items that are references become host objects; other items are moved out of the
            // unique_ptr into the pair.
            Variable* value = item->is_oref() ? objectOf(item.get()) : item.release();
            Arguments pair{Variable::new_array(2, Variable::new_integer(static_cast<long long>(i)), value)};
            // The pair's destructor then releases the index and the value, DECREF'ing an object
            // value once the host has stored it.
            HostResult done{callExtensionCallback(SET_INDEX_DATA, scope, pair.v)};
        }
        return;
    }
    int64_t offset = 0;
    while (offset < total) {
        // A chunk that adds nothing, or a body that ends early, would
        // otherwise keep this loop reading forever or past the message.
        if (in->isEnd()) throw CoreException(ERROR_MESSAGE_INVALID, "the server's stream ended before its announced length");
        // Binary streams read byte chunks and character streams read wide strings; the chunk is
        // written at the running offset.
        Variable* chunk = binaryStream ? in->getVariable(MetaType::NON_NULL_BYTES) : Variable::new_string(in->getWideString());
        int64_t length = static_cast<int64_t>(chunk->get_length());
        if (length == 0) {
            delete chunk;
            throw CoreException(ERROR_MESSAGE_INVALID, "the server sent an empty stream chunk");
        }
        // The range array takes ownership of the chunk, so it is freed with the array.
        std::unique_ptr<Variable> range(Variable::new_array(2, Variable::new_integer(static_cast<long long>(offset)), chunk));
        HostResult done{callExtensionCallback(SET_RANGE_DATA, scope, range.get())};
        // The offset moves by what actually arrived, so chunks of any size cover the total; the
        // loop ends once offset reaches or passes it.
        offset += length;
    }
}

// ---- the handlers ---------------------------------------------------------------------------

void Gateway::connect() {
    BufferReader* in = m_instream->wire;
    bool sharedMemory = false;
    std::wstring shmHost;
    try {
        // The first field is read and discarded.
        in->getInt();
        bool unicode = in->getInt() == 1;
        std::string charset = in->getAsciiString();
        ConnectionInformation info = m_connection->information();
        const auto& locales = ConnectionInformation::toVARNLocale;
        auto found = locales.find(unicode ? std::string("Unicode") : charset);
        // Unicode is looked up when the unicode flag is 1, otherwise the charset name; a charset
        // not in the table also falls back to Unicode.
        info.locale = found == locales.end() ? Unicode : found->second;
        info.serverJobNum = in->getWideString();
        std::wstring ns = in->getWideString();
        // Modules listed in CONNECT are loaded with the process-wide flag false.
        uint64_t modules = checkedCount(in, "module");
        for (uint64_t i = 0; i < modules; ++i) {
            std::unique_ptr<Variable> name(Variable::new_string(in->getWideString()));
            std::unique_ptr<Variable> processWide(Variable::new_bool(false));
            deleteExtensionVariable(callExtensionCallback(LOAD_PACKAGE, name.get(), processWide.get()));
        }
        // The disable flag must be stored before registerOutputRedirect runs.
        m_connection->m_disableOutputRedirect = in->getBool();
        registerOutputRedirect();
        // This flag is read and discarded.
        in->getBool();
        int version = static_cast<int>(in->getInt());
        // Each trailing field is read only when the body goes on, so a CONNECT that ends earlier
        // leaves it empty.
        if (!in->isEnd()) info.varnInstallDir = in->getWideString();
        if (!in->isEnd()) shmHost = in->getWideString();
        // A host without the "SHM|" prefix is dropped; compare on a shorter string simply fails,
        // so an empty one is cleared too.
        if (shmHost.compare(0, 4, L"SHM|") != 0) shmHost.clear();
        // Shared memory counts as asked for when an install directory or a usable host is present.
        sharedMemory = !info.varnInstallDir.empty() || !shmHost.empty();
        bool compact = !in->isEnd() && in->getBool();
        log(L" >> CONNECT");

        // A peer asking above s_HIGHEST_PROTOCOL is answered with s_HIGHEST_PROTOCOL; a lower
        // request is kept.
        version = std::min(version, s_HIGHEST_PROTOCOL);
        info.protocolVersion = version;
        // Compact doubles need both a new enough version and the peer's flag.
        info.compactDouble = version >= COMPACT_DOUBLE_SUPPORT_PROTOCOL_VERSION && compact;
        m_connection->setGatewaySession(info, ns);
        // Both streams take the negotiated information before the reply is written, so the reply
        // and every later message use its encoding.
        m_instream->wire->setConnectionInfo(info);
        m_outstream->wire->setConnectionInfo(info);
        m_outstream->wire->setCompactDoubleEnabled(info.compactDouble);

        BufferWriter* out = m_outstream->wire;
        out->writeHeaderGateway(GW_MESSAGE_CONNECT);
        // The agreed version is written twice.
        out->set(static_cast<long>(version));
        out->set(static_cast<long>(version));
        if (version >= kNoSharedMemoryBeforeVersion) {
            out->set(sharedMemory ? 1L : 0L);
            out->set(m_serverName);
        } else if (sharedMemory) {
            out->set(1L);
        }
    } catch (const CoreException& e) {
        // After a failure no move to shared memory is tried; replyException gives the reply the
        // error in place of the CONNECT answer.
        sharedMemory = false;
        replyException(e.wwhat());
    } catch (const std::exception& e) {
        sharedMemory = false;
        replyException(CoreException::widen(e.what()));
    }
    // CONNECT answers itself: the message loop sends no reply after it.
    std::lock_guard<std::recursive_mutex> hold(m_connection->getLock());
    // The reply goes out with the request's sequence number, under the connection lock like any
    // other send.
    m_outstream->send(m_outstream_sequence_number);
    log(L" << CONNECT");
    // The server offered its channel before replying; when it cannot be
    // reached the session goes on over its socket, as a client's does.
    if (sharedMemory) {
        // The move comes only after the reply is sent, so the server gets its answer on the socket
        // it asked on.
        bool moved = m_connection->moveGatewaySessionToSharedMemory(shmHost);
        log(moved ? L" -- on shared memory" : L" -- shared memory unavailable, staying on TCP");
    }
}

void Gateway::loadModules() {
    BufferReader* in = m_instream->wire;
    // The count comes as text with an optional ":system" suffix; for example "3:system" loads
    // three modules process-wide and "3" loads them for this session only.
    std::wstring countText = in->getWideString();
    bool processWide = endsWith(countText, L":system");
    // 7 is the length of ":system".
    if (processWide) countText.resize(countText.size() - 7);
    // std::stoi throws std::invalid_argument or std::out_of_range on text that is not a number.
    int count = std::stoi(countText);
    if (count < 0 || static_cast<uint64_t>(count) > remaining(in)) {
        throw CoreException(ERROR_MESSAGE_INVALID, "invalid module count " + std::to_string(count));
    }
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<Variable> name(Variable::new_string(in->getWideString()));
        std::unique_ptr<Variable> flag(Variable::new_bool(processWide));
        deleteExtensionVariable(callExtensionCallback(LOAD_PACKAGE, name.get(), flag.get()));
    }
    // The reply is the header alone.
    m_outstream->wire->writeHeaderGateway(GW_MESSAGE_LOAD_PACKAGES);
}

void Gateway::executeConstructor() {
    BufferReader* in = m_instream->wire;
    readReleaseList();
    // The server picks the reference under which the new object will be known.
    int64_t oref = in->getInt();
    std::unique_ptr<Variable> classname(in->get());
    uint64_t n = checkedCount(in, "argument");
    log(L" >> EXECUTE_CONSTRUCTOR: " + textOf(classname.get()));
    // The check follows the log line, so a refused request still shows up in the log.
    if (oref <= 0) throw CoreException(ERROR_MESSAGE_INVALID, "invalid object reference for a new object");
    const MetaData* meta = constructorMeta(classname.get(), n);
    Arguments arguments{dynamicUnmarshalParameters(n, meta)};
    HostResult object{callExtensionCallback(EXECUTE_CONSTRUCTOR, classname.get(), arguments.v)};
    // Only a non-null host object can be registered; any other result is refused, and HostResult
    // releases it.
    if (object.v->get_type() != Variable::EXT_OBJECT || object.v->get_pointer() == nullptr) {
        throw CoreException("Invalid object returned by EXECUTE_CONSTRUCTOR");
    }
    // Arguments are released once construction has succeeded; on any throw above, the guard's
    // destructor releases them instead.
    arguments.releaseNow();
    // The new object is registered under the server's reference, with the class name it was
    // constructed from.
    m_connection->registry_NetRemoteObject_insert(static_cast<uint64_t>(oref), object.v, classname.get());
    // As in each handler, closed references are released after the host call and before the reply
    // is written.
    m_connection->release_closed_OREFs(false);
    BufferWriter* out = m_outstream->wire;
    out->writeHeaderGateway(GW_MESSAGE_DYNAMIC_EXECUTE_CONSTRUCTOR);
    out->set("end");
    redirectOutput();
}

// A property request's target: the released objects, the primary scope and the
// property name read, the scope the host is called with, and its metadata.
Variable* Gateway::readPropertyScope(const wchar_t* request, const MetaData*& meta) {
    BufferReader* in = m_instream->wire;
    readReleaseList();
    std::unique_ptr<Variable> primary(in->get());
    std::unique_ptr<Variable> name(in->get());
    // Called only to validate the primary scope, so a null or non-text scope is reported before a
    // null name.
    get_oref_from_primary_scope(primary.get());
    if (name->is_none()) throw CoreException("Property name cannot be null");
    log(std::wstring(L" >> ") + request + L": " + textOf(name.get()));
    std::unique_ptr<Variable> scope(buildScope(primary.get(), name.get()));
    // The metadata is looked up with the built scope, so its cache key includes the class and the
    // property name.
    meta = propertyMeta(scope.get());
    return scope.release();
}

void Gateway::executeGet() {
    const MetaData* meta = nullptr;
    std::unique_ptr<Variable> scope(readPropertyScope(L"EXECUTE_GET_PROPERTY", meta));
    HostResult value{callExtensionCallback(EXECUTE_GET_PROPERTY, scope.get())};
    m_connection->release_closed_OREFs(false);
    m_outstream->wire->writeHeaderGateway(GW_MESSAGE_DYNAMIC_EXECUTE_GET);
    // The property's class name lets a returned object be registered with its class.
    dynamicMarshalReturnValue(value.v, meta->v_primaryClassname);
    redirectOutput();
}

void Gateway::executeSet() {
    const MetaData* meta = nullptr;
    std::unique_ptr<Variable> scope(readPropertyScope(L"EXECUTE_SET_PROPERTY", meta));
    // The value is decoded with the property's own type and kept in a one-element array so that
    // the Arguments guard releases it.
    Arguments value{Variable::new_array(1, dynamicUnmarshalOneParameter(meta->e_primaryType))};
    // The host receives the value itself, not the array.
    HostResult done{callExtensionCallback(EXECUTE_SET_PROPERTY, scope.get(), value.v->get_array_item(0))};
    value.releaseNow();
    m_connection->release_closed_OREFs(false);
    m_outstream->wire->writeHeaderGateway(GW_MESSAGE_DYNAMIC_EXECUTE_SET);
    redirectOutput();
}

Variable* Gateway::executeUtility(const std::wstring& method, uint64_t count, bool& handled) {
    handled = true;
    // Library-level calls on the class "Utility" are answered without the host; handled is reset
    // when the name matches none of them.
    if (method == L"getGatewayThreadCount") return Variable::new_integer(runningThreadCount());
    if (method == L"dumpProxyMaps") return Variable::new_string(m_connection->dump_proxy_maps());
    if (method == L"flushClosedVARNObjects") {
        m_connection->release_closed_OREFs(true);
        return Variable::new_bool(true);
    }
    if (method == L"castAs") {
        // castAs takes exactly an object, a class name and a reference, and registers the object
        // again under that reference and class.
        if (count != 3) throw CoreException(L"Method not found: castAs(" + std::to_wstring(count) + L")");
        Arguments arguments{Variable::new_array(3)};
        delete arguments.v->set_array_item(0, dynamicUnmarshalOneParameter(MetaType::VARIANT));
        delete arguments.v->set_array_item(1, dynamicUnmarshalOneParameter(MetaType::STRING));
        delete arguments.v->set_array_item(2, dynamicUnmarshalOneParameter(MetaType::INTEGER));
        Variable* object = arguments.v->get_array_item(0);
        int64_t oref = integerOf(arguments.v->get_array_item(2));
        // A non-object first argument, or a reference of zero or below, is refused before the
        // registry is touched.
        if (object->get_type() != Variable::EXT_OBJECT || oref <= 0) throw CoreException("Argument is invalid");
        m_connection->registry_NetRemoteObject_insert(static_cast<uint64_t>(oref), object, arguments.v->get_array_item(1));
        return Variable::new_bool(true);
    }
    handled = false;
    return nullptr;
}

Variable* Gateway::executeCollectionMethod(const std::wstring& method, Variable* scope, uint64_t count, bool& handled) {
    handled = true;
    // An instance scope has a non-null object in slot 1; the collection methods work only on
    // instances.
    bool instance = scope->get_array_item(1)->get_pointer() != nullptr;
    auto notFound = [&] {
        return CoreException(L"Method not found: " + method + L"(" + std::to_wstring(count) + L")");
    };
    if (method == L"%len") {
        if (!instance || count != 0) throw notFound();
        return callExtensionCallback(GET_COLLECTION_LENGTH, scope);
    }
    if (method == L"%get") {
        if (!instance || count != 1) throw notFound();
        Arguments key{Variable::new_array(1, dynamicUnmarshalOneParameter(MetaType::VARIANT))};
        return callExtensionCallback(GET_INDEX_DATA, scope, key.v->get_array_item(0));
    }
    if (method == L"%set") {
        if (!instance || count != 2) throw notFound();
        Arguments pair{Variable::new_array(2)};
        delete pair.v->set_array_item(0, dynamicUnmarshalOneParameter(MetaType::VARIANT));
        delete pair.v->set_array_item(1, dynamicUnmarshalOneParameter(MetaType::VARIANT));
        // The old value is read first so %set can return it.
        HostResult previous{callExtensionCallback(GET_INDEX_DATA, scope, pair.v->get_array_item(0))};
        // Key and value stay alive until the host has stored them.
        HostResult done{callExtensionCallback(SET_INDEX_DATA, scope, pair.v)};
        Variable* result = previous.v;
        // Ownership moves out of the guard, so the caller's HostResult releases the previous
        // value.
        previous.v = nullptr;
        return result;
    }
    handled = false;
    return nullptr;
}

void Gateway::executeMethod() {
    BufferReader* in = m_instream->wire;
    readReleaseList();
    std::unique_ptr<Variable> primary(in->get());
    std::unique_ptr<Variable> name(in->get());
    get_oref_from_primary_scope(primary.get());
    if (name->is_none()) throw CoreException("Method name cannot be null");
    uint64_t n = checkedCount(in, "argument");
    std::wstring method = textOf(name.get());
    log(L" >> EXECUTE_METHOD: " + method);
    std::unique_ptr<Variable> scope(buildScope(primary.get(), name.get()));
    bool instance = scope->get_array_item(1)->get_pointer() != nullptr;
    auto notFound = [&] {
        return CoreException(L"Method not found: " + method + L"(" + std::to_wstring(n) + L")");
    };

    BufferWriter* out = m_outstream->wire;
    bool handled = false;
    // Library results are deleted plainly, host results released through HostResult; executeMethod
    // returns whichever of the two is set.
    std::unique_ptr<Variable> own;  // results the library made itself
    HostResult hosts;               // results the host made
    const Variable* className = nullptr;
    // -1 means no collection is returned; %getall sets it to the host's collection type.
    int64_t collectionType = -1;
    // Dispatch order: Utility calls (static, class "Utility" only), collection methods, %getall,
    // %setall, and last an ordinary host method.
    if (!instance && textOf(scope->get_array_item(0)) == L"Utility") own.reset(executeUtility(method, n, handled));
    if (!handled) hosts.v = executeCollectionMethod(method, scope.get(), n, handled);
    if (!handled && method == L"%getall") {
        if (!instance || n != 0) throw notFound();
        HostResult type{callExtensionCallback(GET_COLLECTION_TYPE, scope.get())};
        collectionType = integerOf(type.v);
        // A type of 0 means the object is no collection, so %getall is reported as not found.
        if (collectionType == 0) throw notFound();
        handled = true;
    }
    if (!handled && method == L"%setall") {
        if (!instance || n != 1) throw notFound();
        // The %setall argument is read raw, without metadata, because it must be a reference
        // string naming the server's collection.
        std::unique_ptr<Variable> argument(in->get());
        std::wstring orefText = isText(argument.get()) ? textOf(argument.get()) : std::wstring();
        if (orefText.empty()) throw CoreException("Argument is invalid");
        // The server's reference is passed to close_unused_OREF before the contents are fetched.
        m_connection->close_unused_OREF(leadingReference(orefText));
        dynamicUnmarshalCollectionParameter(scope.get(), orefText);
        // %setall returns none, which the reply writes as a null value.
        own.reset(Variable::new_none());
        handled = true;
    }
    if (!handled) {
        const MetaData* meta = methodMeta(scope.get(), n);
        className = meta->v_primaryClassname;
        Arguments arguments{dynamicUnmarshalParameters(n, meta)};
        // An ordinary method decodes its arguments by the host's metadata; the arguments are
        // released only after the call returns.
        hosts.v = callExtensionCallback(EXECUTE_METHOD, scope.get(), arguments.v);
        arguments.releaseNow();
    }
    m_connection->release_closed_OREFs(false);
    out->writeHeaderGateway(GW_MESSAGE_DYNAMIC_EXECUTE_METHOD);
    if (collectionType >= 0) {
        // %getall writes the whole collection in place of a single value.
        dynamicMarshalCollectionReturnValue(scope.get(), collectionType);
    } else {
        dynamicMarshalReturnValue(own ? own.get() : hosts.v, className);
    }
    // "end" closes the method reply, as it does the constructor reply.
    out->set("end");
    // Output is redirected after the reply body is complete.
    redirectOutput();
}

}  // namespace pantu
