// Gateway — serves the server's requests on host objects: the listener of
// the gateway server and its sessions, and the per-thread gateway of a client
// connection that answers requests the server sends while a reply is awaited.
// The host is reached through the process-wide extension callback.
#ifndef PANTU_GATEWAY_GATEWAY_H
#define PANTU_GATEWAY_GATEWAY_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gateway/SessionSlots.h"
#include "pantucore.h"
#include "protocol/HostCallback.h"
#include "protocol/MessageHeader.h"
#include "protocol/RequestHandler.h"

namespace pantu {

class Connection;
class Device;
class InStream;
class LogFileStream;
class PeerFilter;
class MetaCache;
class MetaData;
class OutStream;
class Socket;

class Gateway : public RequestHandler {
public:
    // Request codes: the message types the gateway serves, as the header's
    // two type bytes read as a little-endian number.
    enum Code : int {
        PASSPHRASE = messageTypeValue(GW_MESSAGE_PASSPHRASE),
        CONNECT = messageTypeValue(GW_MESSAGE_CONNECT),
        DISCONNECT = messageTypeValue(GW_MESSAGE_DISCONNECT),
        SHUTDOWN = messageTypeValue(GW_MESSAGE_SHUTDOWN),
        PING = messageTypeValue(GW_MESSAGE_PING),
        BENCHMARK_ECHO = messageTypeValue(GW_MESSAGE_BENCHMARK_ECHO),
        LOAD_PACKAGES = messageTypeValue(GW_MESSAGE_LOAD_PACKAGES),
        DYNAMIC_EXECUTE_CONSTRUCTOR = messageTypeValue(GW_MESSAGE_DYNAMIC_EXECUTE_CONSTRUCTOR),
        DYNAMIC_EXECUTE_METHOD = messageTypeValue(GW_MESSAGE_DYNAMIC_EXECUTE_METHOD),
        DYNAMIC_EXECUTE_GET = messageTypeValue(GW_MESSAGE_DYNAMIC_EXECUTE_GET),
        DYNAMIC_EXECUTE_SET = messageTypeValue(GW_MESSAGE_DYNAMIC_EXECUTE_SET),
    };
    // Largest byte range asked of a host stream at once.
    static constexpr int64_t s_STREAM_CHUNK = 3000000;
    // A CONNECT asking for a newer protocol is served in this one.
    static constexpr int s_HIGHEST_PROTOCOL = PROTOCOL_VERSION;
    // Server requests served inside the waits of one thread, one inside the
    // other: each level costs stack (host code, the callback, a new wait), so
    // a peer that answers every call with one more call is refused past this
    // depth instead of overflowing the stack.
    static constexpr int MAX_REENTRANT_DEPTH = 64;

    // The per-thread gateway of a client connection (borrowed, not owned).
    explicit Gateway(Connection* connection);
    // The connection's factory of per-thread gateways: the thread's host data
    // is initialised before the gateway serves anything.
    static std::unique_ptr<RequestHandler> forClientThread(Connection& connection);
    // A server session over an accepted socket (owned): its own connection.
    Gateway(Socket* socket, const std::wstring& logfile, const unsigned char* passphrase);
    ~Gateway() override;

    // ---- the server ----------------------------------------------------------
    static void createGateway(int port, const wchar_t* logfile, const wchar_t* serverName,
                              const wchar_t* allowedAddress, const wchar_t* sslconfig);
    // "" stays ""; "ssl:<path>" gives <path>; anything else is refused.
    static std::wstring get_sslconfig(const std::wstring& argument);
    // A passphrase's bytes (the PASSPHRASE message carries them in its header).
    static constexpr size_t s_PASSPHRASE_BYTES = 8;
    // From VARN_GATEWAY_PASSPHRASE: false when unset or empty, else exactly
    // 16 hexadecimal digits into `out`.
    static bool get_passphrase(unsigned char out[s_PASSPHRASE_BYTES]);
    // Running gateway session threads.
    static int runningThreadCount();

    // Listener limits, read from the environment when the server starts:
    //   VARN_GATEWAY_MAX_SESSIONS    authenticated sessions served at once
    //                                (default 64); a peer arriving while all
    //                                are taken is turned away. As many more
    //                                peers may be waiting to authenticate; a
    //                                newer one pushes out the one that has
    //                                waited longest
    //   VARN_GATEWAY_AUTH_TIMEOUT    seconds a new peer has to send its first
    //                                message, the passphrase when there is one
    //                                (default 5)
    //   VARN_GATEWAY_LOGIN_TIMEOUT   seconds a new session has to send CONNECT
    //                                (default 30; 0 waits without limit)
    //   VARN_GATEWAY_NO_PASSPHRASE=1 run without a passphrase; allowed only on
    //                                a loopback address
    //   VARN_GATEWAY_SHUTDOWN_EXITS=1 a SHUTDOWN without its flag may end the
    //                                host process; otherwise it is refused
    //   VARN_GATEWAY_STOP_WAIT       seconds a stopped listener lets running
    //                                sessions go on (default 10); then those
    //                                blocked in a read are woken and ended
    struct Limits {
        int maxSessions = 64;
        int authTimeoutSeconds = 5;
        int loginTimeoutSeconds = 30;
        bool noPassphrase = false;
        bool shutdownExits = false;
        int stopWaitSeconds = 10;
    };
    static Limits readLimits();
    // 127.x.x.x, ::1 and localhost.
    static bool isLoopback(const std::wstring& address);
    // How long a stopped listener waits for the sessions it woke before it
    // leaves those still running host code behind.
    static constexpr int s_INTERRUPTED_WAIT_SECONDS = 2;
    // For tests and the host: the listener stops at its next accept time-out.
    static void requestListenerStop();

    // ---- a session -------------------------------------------------------------
    void serveNewClient();
    // Serves one request the server sent while a reply was awaited; the
    // request is in `in`'s buffer.
    void serveRequest(InStream& in) override;
    // Dispatches one received request; true when the peer asked to disconnect.
    bool process_message(int code);

    // ---- the host callback -------------------------------------------------------
    // The host's callback (HostCallback keeps it); setting one also lets
    // client connections serve server requests through per-thread gateways.
    static void setExtensionCallback(void* callback);

    // Call the host (see HostCallback::call): arguments stay the caller's;
    // the non-null result becomes the caller's; a null result throws the
    // host's last error message.
    static Variable* callExtensionCallback(ExtensionCallbackCode code) { return HostCallback::call(code); }
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* arg1) {
        return HostCallback::call(code, arg1);
    }
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* arg1, Variable* arg2) {
        return HostCallback::call(code, arg1, arg2);
    }

    // Releases a callback result: an EXT_OBJECT result is DECREF'd first.
    static void deleteExtensionVariable(Variable* v) { HostCallback::release(v); }
    // Deletes an ARRAY of arguments the library made, DECREF'ing each host
    // object in it; the first failure is rethrown after all are released.
    static void releaseParameters(Variable* arguments);

private:
    static void serverLoop(int port, const std::wstring& logfile, const std::wstring& serverName,
                           const std::wstring& allowedAddress, const std::wstring& sslconfig,
                           const unsigned char* passphrase);
    static void startSession(Socket* socket, const std::wstring& logfile, const unsigned char* passphrase,
                             const std::shared_ptr<SessionSlots>& slots, const SessionSlots::TicketPtr& ticket);
    // Accepts a peer into the waiting room; false (and the peer closed) when
    // it is turned away.
    static bool admitPeer(Socket* peer, const PeerFilter& filter, SessionSlots& slots, SessionSlots::TicketPtr& ticket,
                          LogFileStream& trace);
    static void joinFinishedThreads(bool all);
    static void markThreadFinished();
    // Joins the running sessions, waking those still blocked in a read once
    // the stop wait has passed; detaches any still running after that.
    static void stopSessions();
    // A session listed while it may block in a read of its own socket.
    void enlist();
    void unlist();

    void log(const std::wstring& text);
    bool checkPassphrase();
    // The peer's first message is due by the authentication deadline; false
    // when it failed the passphrase check or was pushed out meanwhile.
    bool authenticate();
    // The peer authenticated: it takes a session slot, if one is free.
    bool admit();
    void messageLoop();
    void cleanup();
    void registerOutputRedirect();
    void unregisterOutputRedirect();
    void redirectOutput();
    void replyException(const std::wstring& message);
    // Answers a request nested too deep with an error, running no host code.
    void refuseTooDeep(int code);

    // ---- handlers (GatewayExecute.cpp) ---------------------------------------------
    void connect();
    void shutdown();
    void loadModules();
    void executeConstructor();
    void executeMethod();
    void executeGet();
    void executeSet();
    Variable* readPropertyScope(const wchar_t* request, const MetaData*& meta);
    void readReleaseList();
    // [class name, EXT_OBJECT, member name] from a primary scope and a member name.
    Variable* buildScope(Variable* primaryScope, Variable* member);
    static uint64_t get_oref_from_primary_scope(const Variable* v);
    Variable* dynamicUnmarshalOneParameter(MetaType type);
    Variable* dynamicUnmarshalParameters(uint64_t n, const MetaData* meta);
    void dynamicMarshalReturnValue(Variable* value, const Variable* className);
    void dynamicMarshalCollectionReturnValue(Variable* scope, int64_t type);
    void marshalListItem(Variable* item, bool tagged);
    void dynamicUnmarshalCollectionParameter(Variable* scope, const std::wstring& orefText);
    Variable* objectOf(const Variable* item);
    Variable* executeUtility(const std::wstring& method, uint64_t count, bool& handled);
    Variable* executeCollectionMethod(const std::wstring& method, Variable* scope, uint64_t count, bool& handled);
    const MetaData* constructorMeta(Variable* classname, uint64_t n);
    const MetaData* methodMeta(Variable* scope, uint64_t n);
    const MetaData* propertyMeta(Variable* scope);

    Connection* m_connection = nullptr;
    bool m_ownsConnection = false;
    bool m_rundown = false;
    bool m_outputRedirected = false;  // REGISTER_OUTPUT_REDIRECT issued and not yet ended
    std::unique_ptr<InStream> m_instream;
    std::unique_ptr<OutStream> m_outstream;
    int m_outstream_sequence_number = 0;
    const unsigned char* m_passphrase = nullptr;
    // A server session's place among the listener's slots; null for the
    // gateway of a client connection.
    std::shared_ptr<SessionSlots> m_slots;
    SessionSlots::TicketPtr m_ticket;
    std::optional<int> m_firstCode;  // a first message read before the loop
    // When the peer arrived; the listener sets it at accept, and a session
    // made any other way counts from its making, so that its deadlines do
    // not lie in the past.
    std::chrono::steady_clock::time_point m_accepted = std::chrono::steady_clock::now();
    std::recursive_mutex m_lock;
    std::unique_ptr<MetaCache> m_MetaCache;

    // The listener and its workers.
    static inline std::mutex s_threadLock;
    static inline std::map<std::thread::id, bool> activeThreadStatus;
    static inline std::map<std::thread::id, std::thread*> activeThreadObject;
    static inline std::map<std::thread::id, Gateway*> s_sessions;  // listed sessions, under s_threadLock
    static Limits s_limits;  // set when a listener starts, before its sessions
    static inline std::atomic<bool> m_terminate_listener{false};
    static inline bool m_update_thread_map = false;
    static inline std::wstring m_serverName;
};

}  // namespace pantu

#endif
