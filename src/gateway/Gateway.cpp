#include "gateway/Gateway.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/CoreException.h"
#include "gateway/MetaCache.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/Connection.h"
#include "protocol/InStream.h"
#include "protocol/LogFileStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutStream.h"
#include "transport/Device.h"
#include "transport/PeerFilter.h"
#include "transport/Socket.h"
#include "transport/SslConfiguration.h"

namespace pantu {

namespace {

constexpr int kListenBacklog = 50;
// Bounds of the listener limits a host may set in the environment.
constexpr int kMostSessions = 100000;
constexpr int kLongestWaitSeconds = 24 * 3600;
// A peer that has not authenticated holds a thread and a place in the
// waiting room: it gets seconds, not hours.
constexpr int kLongestAuthSeconds = 60;

// The interrupt only raises this flag: the accept loop, which wakes at least
// once a second, does the printing and closing outside the signal handler.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int) { g_interrupted = 1; }

// Re-entrant requests being served on this thread, whatever the connection.
thread_local int t_reentrantDepth = 0;

// The request is served from the buffer it arrived in; the reader of the
// awaited reply gets it back whatever happens.
struct BufferLoan {
    BufferLoan(InStream& mine, InStream& theirs) : mine(mine), theirs(theirs) { mine.swapReaders(theirs); }
    ~BufferLoan() { mine.swapReaders(theirs); }
    BufferLoan(const BufferLoan&) = delete;
    BufferLoan& operator=(const BufferLoan&) = delete;
    InStream& mine;
    InStream& theirs;
};

// The host is told which connection it serves while a request runs on this
// thread, and is given back the one before it on every way out: a context
// left behind names a connection that may be gone by the time the host, or
// the next request on this thread, uses it.
class ServingContext {
public:
    explicit ServingContext(Connection* connection) {
        std::unique_ptr<Variable> self(Variable::new_core_object(connection, Variable::BORROW_DATA));
        m_previous = HostCallback::call(SET_CONTEXT_GATEWAY, self.get());
    }
    ~ServingContext() {
        try {
            restore();
        } catch (...) {
            // Already on a way out with a failure of its own.
        }
    }
    ServingContext(const ServingContext&) = delete;
    ServingContext& operator=(const ServingContext&) = delete;

    // Puts the previous context back once; a failure reaches the caller.
    void restore() {
        if (m_done) return;
        m_done = true;
        struct Release {
            Variable* v;
            ~Release() { HostCallback::release(v); }
        } previous{m_previous};
        HostCallback::release(HostCallback::call(SET_CONTEXT_GATEWAY, m_previous));
    }

private:
    Variable* m_previous = nullptr;
    bool m_done = false;
};

// Requests that run host code (and so may wait, and nest, again).
bool runsHostCode(int code) {
    return code == Gateway::CONNECT || code == Gateway::LOAD_PACKAGES || code == Gateway::DYNAMIC_EXECUTE_CONSTRUCTOR ||
           code == Gateway::DYNAMIC_EXECUTE_METHOD || code == Gateway::DYNAMIC_EXECUTE_GET ||
           code == Gateway::DYNAMIC_EXECUTE_SET;
}

// Releases a callback result unless it is null.
void release(Variable* v) { Gateway::deleteExtensionVariable(v); }

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// A whole number from the environment within [low, high], or `fallback`
// when unset or empty.
int environmentNumber(const char* name, int fallback, int low, int high) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high) {
        throw CoreException(ERROR_BAD_ARG, std::string("invalid ") + name + ": " + value);
    }
    return static_cast<int>(n);
}

bool environmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

Gateway::Limits Gateway::s_limits;

// ---- the host callback -----------------------------------------------------------

void Gateway::setExtensionCallback(void* callback) {
    HostCallback::set(reinterpret_cast<functionDefinition_extensionCallback>(callback));
    Connection::setRequestHandlerFactory(&Gateway::forClientThread);
}

// ---- construction ------------------------------------------------------------------

Gateway::Gateway(Connection* connection)
    : m_connection(connection),
      m_instream(new InStream(connection)),
      m_outstream(new OutStream(connection)),
      m_MetaCache(new MetaCache()) {}

std::unique_ptr<RequestHandler> Gateway::forClientThread(Connection& connection) {
    auto gateway = std::make_unique<Gateway>(&connection);
    // A host without a callback has no thread data to set up; its gateway
    // still answers the requests that need no host (pings).
    if (HostCallback::isSet()) release(callExtensionCallback(INITIALIZE_THREAD_DATA));
    return gateway;
}

Gateway::Gateway(Socket* socket, const std::wstring& logfile, const unsigned char* passphrase)
    : m_ownsConnection(true), m_passphrase(passphrase), m_MetaCache(new MetaCache()) {
    m_connection = new Connection(new Device(socket), this);
    if (!logfile.empty()) m_connection->setLogStream(logfile);
    m_instream = std::make_unique<InStream>(m_connection);
    m_outstream = std::make_unique<OutStream>(m_connection);
}

Gateway::~Gateway() {
    m_instream.reset();
    m_outstream.reset();
    if (m_ownsConnection) m_connection->decrement_reference_count();
}

void Gateway::log(const std::wstring& text) {
    LogFileStream* logger = m_connection->getLogger();
    if (logger == nullptr || !logger->isOpen()) return;
    logger->logInfo(ACTION, m_connection->information().serverJobNum.c_str(), m_connection->getDeviceID());
    logger->log(text.c_str());
}

// ---- start-up ----------------------------------------------------------------------

std::wstring Gateway::get_sslconfig(const std::wstring& argument) {
    if (argument.empty()) return argument;
    if (argument.size() < 5 || argument.compare(0, 4, L"ssl:") != 0) {
        throw CoreException(ERROR_BAD_ARG, "invalid SSL configuration argument");
    }
    return argument.substr(4);
}

bool Gateway::get_passphrase(unsigned char out[s_PASSPHRASE_BYTES]) {
    const char* value = std::getenv("VARN_GATEWAY_PASSPHRASE");
    if (value == nullptr || *value == '\0') return false;
    if (std::strlen(value) != 2 * s_PASSPHRASE_BYTES) throw CoreException("Invalid passphrase");
    for (size_t i = 0; i < s_PASSPHRASE_BYTES; ++i) {
        int high = hexDigit(static_cast<unsigned char>(value[2 * i]));
        int low = hexDigit(static_cast<unsigned char>(value[2 * i + 1]));
        if (high < 0 || low < 0) throw CoreException("Invalid passphrase");
        out[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

Gateway::Limits Gateway::readLimits() {
    Limits limits;
    limits.maxSessions = environmentNumber("VARN_GATEWAY_MAX_SESSIONS", limits.maxSessions, 1, kMostSessions);
    limits.authTimeoutSeconds =
        environmentNumber("VARN_GATEWAY_AUTH_TIMEOUT", limits.authTimeoutSeconds, 1, kLongestAuthSeconds);
    limits.loginTimeoutSeconds =
        environmentNumber("VARN_GATEWAY_LOGIN_TIMEOUT", limits.loginTimeoutSeconds, 0, kLongestWaitSeconds);
    limits.noPassphrase = environmentFlag("VARN_GATEWAY_NO_PASSPHRASE");
    limits.shutdownExits = environmentFlag("VARN_GATEWAY_SHUTDOWN_EXITS");
    limits.stopWaitSeconds = environmentNumber("VARN_GATEWAY_STOP_WAIT", limits.stopWaitSeconds, 0, kLongestWaitSeconds);
    return limits;
}

bool Gateway::isLoopback(const std::wstring& address) {
    return address.compare(0, 4, L"127.") == 0 || address == L"::1" || address == L"localhost";
}

void Gateway::createGateway(int port, const wchar_t* logfile, const wchar_t* serverName,
                            const wchar_t* allowedAddress, const wchar_t* sslconfig) {
    std::wstring ssl = get_sslconfig(sslconfig ? sslconfig : L"");
    unsigned char passphrase[s_PASSPHRASE_BYTES];
    bool withPassphrase = get_passphrase(passphrase);
    const std::wstring address = allowedAddress ? allowedAddress : L"127.0.0.1";
    const Limits limits = readLimits();
    // Whoever reaches the listener may build and call host objects: without
    // a passphrase only this machine may, and only when the host says so.
    if (!withPassphrase && !(limits.noPassphrase && isLoopback(address))) {
        throw CoreException(ERROR_BAD_ARG,
                            limits.noPassphrase
                                ? "a gateway without a passphrase listens on a loopback address only"
                                : "a gateway passphrase is required: set VARN_GATEWAY_PASSPHRASE (or "
                                  "VARN_GATEWAY_NO_PASSPHRASE=1 on a loopback address)");
    }
    s_limits = limits;
    serverLoop(port, logfile ? logfile : L"", serverName ? serverName : L"", address, ssl,
               withPassphrase ? passphrase : nullptr);
}

// ---- the listener ------------------------------------------------------------------

void Gateway::serverLoop(int port, const std::wstring& logfile, const std::wstring& serverName,
                         const std::wstring& allowedAddress, const std::wstring& sslconfig,
                         const unsigned char* passphrase) {
    LogFileStream trace;
    if (!logfile.empty()) trace.setLogFile(logfile);
    m_serverName = serverName;
    m_terminate_listener = false;
    g_interrupted = 0;
    Connection::checkPort(port);
    // Only peers from the allowed address are served; the listener listens
    // where they reach it.
    const PeerFilter filter(allowedAddress);
    // Sessions that end after the listener (detached ones) keep theirs.
    auto slots = std::make_shared<SessionSlots>(s_limits.maxSessions, s_limits.maxSessions);

    // Plain TCP unless TLS is asked for.
    Device server(filter.listenAddress(), sslconfig.empty() ? -port : port,
                  sslconfig.empty() ? nullptr : sslconfig.c_str());
    if (!sslconfig.empty())
        trace.log((L"\nUsing ssl configuration file: " + SslConfiguration::withoutPassword(sslconfig)).c_str());
    server.setTimeout(1);
    server.listen(kListenBacklog);

    struct sigaction previous {};
    struct sigaction handler {};
    handler.sa_handler = onInterrupt;
    sigemptyset(&handler.sa_mask);
    sigaction(SIGINT, &handler, &previous);
    std::printf("Gateway Server: listening on port %d\n", port);
    std::fflush(stdout);

    try {
        for (;;) {
            // Checked before every accept: a steady stream of peers must not
            // keep a stopped listener open.
            if (m_terminate_listener) break;
            if (g_interrupted) {
                std::printf("\nGateway Server: server shutting down\n");
                std::fflush(stdout);
                break;
            }
            Socket* peer = server.accept();
            if (peer != nullptr) {
                joinFinishedThreads(false);
                SessionSlots::TicketPtr ticket;
                if (admitPeer(peer, filter, *slots, ticket, trace)) startSession(peer, logfile, passphrase, slots, ticket);
                continue;
            }
            if (server.isClosed()) break;
            joinFinishedThreads(false);
        }
    } catch (...) {
        sigaction(SIGINT, &previous, nullptr);
        server.close();
        stopSessions();
        throw;
    }
    sigaction(SIGINT, &previous, nullptr);
    server.close();
    stopSessions();
    release(callExtensionCallback(CALL_GATEWAY_PROCESS_EXIT_HANDLERS));
    trace.closeLogFile();
}

bool Gateway::admitPeer(Socket* peer, const PeerFilter& filter, SessionSlots& slots,
                        SessionSlots::TicketPtr& ticket, LogFileStream& trace) {
    const std::wstring host = peer->getHost();
    if (!filter.accepts(host)) {
        trace.log((L"\nSession refused: " + host + L" is not the allowed address").c_str());
        delete peer;
        return false;
    }
    bool pushedOut = false;
    ticket = slots.arrive(pushedOut);
    if (!ticket) {
        // Turned away: one thread per session, and no more of them.
        trace.log((L"\nSession refused: " + std::to_wstring(s_limits.maxSessions) + L" sessions are running").c_str());
        delete peer;
        return false;
    }
    if (pushedOut) trace.log(L"\nA peer that had not authenticated was dropped for a newer one");
    return true;
}

void Gateway::startSession(Socket* socket, const std::wstring& logfile, const unsigned char* passphrase,
                           const std::shared_ptr<SessionSlots>& slots, const SessionSlots::TicketPtr& ticket) {
    // The worker keeps its own copy: the listener's may be gone before a
    // late session reads it.
    std::array<unsigned char, s_PASSPHRASE_BYTES> phrase{};
    bool withPhrase = passphrase != nullptr;
    if (withPhrase) std::memcpy(phrase.data(), passphrase, s_PASSPHRASE_BYTES);
    const auto accepted = std::chrono::steady_clock::now();
    auto session = [socket, logfile, phrase, withPhrase, slots, ticket, accepted] {
        try {
            Gateway gateway(socket, logfile, withPhrase ? phrase.data() : nullptr);
            gateway.m_slots = slots;
            gateway.m_ticket = ticket;
            gateway.m_accepted = accepted;
            // Declared after the gateway, so ended before it: the slots stop
            // reaching the device before the device goes.
            struct Leave {
                SessionSlots& slots;
                const SessionSlots::TicketPtr& ticket;
                ~Leave() { slots.leave(ticket); }
            } leave{*slots, ticket};
            gateway.serveNewClient();
        } catch (...) {
            // A session that could not even start ends here; the listener goes on.
        }
        slots->leave(ticket);
        markThreadFinished();
    };
    // The map entry is made before the worker can mark itself finished.
    std::lock_guard<std::mutex> hold(s_threadLock);
    std::thread* worker = nullptr;
    try {
        worker = new std::thread(session);
    } catch (const std::exception&) {
        slots->leave(ticket);
        delete socket;  // no thread to serve it: the peer is turned away
        return;
    }
    activeThreadObject[worker->get_id()] = worker;
    activeThreadStatus[worker->get_id()] = true;
}

void Gateway::markThreadFinished() {
    std::lock_guard<std::mutex> hold(s_threadLock);
    activeThreadStatus[std::this_thread::get_id()] = false;
    m_update_thread_map = true;
}

void Gateway::joinFinishedThreads(bool all) {
    std::vector<std::thread*> finished;
    {
        std::lock_guard<std::mutex> hold(s_threadLock);
        if (!all && !m_update_thread_map) return;
        for (auto it = activeThreadObject.begin(); it != activeThreadObject.end();) {
            if (all || !activeThreadStatus[it->first]) {
                finished.push_back(it->second);
                activeThreadStatus.erase(it->first);
                it = activeThreadObject.erase(it);
            } else {
                ++it;
            }
        }
        m_update_thread_map = false;
    }
    // Joined outside the lock: a worker still running takes it to finish.
    for (std::thread* t : finished) {
        t->join();
        delete t;
    }
}

void Gateway::stopSessions() {
    // Running sessions first get time to finish as they are; then those
    // blocked in a read are woken (their reads fail) and given a little more.
    const auto now = std::chrono::steady_clock::now();
    const auto grace = now + std::chrono::seconds(s_limits.stopWaitSeconds);
    const auto last = grace + std::chrono::seconds(s_INTERRUPTED_WAIT_SECONDS);
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= grace;
        if (late) {
            std::lock_guard<std::mutex> hold(s_threadLock);
            // Again each round: a session may list itself after the last one.
            for (auto& [id, gateway] : s_sessions) gateway->m_connection->cutOff();
        }
        joinFinishedThreads(false);
        {
            std::lock_guard<std::mutex> hold(s_threadLock);
            if (activeThreadObject.empty()) return;
            if (std::chrono::steady_clock::now() >= last) {
                // Host code that does not return cannot be waited for without
                // limit; those sessions end on their own.
                for (auto& [id, worker] : activeThreadObject) {
                    worker->detach();
                    delete worker;
                }
                activeThreadObject.clear();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void Gateway::enlist() {
    std::lock_guard<std::mutex> hold(s_threadLock);
    s_sessions[std::this_thread::get_id()] = this;
}

void Gateway::unlist() {
    std::lock_guard<std::mutex> hold(s_threadLock);
    s_sessions.erase(std::this_thread::get_id());
}

int Gateway::runningThreadCount() {
    std::lock_guard<std::mutex> hold(s_threadLock);
    int n = 0;
    for (const auto& [id, running] : activeThreadStatus) n += running ? 1 : 0;
    return n;
}

void Gateway::requestListenerStop() { m_terminate_listener = true; }

// ---- a session -----------------------------------------------------------------------

bool Gateway::checkPassphrase() {
    bool accepted = false;
    try {
        BufferReader* in = m_instream->wire;
        m_connection->receive(in->getBuffer(), MessageHeader::s_HEADER_SIZE);
        if (LogFileStream* logger = m_connection->getLogger()) {
            logger->logHeader(MessageHeader::withoutPassphrase(in->getBuffer()).data(), RECEIVED,
                              m_connection->information().serverJobNum.c_str(), m_connection->getDeviceID());
        }
        MessageHeader& header = in->getHeader();
        accepted = header.getLength() == 0 && header.getMessageType() == PASSPHRASE &&
                   header.checkPassphrase(m_passphrase);
    } catch (const CoreException&) {
        accepted = false;  // a silent, slow or vanished peer fails the check
    }
    return accepted;
}

bool Gateway::authenticate() {
    Device* device = m_connection->getDevice();
    if (m_slots && !m_slots->attach(m_ticket, device)) {
        log(L" >> Dropped for a newer peer before it authenticated");
        return false;
    }
    // However the peer paces its bytes, its first message is due soon: until
    // then it costs a thread and a place in the waiting room.
    auto deadline = m_accepted + std::chrono::seconds(s_limits.authTimeoutSeconds);
    if (s_limits.loginTimeoutSeconds > 0)
        deadline = std::min(deadline, m_accepted + std::chrono::seconds(s_limits.loginTimeoutSeconds));
    device->setDeadline(deadline);
    if (m_passphrase != nullptr) {
        if (!checkPassphrase()) {
            log(L" >> Bad Passphrase used!");
            return false;
        }
        return admit();
    }
    // Without a passphrase the first message itself is the sign of a peer
    // that means to talk; the message loop serves it.
    try {
        std::lock_guard<std::recursive_mutex> hold(m_connection->getLock());
        m_firstCode = m_instream->readMessageGateway(-1);
    } catch (const CoreException& e) {
        log(L" >> Exception: " + e.wwhat());
        return false;
    }
    return admit();
}

bool Gateway::admit() {
    switch (m_slots ? m_slots->admit(m_ticket) : SessionSlots::ADMITTED) {
        case SessionSlots::ADMITTED:
            break;
        case SessionSlots::PUSHED_OUT:
            log(L" >> Dropped for a newer peer before it authenticated");
            return false;
        case SessionSlots::FULL:
            log(L" >> Session refused: " + std::to_wstring(s_limits.maxSessions) + L" sessions are running");
            return false;
    }
    // A peer that connects and never logs in must not hold a session for
    // ever: CONNECT is due within the login time-out of its arrival.
    std::optional<Device::Clock::time_point> deadline;
    if (s_limits.loginTimeoutSeconds > 0) deadline = m_accepted + std::chrono::seconds(s_limits.loginTimeoutSeconds);
    m_connection->getDevice()->setDeadline(deadline);
    return true;
}

void Gateway::serveNewClient() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    enlist();
    struct Unlist {
        Gateway* gateway;
        ~Unlist() { gateway->unlist(); }
    } unlistAtEnd{this};
    // The host hears of a peer only once it has authenticated.
    if (!authenticate()) {
        unlist();
        m_connection->close();
        return;
    }
    Variable* threadState = callExtensionCallback(INITIALIZE_THREAD);
    try {
        std::unique_ptr<Variable> context(Variable::new_core_object(m_connection, Variable::BORROW_DATA));
        release(callExtensionCallback(SET_CONTEXT_GATEWAY, context.get()));
        messageLoop();
    } catch (const CoreException& e) {
        log(L" >> Exception: " + e.wwhat());
    } catch (const std::exception& e) {
        log(L" >> Exception: " + CoreException::widen(e.what()));
    }
    unlist();
    try {
        cleanup();
        std::unique_ptr<Variable> none(Variable::new_none());
        release(callExtensionCallback(SET_CONTEXT_GATEWAY, none.get()));
        release(callExtensionCallback(CALL_GATEWAY_THREAD_EXIT_HANDLERS));
        release(callExtensionCallback(TERMINATE_THREAD, threadState));
    } catch (const CoreException& e) {
        log(L" >> Exception: " + e.wwhat());
    }
    release(threadState);
}

void Gateway::messageLoop() {
    bool replyDue = false;
    bool disconnect = false;
    while (!m_rundown) {
        int code = 0;
        {
            std::lock_guard<std::recursive_mutex> hold(m_connection->getLock());
            if (replyDue) m_outstream->send(m_outstream_sequence_number);
            if (disconnect) break;
            if (m_firstCode) {
                code = *m_firstCode;  // read while the peer authenticated
                m_firstCode.reset();
            } else {
                code = m_instream->readMessageGateway(-1);
            }
        }
        disconnect = process_message(code);
        if (code == CONNECT) m_connection->getDevice()->setDeadline(std::nullopt);  // logged in: idle at will
        replyDue = code != PASSPHRASE && code != CONNECT;
    }
}

void Gateway::cleanup() {
    try {
        unregisterOutputRedirect();
    } catch (const CoreException& e) {
        log(L" >> Exception: " + e.wwhat());
    }
    m_connection->close();
}

void Gateway::registerOutputRedirect() {
    if (m_connection->m_disableOutputRedirect || m_outputRedirected) return;
    release(callExtensionCallback(REGISTER_OUTPUT_REDIRECT));
    m_outputRedirected = true;
}

// Only a redirection this gateway started is ended: a session that never
// connected, or connected without it, must not end another session's
// redirection in a host that keeps one stack of them.
void Gateway::unregisterOutputRedirect() {
    if (!m_outputRedirected) return;
    m_outputRedirected = false;
    release(callExtensionCallback(UNREGISTER_OUTPUT_REDIRECT));
}

// Two undefined items: where output captured during the call would go.
void Gateway::redirectOutput() {
    m_outstream->wire->setUndefined();
    m_outstream->wire->setUndefined();
}

void Gateway::replyException(const std::wstring& message) {
    BufferWriter* out = m_outstream->wire;
    out->writeHeaderGateway(GW_MESSAGE_EXCEPTION);
    out->set(message);
}

bool Gateway::process_message(int code) {
    const int sequence = m_instream->wire->readSequenceNumber();
    m_outstream_sequence_number = sequence;
    // Host code run by a handler may make native calls whose waits serve
    // nested server requests through this same gateway; whatever number they
    // leave, the reply built here answers this request.
    struct Restore {
        int& slot;
        int value;
        ~Restore() { slot = value; }
    } restore{m_outstream_sequence_number, sequence};
    BufferWriter* out = m_outstream->wire;
    try {
        switch (code) {
            case CONNECT:
                connect();
                return false;
            case PASSPHRASE:
                return false;
            case DISCONNECT:
                out->writeHeaderGateway(GW_MESSAGE_DISCONNECT);
                return true;
            case SHUTDOWN:
                shutdown();
                return false;
            case PING:
                out->writeHeaderGateway(GW_MESSAGE_PING);
                out->set(m_serverName);
                return false;
            case BENCHMARK_ECHO:
                out->writeHeaderGateway(GW_MESSAGE_BENCHMARK_ECHO);
                return false;
            case LOAD_PACKAGES:
                loadModules();
                return false;
            case DYNAMIC_EXECUTE_CONSTRUCTOR:
                executeConstructor();
                return false;
            case DYNAMIC_EXECUTE_METHOD:
                executeMethod();
                return false;
            case DYNAMIC_EXECUTE_GET:
                executeGet();
                return false;
            case DYNAMIC_EXECUTE_SET:
                executeSet();
                return false;
            default:
                break;
        }
    } catch (const CoreException& e) {
        replyException(e.wwhat());
        return false;
    } catch (const std::exception& e) {
        BufferWriter* w = m_outstream->wire;
        w->writeHeaderGateway(GW_MESSAGE_EXCEPTION);
        w->set(std::string(e.what()));
        return false;
    }
    throw CoreException(ERROR_MESSAGE_INVALID, "Unknown Message code: " + std::to_string(code));
}

void Gateway::shutdown() {
    BufferReader* in = m_instream->wire;
    bool stopListener = false;
    if (!in->isEnd()) {
        std::unique_ptr<Variable> flag(in->get());
        stopListener = flag && (flag->get_type() == Variable::BOOL || flag->get_type() == Variable::INT64) &&
                       flag->get_int64() == 1;
    }
    if (stopListener) {
        m_terminate_listener = true;
        m_outstream->wire->writeHeaderGateway(GW_MESSAGE_SHUTDOWN);
        return;
    }
    // Ending the host process is the host's decision, not any peer's.
    if (!s_limits.shutdownExits) {
        throw CoreException(L"SHUTDOWN without its flag is refused: this host does not let a peer end its process");
    }
    m_connection->close();
    release(callExtensionCallback(CALL_GATEWAY_PROCESS_EXIT_HANDLERS));
    // Ends the process without running static destructors under the other
    // threads' feet.
    std::fflush(nullptr);
    std::_Exit(0);
}

// ---- re-entrant requests ---------------------------------------------------------------

void Gateway::refuseTooDeep(int code) {
    m_outstream_sequence_number = m_instream->wire->readSequenceNumber();
    replyException(L"Server request " + std::to_wstring(code) + L" refused: requests nested deeper than " +
                   std::to_wstring(MAX_REENTRANT_DEPTH) + L" levels");
    std::lock_guard<std::recursive_mutex> hold(m_connection->getLock());
    m_outstream->send(m_outstream_sequence_number);
}

void Gateway::serveRequest(InStream& other) {
    int code = other.wire->readMessageType();
    struct Depth {
        Depth() { ++t_reentrantDepth; }
        ~Depth() { --t_reentrantDepth; }
    } depth;
    if (t_reentrantDepth > MAX_REENTRANT_DEPTH && runsHostCode(code)) {
        BufferLoan loan(*m_instream, other);
        refuseTooDeep(code);
        return;
    }
    if (!HostCallback::isSet()) {
        serveWithoutHost(other, code);
        return;
    }
    ServingContext context(m_connection);
    BufferLoan loan(*m_instream, other);
    const bool disconnect = process_message(code);
    answerRequest(disconnect);
    context.restore();
}

// A host that registered no callback has no objects and no serving context
// to be told of: notices are answered as usual, and a request that would run
// host code gets an error reply, so the session stays in step.
void Gateway::serveWithoutHost(InStream& other, int code) {
    BufferLoan loan(*m_instream, other);
    if (runsHostCode(code)) {
        m_outstream_sequence_number = m_instream->wire->readSequenceNumber();
        replyException(L"Server request " + std::to_wstring(code) +
                       L" refused: this client has no host to run it (no extension callback is registered)");
        answerRequest(false);
        return;
    }
    answerRequest(process_message(code));
}

void Gateway::answerRequest(bool disconnect) {
    {
        std::lock_guard<std::recursive_mutex> hold(m_connection->getLock());
        m_outstream->send(m_outstream_sequence_number);
    }
    if (disconnect) {
        cleanup();
        throw CoreException("Connection closed");
    }
}

}  // namespace pantu
