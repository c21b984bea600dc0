// The connection's registries of object references: host objects exported to
// the server, host proxies of server objects, and the references waiting to
// be released on the server in one batch.
#include <cstdio>
#include <cwchar>
#include <string>

#include "core/CoreException.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/HostCallback.h"
#include "protocol/InStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutStream.h"

namespace pantu {

namespace {

// The sysio header code that release_closed_OREFs writes ahead of the gateway class and
// %ReleaseObjects method names.
constexpr int VALUE_CLASSMETHOD_CODE = 11;

// A decimal reference text; anything else is refused rather than read as 0.
uint64_t parseReference(const std::wstring& text) {
    // The check before each digit stops the value from wrapping past UINT64_MAX; "007" gives 7,
    // while "", "-1" and "12a" all throw ERROR_NUM quoting the text.
    if (text.empty()) throw CoreException(ERROR_NUM, L"object reference \"" + text + L"\"");
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) {
            throw CoreException(ERROR_NUM, L"object reference \"" + text + L"\"");
        }
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    return value;
}

std::wstring addressText(const void* object) {
    wchar_t text[32];
    // The form %p prints is left to the C library, with or without a leading "0x", so any "0x" is
    // cut and one added back; the result always starts with exactly one "0x".
    std::swprintf(text, 32, L"%p", object);
    return std::wstring(L"0x") + (std::wcsncmp(text, L"0x", 2) == 0 ? text + 2 : text);
}

}  // namespace

// The wrapper is deleted on both the normal and the throwing path; a DECREF result is deleted
// outright, while results of other codes go back through HostCallback::release.
void Connection::notifyHost(ExtensionCallbackCode code, void* object) {
    Variable* wrapper = Variable::new_extension_object(object);
    Variable* result = nullptr;
    try {
        result = HostCallback::call(code, wrapper);
    } catch (...) {
        delete wrapper;
        throw;
    }
    delete wrapper;
    if (code == DECREF) {
        delete result;  // the result of a DECREF is never released again
    } else {
        HostCallback::release(result);
    }
}

// Exported host objects are searched before server proxies; each successful mapping INCREFs the
// object and queues one release of the reference. The registry lock is dropped around every host
// callback so the host may call back into these registries.
void* Connection::registry_map_oref_to_object(uint64_t oref) {
    void* object = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        auto exported = m_registry_NetRemote.find(oref);
        if (exported != m_registry_NetRemote.end()) {
            object = exported->second;
        } else {
            auto proxy = m_registry_VARNObject.find(oref);
            if (proxy != m_registry_VARNObject.end()) object = proxy->second;
        }
    }
    if (object != nullptr) {
        notifyHost(INCREF, object);
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        m_pending_release_OREF.push_back(oref);
        return object;
    }
    // A new server object: the host makes its proxy.
    Variable* self = Variable::new_core_object(this, Variable::BORROW_DATA);
    Variable* reference = Variable::new_string(std::to_wstring(oref));
    Variable* created = nullptr;
    try {
        created = HostCallback::call(CREATE_VARNOBJECT, self, reference);
    } catch (...) {
        delete self;
        delete reference;
        throw;
    }
    delete self;
    delete reference;
    // The pointer is taken before `created` is released at the end; the INCREF below keeps the
    // object alive once that release runs. If the INCREF throws, `created` is released and nothing
    // is registered.
    object = created->get_pointer();
    try {
        notifyHost(INCREF, object);
    } catch (...) {
        HostCallback::release(created);
        throw;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        m_registry_VARNObject[oref] = object;
    }
    HostCallback::release(created);
    return object;
}

// Finds a reference for an object that is already exported with the same type, or that is a known
// proxy. Otherwise the server creates a new object reference, which is registered with the type
// and queued for release.
uint64_t Connection::registry_NetRemoteObject_VARNObject_get_oref_from_object(Variable* ev_ext_object,
                                                                             const Variable* type) {
    void* object = ev_ext_object ? ev_ext_object->get_pointer() : nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        for (const auto& [oref, exported] : m_registry_NetRemote) {
            if (exported != object) continue;
            const Variable* stored = m_registry_NetRemote_type[oref].get();
            bool storedNone = stored == nullptr || stored->is_none();
            // A null `type` matches only a stored none, which is what insert stores for a null
            // type; any other type must compare equal to the stored copy.
            if ((storedNone && type == nullptr) || (stored != nullptr && stored->equals(type))) return oref;
        }
        for (const auto& [oref, proxy] : m_registry_VARNObject) {
            if (proxy == object) return oref;
        }
    }
    uint64_t oref = 0;
    {
        // m_lock keeps this request and its reply from interleaving with other requests on the
        // link; missing streams mean the connection has been closed.
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (!m_outstream || !m_instream) throw CoreException(ERROR_CONNECTION_CLOSED);
        int seq = getNewSequenceNumber();
        BufferWriter* out = m_outstream->wire;
        out->writeMessageType(GW_MESSAGE_CREATE_OBJECT);
        out->set(1L);
        out->set(std::string("%Ruv.Uzoror.Object"));
        m_outstream->send(seq);
        checkReplyStatus(m_instream->readMessageGateway(seq));
        std::wstring answer = m_instream->wire->getWideString();
        // An answer of "error" is followed by the server's message, which becomes the exception
        // text.
        if (answer == L"error") throw CoreException(m_instream->wire->getWideString());
        oref = parseReference(answer);
    }
    // Runs outside m_lock; if another thread exported the same reference meanwhile, insert keeps
    // that first entry.
    registry_NetRemoteObject_insert(oref, ev_ext_object, type);
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    m_pending_release_OREF.push_back(oref);
    return oref;
}

// Returns 0 when the object has no proxy; close_unused_OREF likewise treats 0 as no reference.
uint64_t Connection::registry_VARNObject_get_oref_from_object(const void* object) {
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    for (const auto& [oref, proxy] : m_registry_VARNObject) {
        if (proxy == object) return oref;
    }
    return 0;
}

void* Connection::registry_NetRemoteObject_get_object_from_oref(uint64_t oref) {
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    auto it = m_registry_NetRemote.find(oref);
    return it == m_registry_NetRemote.end() ? nullptr : it->second;
}

Variable* Connection::registry_NetRemoteObject_get_type_from_oref(uint64_t oref) {
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    auto it = m_registry_NetRemote_type.find(oref);
    // Null both for an unknown reference and for an empty type slot.
    return (it == m_registry_NetRemote_type.end() || !it->second) ? nullptr : it->second->make_clone_BORROW();
}

// The host callbacks run outside the lock, between the duplicate check and the store. The type is
// cloned by copy, so the caller's type may go away afterwards; a null type is stored as none.
void Connection::registry_NetRemoteObject_insert(uint64_t oref, Variable* ext_object, const Variable* type) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        if (m_registry_NetRemote.count(oref) != 0) return;  // the first export keeps its entries
    }
    void* object = ext_object ? ext_object->get_pointer() : nullptr;
    notifyHost(INCREF, object);
    notifyHost(ADDED_TO_OBJECT_REGISTRY, object);
    std::unique_ptr<Variable> storedType(type ? type->make_clone_COPY() : Variable::new_none());
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    m_registry_NetRemote[oref] = object;
    m_registry_NetRemote_type[oref] = std::move(storedType);
}

// Unknown references are ignored, so a second removal never DECREFs an object twice; the host is
// told only after the entries are erased.
void Connection::registry_NetRemoteObject_remove_by_oref(uint64_t oref) {
    void* object = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        auto it = m_registry_NetRemote.find(oref);
        if (it == m_registry_NetRemote.end()) return;
        object = it->second;
        m_registry_NetRemote.erase(it);
        m_registry_NetRemote_type.erase(oref);
    }
    notifyHost(DECREF, object);
    notifyHost(REMOVED_FROM_OBJECT_REGISTRY, object);
}

void Connection::registry_VARNObject_remove_by_oref(uint64_t oref) {
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    m_registry_VARNObject.erase(oref);
    // The reference is queued even when no proxy was registered under it.
    m_pending_release_OREF.push_back(oref);
}

void Connection::close_unused_OREF(uint64_t oref) {
    if (oref == 0) return;
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    m_pending_release_OREF.push_back(oref);
}

void Connection::close_unused_OREF(const std::wstring& oref) { close_unused_OREF(parseReference(oref)); }

size_t Connection::pendingReleaseCount() {
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    return m_pending_release_OREF.size();
}

// Below the threshold, and unless forced, nothing is sent. Otherwise the queued references go to
// the server as one list; the reply lists those it closed, which are dropped from the exported
// registry. A send or read failure throws before the queue is trimmed, so the batch stays queued.
void Connection::release_closed_OREFs(bool force) {
    std::vector<uint64_t> batch;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        if (m_pending_release_OREF.empty()) return;
        if (!force && m_pending_release_OREF.size() < closed_proxy_update_threshold.load(std::memory_order_relaxed)) return;
        batch = m_pending_release_OREF;
    }
    std::wstring list;
    // A batch {5, 9} gives ",5,9", with a leading comma before each reference.
    for (uint64_t oref : batch) list += L"," + std::to_wstring(oref);

    std::wstring closed;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        if (!m_outstream || !m_instream) throw CoreException(ERROR_CONNECTION_CLOSED);
        BufferWriter* out = m_outstream->wire;
        out->writeHeaderSysio(VALUE_CLASSMETHOD_CODE);
        out->set(std::string("%Ruv.Uzoror.Gateway"));
        out->set(std::string("%ReleaseObjects"));
        out->set(1L);
        out->set(list);
        int seq = getNewSequenceNumber();
        m_outstream->send(seq);
        m_instream->readMessageSysio(seq, 0);
        closed = m_instream->wire->getWideString();
    }
    {
        // Only what was sent leaves the list; references queued meanwhile stay.
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        // New references are appended at the back, so the batch is the front of the list; min
        // covers a list that registry_remove_all emptied meanwhile.
        size_t n = std::min(batch.size(), m_pending_release_OREF.size());
        m_pending_release_OREF.erase(m_pending_release_OREF.begin(), m_pending_release_OREF.begin() + n);
    }
    size_t start = 0;
    // A reply "3,,7" removes 3 and then 7, skipping the empty item; an empty reply gives one empty
    // item and ends the loop.
    while (start <= closed.size()) {
        size_t comma = closed.find(L',', start);
        std::wstring item = closed.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        if (!item.empty()) registry_NetRemoteObject_remove_by_oref(parseReference(item));
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
}

void Connection::registry_remove_all() {
    std::map<uint64_t, void*> exported;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
        // Swapping empties the member map under the lock, so host callbacks made later see no
        // entries.
        exported.swap(m_registry_NetRemote);
        m_registry_NetRemote_type.clear();
        m_registry_VARNObject.clear();
        m_pending_release_OREF.clear();
    }
    // The callbacks run outside the registry lock; a failing host does not
    // stop the others from being released.
    for (const auto& [oref, object] : exported) {
        // Only CoreException is swallowed, so one failing object leaves the others to be released;
        // any other exception ends the loop.
        try {
            notifyHost(DECREF, object);
            notifyHost(REMOVED_FROM_OBJECT_REGISTRY, object);
        } catch (const CoreException&) {
        }
    }
}

// The form is "NetRemoteObjectMap:1 = 0x… as T,2 = 0x…", then "VARNObjectMap:" and
// "PendingReleaseList:" on their own lines; the registry lock is held throughout, including the
// type conversions.
std::wstring Connection::dump_proxy_maps() {
    std::wstring text = L"NetRemoteObjectMap:";
    std::lock_guard<std::recursive_mutex> hold(lock_varnobject_closed_oref);
    bool first = true;
    for (const auto& [oref, object] : m_registry_NetRemote) {
        if (!first) text += L",";
        first = false;
        text += std::to_wstring(oref) + L" = " + addressText(object);
        auto type = m_registry_NetRemote_type.find(oref);
        if (type != m_registry_NetRemote_type.end() && type->second) {
            std::unique_ptr<Variable> wide(type->second->convert_to_wstring_variable());
            if (wide) text += L" as " + wide->get_wstring();
        }
    }
    text += L"\nVARNObjectMap:";
    first = true;
    for (const auto& [oref, object] : m_registry_VARNObject) {
        if (!first) text += L",";
        first = false;
        text += std::to_wstring(oref) + L" = " + addressText(object);
    }
    text += L"\nPendingReleaseList:";
    first = true;
    for (uint64_t oref : m_pending_release_OREF) {
        if (!first) text += L",";
        first = false;
        text += std::to_wstring(oref);
    }
    return text;
}

RequestHandler& Connection::requestHandler() {
    // Threads sharing the connection each find or make their own handler.
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    std::thread::id self = std::this_thread::get_id();
    auto it = m_handler_map.find(self);
    // A thread with no entry, or with a null entry, gets a new handler from the factory; the
    // connection keeps it in m_created_handlers for as long as it lives.
    if (it != m_handler_map.end() && it->second != nullptr) return *it->second;
    // The factory is read once, so a factory installed concurrently takes effect on the next
    // handler made.
    RequestHandler::Factory make = s_requestHandlerFactory;
    if (make == nullptr) {
        throw CoreException(ERROR_GENERAL, "a server request cannot be served: no host extension callback is registered");
    }
    m_created_handlers.push_back(make(*this));
    RequestHandler* handler = m_created_handlers.back().get();
    m_handler_map[self] = handler;
    return *handler;
}

}  // namespace pantu
