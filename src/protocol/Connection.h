// Connection — one logged-in session with a server: the device, the
// connection's own stream pair, what was asked for and what was negotiated,
// sequence numbers, the session requests, and the registries of object
// references that cross the link in both directions.
//
// Threads may share a connection: each request runs under its lock. Closing
// is safe from any thread while another waits for a reply: the link is cut
// off first, which ends that wait with ERROR_CONNECTION_CLOSED, and the
// session is torn down once the lock is free.
#ifndef PANTU_PROTOCOL_CONNECTION_H
#define PANTU_PROTOCOL_CONNECTION_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pantucore.h"
#include "protocol/ConnectionInformation.h"
#include "protocol/ConnectionParameters.h"
#include "protocol/RequestHandler.h"
#include "protocol/SessionExtension.h"

namespace pantu {

class BufferWriter;
class Device;
class InStream;
class LogFileStream;
class MessageHeader;
class OutStream;

class Connection : public CoreObject {
public:
    // How many released server object references a connection collects
    // before it sends their release to the server unasked. A process-wide
    // option that the host may change while connections run.
    static inline std::atomic<uint64_t> closed_proxy_update_threshold{100};

    // With a device (an accepted gateway session) host, port and time-out are
    // taken from it. The connection owns the device; `handler` (borrowed)
    // serves the server's requests on the constructing thread.
    Connection(Device* device, RequestHandler* handler);
    ~Connection() override;
    static Connection* createConnection();

    // Fails with ERROR_BAD_ARG unless 1 <= port <= 65535. The message is the
    // one callers have always matched on, though it words the bounds loosely.
    static void checkPort(int port);
    // How the threads of every connection get their server-request handler
    // (installed by the layer that serves those requests); null: none can be
    // served, and a server request fails the call and closes the connection.
    static void setRequestHandlerFactory(RequestHandler::Factory factory) { s_requestHandlerFactory = factory; }

    void connect(const std::wstring& hostname, int port, const std::wstring& ns, const std::wstring& username,
                 const std::wstring& password, int timeout, bool sharedmemory, const std::wstring& logfile,
                 const wchar_t* sslconfig, bool autoCommit, int isolationLevel,
                 const std::wstring& featureOptionsModifier);
    void close();
    void disconnect();
    bool isClosed() const;
    // Ends the link under a call in progress (from any thread): the waiting
    // call fails at once; the session is torn down by close(). For the
    // gateway listener that stops its sessions; everyone else calls close().
    void cutOff();
    bool isUsingSharedMemory() const { return m_cinfo.isUsingSHM; }

    // Callers hold m_lock.
    int getNewSequenceNumber();
    int getStatementID();

    void send(const unsigned char* buffer, size_t length);
    void receive(unsigned char* buffer, size_t length);
    Device* getDevice() const;
    const void* getDeviceID() const { return getDevice(); }
    LogFileStream* getLogger() const { return m_logger.get(); }
    void setLogStream(const std::wstring& logfile);
    void setLogStream(LogFileStream* logger);

    void commit();
    void rollback();
    void setAutoCommit(const Variable* argument);
    bool getAutoCommit() const { return m_cinput.autoCommit; }
    void check_xdbc_initialization();
    std::wstring toString() const;

    bool isFastSelectOption() const { return (m_cinput.featureOptions & optionFastSelect) != 0; }
    bool isFastInsertOption() const { return (m_cinput.featureOptions & optionFastInsert) != 0; }
    bool isFastOption() const { return isFastSelectOption() || isFastInsertOption(); }
    int32_t getFeatureOption() const { return m_cinput.featureOptions; }

    const ConnectionParameters& parameters() const { return m_cinput; }
    const ConnectionInformation& information() const { return m_cinfo; }
    // A gateway session takes what the server announced in its CONNECT.
    void setGatewaySession(const ConnectionInformation& info, const std::wstring& ns);
    // Moves a gateway session onto the shared-memory channel the server
    // offered, after the CONNECT reply has gone out; true when it moved. A
    // host string "SHM|..." names the channel and becomes the session's host.
    bool moveGatewaySessionToSharedMemory(const std::wstring& shmHost);
    int getJob() const { return m_job; }
    std::recursive_mutex& getLock() { return m_lock; }
    InStream* getInStream() const { return m_instream.get(); }
    OutStream* getOutStream() const { return m_outstream.get(); }
    // The state a layer above keeps for this session, made by `make` on the
    // first call (from any thread) and told when the session closes. One
    // slot, used by the SQL layer for its statement caches: a call with
    // another maker fails, so the state is always of the maker's type.
    SessionExtension& extension(std::unique_ptr<SessionExtension> (*make)()) {
        // Asked for on every statement: once made, the slot is read without
        // the lock.
        SessionExtension* made = m_extensionMade.load(std::memory_order_acquire);
        if (made != nullptr && m_extensionMaker == make) return *made;
        return makeExtension(make);
    }

    // Feature options from the caller's modifier text ("", "32", "+2", "-32").
    static int32_t computeFeatureOptions(const std::wstring& modifier);
    // TEST HOOK, not for production callers: feature options the next
    // login asks for in place of those the modifier gives, which offers
    // redirected output only: the fast layouts are asked for this way, by
    // internal callers and tests. A negative value goes back to the modifier.
    void requestFeatureOptions(int32_t options) { m_featureOptionsOverride = options; }
    // When on, connect refuses to send the login over a link that is neither
    // encrypted nor to this machine: the scrambled credentials can be read
    // back by anyone on the path.
    void refusePlainLogin(bool refuse) { m_refusePlainLogin = refuse; }
    // Scrambles a user name or password for the login message.
    static std::u16string scramble(const std::wstring& text, VARNLocale locale);
    // The shared-memory channel named by a host string "SHM|a|b|NAME|...":
    // the fourth field in upper case, empty when the string is cut short.
    static std::wstring sharedMemoryName(const std::wstring& hostString);

    // ---- object registries -------------------------------------------------
    void* registry_map_oref_to_object(uint64_t oref);
    uint64_t registry_NetRemoteObject_VARNObject_get_oref_from_object(Variable* ev_ext_object, const Variable* type);
    uint64_t registry_VARNObject_get_oref_from_object(const void* object);
    void* registry_NetRemoteObject_get_object_from_oref(uint64_t oref);
    Variable* registry_NetRemoteObject_get_type_from_oref(uint64_t oref);
    void registry_NetRemoteObject_insert(uint64_t oref, Variable* ext_object, const Variable* type);
    void registry_NetRemoteObject_remove_by_oref(uint64_t oref);
    void registry_VARNObject_remove_by_oref(uint64_t oref);
    void close_unused_OREF(uint64_t oref);
    void close_unused_OREF(const std::wstring& oref);
    void release_closed_OREFs(bool force);
    void registry_remove_all();
    std::wstring dump_proxy_maps();
    size_t pendingReleaseCount();
    // The calling thread's handler for server requests, made on first use.
    RequestHandler& requestHandler();

    bool m_disableOutputRedirect = false;

private:
    void checkArguments(int port, const std::wstring& hostname, const std::wstring& ns,
                        const wchar_t* sslconfig) const;
    void connectUnlocked(const std::wstring& hostname, int port, const std::wstring& ns,
                         const std::wstring& username, const std::wstring& password, int timeout, bool sharedmemory,
                         const std::wstring& logfile, const wchar_t* sslconfig, bool autoCommit, int isolationLevel,
                         const std::wstring& featureOptionsModifier);
    void handshake();
    void login(const std::wstring& ns, const std::wstring& username, const std::wstring& password,
               bool autoCommit, int isolationLevel, int32_t featureOptions, const std::wstring* shmHost);
    void readLoginReply(bool withUnretainedInteger);
    static void writeScrambled(BufferWriter* out, const std::u16string& units);
    void establishSharedMemory(const std::wstring& shmHost);
    void sessionRequest(const char* type, bool readReply);
    // Fails with the server's status and text unless the reply's status is 0.
    void checkReplyStatus(int messageType);
    std::wstring replyText();
    void closeWithoutRelease();
    void closeLocked();
    void replaceDevice(std::unique_ptr<Device> device);
    // Calls the host with an EXT_OBJECT of `object` and releases the result.
    void notifyHost(ExtensionCallbackCode code, void* object);

    ConnectionParameters m_cinput;
    ConnectionInformation m_cinfo;
    // Guards the device pointer (replaced by a new connect) against readers
    // in other threads: isClosed(), cutOff(), the time-out setter.
    mutable std::mutex m_deviceLock;
    std::unique_ptr<Device> m_device;
    int m_job = 0;
    int m_seqNum = -1;
    std::atomic<bool> m_open{false};
    bool m_xdbc_initialized = false;
    std::recursive_mutex m_lock;
    std::unique_ptr<InStream> m_instream;
    std::unique_ptr<OutStream> m_outstream;
    std::unique_ptr<LogFileStream> m_logger;
    // extension() when the slot is empty or was made by another maker.
    SessionExtension& makeExtension(std::unique_ptr<SessionExtension> (*make)());
    std::mutex m_extensionLock;
    std::unique_ptr<SessionExtension> m_extension;  // set once, under m_extensionLock
    std::atomic<SessionExtension*> m_extensionMade{nullptr};  // m_extension once set
    std::unique_ptr<SessionExtension> (*m_extensionMaker)() = nullptr;  // set before m_extensionMade
    int nextStatementID = 0;
    int32_t m_featureOptionsOverride = -1;
    bool m_refusePlainLogin = false;
    std::wstring m_sslconfigName;  // keeps the name the device borrows

    std::map<uint64_t, void*> m_registry_NetRemote;
    std::map<uint64_t, std::unique_ptr<Variable>> m_registry_NetRemote_type;
    std::map<uint64_t, void*> m_registry_VARNObject;
    std::vector<uint64_t> m_pending_release_OREF;
    std::recursive_mutex lock_varnobject_closed_oref;
    std::map<std::thread::id, RequestHandler*> m_handler_map;
    // The handlers requestHandler made; they live as long as the connection
    // (the one given to the constructor belongs to its giver).
    std::vector<std::unique_ptr<RequestHandler>> m_created_handlers;
    static inline std::atomic<RequestHandler::Factory> s_requestHandlerFactory{nullptr};
};

}  // namespace pantu

#endif
