#include "protocol/Connection.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "convert/CharacterSets.h"
#include "convert/TextUtilities.h"
#include "convert/TypeConversions.h"
#include "core/CoreException.h"
#include "list/DBList.h"
#include "protocol/BufferReader.h"
#include "protocol/BufferWriter.h"
#include "protocol/InStream.h"
#include "protocol/LogFileStream.h"
#include "protocol/MessageHeader.h"
#include "protocol/OutStream.h"
#include "protocol/PlatformInfo.h"
#include "transport/Device.h"
#include "transport/SharedMemorySocket.h"
#include "transport/TrustedLibrary.h"

namespace pantu {

namespace {

constexpr size_t MAX_NAME_LENGTH = 255;

const unsigned char* type(const char* letters) { return reinterpret_cast<const unsigned char*>(letters); }

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// Clears memory that held credentials; explicit_bzero is not dropped as a
// store to memory about to be freed would be.
void wipeBytes(void* data, size_t length) {
    if (length > 0) ::explicit_bzero(data, length);
}

template <typename Container>
void wipe(Container& bytes) {
    wipeBytes(bytes.data(), bytes.size() * sizeof(bytes[0]));
}

// The leading decimal integer of a text ("1234 abc" → 1234), 0 when none.
int leadingInteger(const std::wstring& text) {
    return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
}

}  // namespace

Connection::Connection(Device* device, RequestHandler* handler) : m_device(device), m_logger(new LogFileStream()) {
    if (device != nullptr) {
        m_cinput.hostname = device->getHost();
        m_cinput.port = device->getPort();
        m_cinput.timeout = device->getTimeout();
        // An accepted session is open from the start and needs its own
        // streams for the requests it sends the server.
        m_instream = std::make_unique<InStream>(this);
        m_outstream = std::make_unique<OutStream>(this);
        m_open = true;
    }
    m_handler_map[std::this_thread::get_id()] = handler;
}

Connection::~Connection() {
    try {
        close();
    } catch (...) {
        // Destruction must not fail; the link is gone either way.
    }
}

Connection* Connection::createConnection() { return new Connection(nullptr, nullptr); }

// ---- connect -------------------------------------------------------------------

void Connection::checkPort(int port) {
    if (port < 1 || port > 65535) throw CoreException(ERROR_BAD_ARG, "invalid port: port should be >= 0 and < 65535");
}

void Connection::checkArguments(int port, const std::wstring& hostname, const std::wstring& ns,
                                const wchar_t* sslconfig) const {
    checkPort(port);
    if (hostname.empty()) throw CoreException(ERROR_EMPTY_ARG, "invalid hostname : non-empty string required");
    if (hostname.size() > MAX_NAME_LENGTH) throw CoreException(ERROR_LARGE_ARG, "invalid hostname : value too large");
    if (ns.empty()) throw CoreException(ERROR_EMPTY_ARG, "invalid namespace : non-empty string required");
    if (ns.size() > MAX_NAME_LENGTH) throw CoreException(ERROR_LARGE_ARG, "invalid namespace : value too large");
    if (sslconfig != nullptr && *sslconfig == L'\0') {
        throw CoreException(ERROR_EMPTY_ARG, "invalid ssl configuration : non-empty string required");
    }
}

void Connection::connect(const std::wstring& hostname, int port, const std::wstring& ns, const std::wstring& username,
                         const std::wstring& password, int timeout, bool sharedmemory, const std::wstring& logfile,
                         const wchar_t* sslconfig, bool autoCommit, int isolationLevel,
                         const std::wstring& featureOptionsModifier) {
    checkArguments(port, hostname, ns, sslconfig);
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    try {
        connectUnlocked(hostname, port, ns, username, password, timeout, sharedmemory, logfile, sslconfig, autoCommit,
                        isolationLevel, featureOptionsModifier);
    } catch (const CoreException& e) {
        closeWithoutRelease();
        CoreException failed(e.code() == ERROR_BAD_ARG ? ERROR_BAD_ARG : ERROR_FAILED_TO_CONNECT, e.wwhat());
        failed.sqlcode = e.sqlcode;  // a refused handshake or login keeps the server's code
        throw failed;
    } catch (const std::exception& e) {
        closeWithoutRelease();
        throw CoreException(ERROR_FAILED_TO_CONNECT, std::string(e.what()));
    }
}

void Connection::connectUnlocked(const std::wstring& hostname, int port, const std::wstring& ns,
                                 const std::wstring& username, const std::wstring& password, int timeout,
                                 bool sharedmemory, const std::wstring& logfile, const wchar_t* sslconfig,
                                 bool autoCommit, int isolationLevel, const std::wstring& featureOptionsModifier) {
    close();
    // A new session numbers its requests from 1 again: the server checks the
    // count of each link from its first message.
    m_seqNum = -1;
    if (logfile.empty()) {
        m_logger->closeLogFile();
    } else {
        m_logger->setLogFile(logfile);
    }

    std::wstring shmHost = L"SHM|||||";
    bool useShm = sharedmemory;
    if (startsWith(hostname, L"SHM|")) {
        shmHost = hostname;
        useShm = true;
    }
    m_sslconfigName = (sslconfig == nullptr || std::wcscmp(sslconfig, L"tcp") == 0) ? L"" : sslconfig;
    m_cinput.sslconfig = m_sslconfigName;

    replaceDevice(std::make_unique<Device>(useShm ? std::wstring(L"localhost") : hostname, port,
                                           m_sslconfigName.empty() ? nullptr : m_sslconfigName.c_str()));
    if (timeout < 0) throw CoreException(ERROR_BAD_ARG, "Invalid timeout: timeout should be 0 or greater");
    m_device->setTimeout(timeout);
    int32_t featureOptions = computeFeatureOptions(featureOptionsModifier);
    if (m_featureOptionsOverride >= 0) featureOptions = m_featureOptionsOverride;

    // The time-out bounds the whole connect (link, handshake and login), not
    // each wait in it: a peer pacing its bytes cannot hold the caller longer.
    if (timeout > 0) m_device->setDeadline(Device::Clock::now() + std::chrono::seconds(timeout));
    m_device->connect();
    if (m_refusePlainLogin && !m_device->isEncrypted() && !m_device->peerIsLoopback()) {
        throw CoreException(ERROR_FAILED_TO_CONNECT,
                            L"the login is not sent over an unencrypted link to " + hostname +
                                L": connect with TLS, or to a server on this machine");
    }
    m_instream = std::make_unique<InStream>(this);
    m_outstream = std::make_unique<OutStream>(this);
    handshake();
    login(ns, username, password, autoCommit, isolationLevel, featureOptions, useShm ? &shmHost : nullptr);

    // No time-out for the rest of the session unless the host sets one.
    m_device->setDeadline(std::nullopt);
    m_device->setTimeout(-1);
    m_xdbc_initialized = true;
    m_cinput.hostname = hostname;
    if (useShm) establishSharedMemory(shmHost);
    m_instream->wire->setConnectionInfo(m_cinfo);
    m_outstream->wire->setConnectionInfo(m_cinfo);
    m_cinput.port = port;
    m_cinput.ns = ns;
    m_cinput.timeout = timeout;
    m_cinput.sharedMemory = useShm;
    m_cinput.logfile = logfile;
    m_cinput.autoCommit = autoCommit;
    m_cinput.featureOptions = featureOptions;
    if (sslconfig != nullptr) m_logger->log(L">>>>>>> Secure Socket Established", L"");
    m_open = true;
}

int32_t Connection::computeFeatureOptions(const std::wstring& modifier) {
    if (modifier.empty()) return optionDefaultOptions;
    auto refuse = [&] {
        return CoreException(ERROR_BAD_ARG, L"Invalid Feature Option request: " + modifier);
    };
    errno = 0;
    wchar_t* end = nullptr;
    long parsed = std::wcstol(modifier.c_str(), &end, 10);
    if (end == modifier.c_str() || errno == ERANGE || parsed > INT_MAX || parsed < -INT_MAX) throw refuse();
    long v = parsed < 0 ? -parsed : parsed;
    if ((v & ~static_cast<long>(optionAllowedOptions)) != 0) throw refuse();
    switch (modifier[0]) {
        case L'+':
            return static_cast<int32_t>(optionDefaultOptions | v);
        case L'-':
            return static_cast<int32_t>(optionDefaultOptions & ~v);
        default:
            return static_cast<int32_t>(v);
    }
}

void Connection::handshake() {
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(type("HS"));
    unsigned char version[2] = {PROTOCOL_VERSION & 0xFF, PROTOCOL_VERSION >> 8};
    out->setRawBytes(version, 2);
    int seq = getNewSequenceNumber();
    m_outstream->send(seq);
    checkReplyStatus(m_instream->readMessageGateway(seq));

    BufferReader* in = m_instream->wire;
    if (m_instream->lastDataSize() < 4) throw CoreException(ERROR_MESSAGE_INVALID, "handshake reply too short");
    const unsigned char* raw = in->getRawBytes(4);
    m_cinfo.protocolVersion = raw[0] | (raw[1] << 8);
    unsigned flags = raw[2];
    if (m_cinfo.protocolVersion < PROTOCOL_MIN_VERSION_SUPPORTED) throw CoreException(ERROR_OLD_PROTOCOL);
    m_cinfo.compactDouble = (flags & 2) != 0 && m_cinfo.protocolVersion >= COMPACT_DOUBLE_SUPPORT_PROTOCOL_VERSION;
    std::string charsetName = in->getAsciiString();
    m_cinfo.locale = (flags & 1) ? Unicode : CharacterSets::localeOfServerName(charsetName);
}

void Connection::login(const std::wstring& ns, const std::wstring& username, const std::wstring& password,
                       bool autoCommit, int isolationLevel, int32_t featureOptions, const std::wstring* shmHost) {
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(type("CN"));
    auto writeText = [&](const std::wstring& text) {
        if (text.empty()) {
            out->setEmpty();
        } else {
            out->set(text);
        }
    };
    const std::wstring osUser = PlatformInfo::getUserName();
    const std::wstring machine = PlatformInfo::getMachineName();
    const std::wstring executable = PlatformInfo::getExecutableName();
    // Room for the whole message first: a buffer that grew while the
    // credentials were in it would leave a copy of them behind.
    size_t room = 256;
    for (const std::wstring* text : {&ns, &username, &password, &osUser, &machine, &executable})
        room += 4 * text->size() + 8;
    if (shmHost != nullptr) room += 4 * shmHost->size() + 8;
    out->checkBufferSize(room);

    writeText(ns);
    const int credentialsStart = out->dataSize();
    {
        std::u16string scrambled = scramble(username, m_cinfo.locale);
        writeScrambled(out, scrambled);
        wipe(scrambled);
    }
    const int userEnd = out->dataSize();
    {
        std::u16string scrambled = scramble(password, m_cinfo.locale);
        writeScrambled(out, scrambled);
        wipe(scrambled);
    }
    const int credentialsEnd = out->dataSize();
    writeText(osUser);
    writeText(machine);
    writeText(executable);
    unsigned char osInfo[12] = {};
    out->set(osInfo, sizeof osInfo);
    if (shmHost != nullptr) {
        writeText(*shmHost);
    } else {
        out->setEmpty();
    }
    out->setEmpty();
    out->set(static_cast<long>(autoCommit ? 1 : 2));
    out->set(static_cast<long>(isolationLevel));
    out->set(static_cast<long>(featureOptions));
    int seq = getNewSequenceNumber();
    // The scrambling is a fixed formula: the trace shows neither element,
    // and the send buffer keeps no copy once the message is gone.
    {
        struct WipeSent {
            BufferWriter* out;
            int start, end;
            ~WipeSent() { wipeBytes(out->getDataBuffer() + start, static_cast<size_t>(end - start)); }
        } wipeSent{out, credentialsStart, credentialsEnd};
        m_outstream->send(seq, {{credentialsStart, userEnd}, {userEnd, credentialsEnd}});
    }
    int status = m_instream->readMessageGateway(seq);
    if (status != 0) {
        CoreException refused(ERROR_MESSAGE_INVALID, m_instream->wire->getWideString());
        refused.sqlcode = static_cast<int16_t>(static_cast<uint16_t>(status));
        throw refused;
    }
    readLoginReply(true);
}

// The login and late-initialisation replies share their layout, except that
// the login reply carries one integer the client does not keep.
void Connection::readLoginReply(bool withUnretainedInteger) {
    BufferReader* in = m_instream->wire;
    m_cinfo.parseServerVersion(in->getWideString());
    m_cinfo.delimitedIDs = static_cast<int32_t>(in->getInt());
    if (withUnretainedInteger) in->getInt();
    m_cinput.isolationLevel = static_cast<int32_t>(in->getInt());
    m_cinfo.serverJobNum = in->getWideString();
    m_job = leadingInteger(m_cinfo.serverJobNum);
    in->getAsciiString();  // the server's SQL empty string, not kept
    m_cinfo.featureOptionsNegotiated = static_cast<FeatureOptions>(in->getInt());
}

std::u16string Connection::scramble(const std::wstring& text, VARNLocale locale) {
    // The units to scramble: UTF-16 for a Unicode server (a character above
    // U+FFFF becomes its surrogate pair, so it survives the round trip), the
    // server's own 8-bit bytes otherwise ('#' for a character it lacks).
    std::u16string units;
    units.reserve(2 * text.size());  // no reallocation leaves a copy behind
    if (locale == Unicode) {
        for (wchar_t w : text) {
            uint32_t c = static_cast<uint32_t>(w);
            if (c > 0xFFFF && c <= 0x10FFFF) {
                c -= 0x10000;
                units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                units.push_back(static_cast<char16_t>(c));
            }
        }
    } else if (!text.empty()) {
        std::vector<unsigned char> narrow(text.size());
        TypeConversions::narrowWstring(text.data(), text.size(), locale, narrow.data());
        for (size_t j = 0; j < text.size(); ++j) units.push_back((narrow[j] == 0 && text[j] != 0) ? u'#' : narrow[j]);
        wipe(narrow);
    }
    const size_t n = units.size();
    std::u16string out(n, u'\0');
    for (size_t j = 0; j < n; ++j) {
        unsigned c = units[j];
        unsigned v = (((c & 0xFFu) ^ 0xD6u) + static_cast<unsigned>((n - 1 - j) & 0xFF)) & 0xFFu;
        unsigned r = ((v >> 3) | (v << 5)) & 0xFFu;
        out[n - 1 - j] = static_cast<char16_t>((c & 0xFF00u) | r);
    }
    wipe(units);
    return out;
}

// Scrambled credentials are written as the raw units they are: reversing
// the order turns surrogate pairs round, and 8-bit values must not pass
// through the character set a second time.
void Connection::writeScrambled(BufferWriter* out, const std::u16string& units) {
    if (units.empty()) {
        out->setEmpty();
        return;
    }
    bool wide = false;
    for (char16_t u : units) wide = wide || u > 0xFF;
    std::vector<unsigned char> bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t u : units) {
        bytes.push_back(static_cast<unsigned char>(u & 0xFF));
        if (wide) bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    out->checkBufferSize(bytes.size() + 8);
    int offset = out->getOffset();
    DBList::set(out->getBuffer(), offset, bytes.data(), bytes.size(), wide, false);
    out->setOffset(offset);
    wipe(bytes);
}

std::wstring Connection::sharedMemoryName(const std::wstring& host) {
    // Skip three '|'-terminated fields; the name runs to the next '|'.
    size_t pos = 0;
    for (int field = 0; field < 3; ++field) {
        size_t bar = host.find(L'|', pos);
        if (bar == std::wstring::npos) return std::wstring();
        pos = bar + 1;
    }
    size_t bar = host.find(L'|', pos);
    if (bar == std::wstring::npos) return std::wstring();
    std::wstring name = host.substr(pos, bar - pos);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
}

// When the switch cannot be made the session simply stays on its network link.
void Connection::establishSharedMemory(const std::wstring& shmHost) {
    m_cinfo.isUsingSHM = m_device->establishSHMSocket(m_cinfo.varnInstallDir, m_job, sharedMemoryName(shmHost));
}

bool Connection::moveGatewaySessionToSharedMemory(const std::wstring& shmHost) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (shmHost.compare(0, 4, L"SHM|") == 0) m_cinput.hostname = shmHost;
    // A later CONNECT on a session already moved keeps its channel.
    if (m_cinfo.isUsingSHM) return true;
    // The library loaded for an earlier session serves this one only when
    // the directory this server names holds a library that passes the same
    // trust rule.
    if (TrustedLibrary::refusal(SharedMemorySocket::libraryPath(m_cinfo.varnInstallDir)).empty())
        establishSharedMemory(shmHost);
    else
        m_cinfo.isUsingSHM = false;
    return m_cinfo.isUsingSHM;
}

void Connection::setGatewaySession(const ConnectionInformation& info, const std::wstring& ns) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_cinfo = info;
    m_cinput.ns = ns;
    m_job = leadingInteger(info.serverJobNum);
    if (m_instream) m_instream->wire->setConnectionInfo(info);
    if (m_outstream) {
        m_outstream->wire->setConnectionInfo(info);
        m_outstream->wire->setCompactDoubleEnabled(info.compactDouble);
    }
}

// ---- session state -------------------------------------------------------------

// Asked before every request and reply: an open session answers from its
// flag alone (the device is looked at only when the flag is down).
bool Connection::isClosed() const {
    if (m_open.load()) return false;
    std::lock_guard<std::mutex> hold(m_deviceLock);
    if (m_device && !m_device->isClosed()) return false;
    return !m_open.load();
}

Device* Connection::getDevice() const {
    std::lock_guard<std::mutex> hold(m_deviceLock);
    return m_device.get();
}

void Connection::replaceDevice(std::unique_ptr<Device> device) {
    std::unique_ptr<Device> old;
    {
        std::lock_guard<std::mutex> hold(m_deviceLock);
        old = std::move(m_device);
        m_device = std::move(device);
    }
}

void Connection::cutOff() {
    std::lock_guard<std::mutex> hold(m_deviceLock);
    if (m_device) m_device->cutOff();
}

// Every statement asks for it: once made, the slot is read without the lock.
// The slot answers only the maker that filled it, so its user may take the
// state as the type that maker makes.
SessionExtension& Connection::makeExtension(std::unique_ptr<SessionExtension> (*make)()) {
    SessionExtension* made = m_extensionMade.load(std::memory_order_acquire);
    if (made == nullptr) {
        std::lock_guard<std::mutex> hold(m_extensionLock);
        if (!m_extension) {
            m_extension = make();
            m_extensionMaker = make;
            m_extensionMade.store(m_extension.get(), std::memory_order_release);
        }
        made = m_extension.get();
    }
    if (m_extensionMaker != make) throw CoreException(ERROR_GENERAL, "the session state slot holds another layer's state");
    return *made;
}

int Connection::getNewSequenceNumber() { return m_seqNum += 2; }
int Connection::getStatementID() { return ++nextStatementID; }

void Connection::send(const unsigned char* buffer, size_t length) {
    if (!m_device) throw CoreException(ERROR_FAILED_TO_SEND, "Connection closed.");
    m_device->send(buffer, length);
}

void Connection::receive(unsigned char* buffer, size_t length) {
    if (!m_device) throw CoreException(ERROR_FAILED_TO_RECEIVE, "Connection closed.");
    m_device->receive(buffer, length);
}

void Connection::setLogStream(const std::wstring& logfile) {
    if (!m_logger) m_logger = std::make_unique<LogFileStream>();
    m_logger->setLogFile(logfile);
}

void Connection::setLogStream(LogFileStream* logger) { m_logger.reset(logger); }

void Connection::closeWithoutRelease() {
    try {
        close();
    } catch (...) {
        // The original failure is what the caller needs to see.
    }
}

// A thread may be waiting for a reply under the lock, and the server may
// never send it: the link is cut off first (that thread's wait ends with
// "connection closed" and it lets the lock go), then the session is torn
// down under the lock, so nothing is freed while a call still uses it.
void Connection::close() {
    if (isClosed()) return;
    cutOff();
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    closeLocked();
}

void Connection::closeLocked() {
    if (isClosed()) return;
    m_open = false;
    registry_remove_all();
    {
        std::lock_guard<std::mutex> hold(m_extensionLock);
        if (m_extension) m_extension->sessionClosed();
    }
    if (Device* device = getDevice()) device->close();
    m_job = 0;
}

void Connection::disconnect() {
    if (isClosed()) return;
    // The server is told goodbye only between requests: with a call in
    // progress the link is cut off instead (close() does that), since a
    // goodbye written into the middle of another thread's request would
    // only garble it.
    std::unique_lock<std::recursive_mutex> hold(m_lock, std::try_to_lock);
    if (hold.owns_lock() && !isClosed()) {
        try {
            BufferWriter* out = m_outstream->wire;
            out->writeMessageType(type("DC"));
            m_outstream->send(0);
        } catch (const CoreException&) {
            // The server may already be gone; closing is what matters.
        }
        closeLocked();
        return;
    }
    hold = {};
    close();
}

void Connection::sessionRequest(const char* letters, bool readReply) {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (!m_outstream || !m_instream) throw CoreException(ERROR_CONNECTION_CLOSED);
    m_outstream->wire->writeMessageType(type(letters));
    int seq = getNewSequenceNumber();
    m_outstream->send(seq);
    if (readReply) checkReplyStatus(m_instream->readMessageSql(seq, -1, InStream::s_SEND_DATA, 0, nullptr));
}

// A session request succeeded only when its reply says so: any other status
// (a commit the database refused, say) must reach the caller, never pass as
// success. The status is the SQLCODE as a signed 16-bit value.
void Connection::checkReplyStatus(int messageType) {
    if (messageType == 0) return;
    const int sqlcode = static_cast<int16_t>(static_cast<uint16_t>(messageType));
    throw CoreException::fromServer(sqlcode,
                                    L"[SQLCODE: <" + std::to_wstring(sqlcode) + L">:<" + replyText() + L">]");
}

// The server's reason for a failed reply, from its body; empty when the body
// carries none or something unreadable (the status alone still fails).
std::wstring Connection::replyText() {
    if (m_instream->lastDataSize() == 0) return std::wstring();
    try {
        return m_instream->wire->getWideString();
    } catch (const CoreException&) {
        return std::wstring();
    }
}

void Connection::commit() { sessionRequest("TC", true); }
void Connection::rollback() { sessionRequest("TR", true); }

void Connection::setAutoCommit(const Variable* argument) {
    bool setting = m_cinput.autoCommit;
    if (argument != nullptr && argument->get_type() == Variable::BOOL) setting = argument->get_int64() != 0;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Switching auto-commit on commits the open transaction, but the switch
    // has no reply: the commit is made first as a request of its own, whose
    // reply says it is done (or why it was refused), so the caller returns
    // with the work stored as commit() would leave it. Nothing else can run
    // on the session between the two requests while the lock is held.
    if (setting && !m_cinput.autoCommit) commit();
    sessionRequest(setting ? "AN" : "AF", false);
    m_cinput.autoCommit = setting;
}

void Connection::check_xdbc_initialization() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_xdbc_initialized) return;
    if (!m_outstream || !m_instream) throw CoreException(ERROR_CONNECTION_CLOSED);
    BufferWriter* out = m_outstream->wire;
    out->writeMessageType(type("GI"));
    out->set(static_cast<long>(m_cinput.autoCommit ? 1 : 2));
    out->set(static_cast<long>(m_cinput.isolationLevel));
    out->set(static_cast<long>(m_cinput.featureOptions));
    int seq = getNewSequenceNumber();
    m_outstream->send(seq);
    int status = m_instream->readMessageGateway(seq);
    if (status != 0) throw CoreException(ERROR_MESSAGE_INVALID, m_instream->wire->getWideString());
    readLoginReply(false);
    m_device->setTimeout(-1);
    m_xdbc_initialized = true;
}

std::wstring Connection::toString() const {
    if (m_cinput.hostname.empty() || m_cinput.port == 0) return L"Not connected yet.";
    return L"Connection {\n\thost: " + m_cinput.hostname + L",\n\tport: " + std::to_wstring(m_cinput.port) +
           L",\n\tns: " + m_cinput.ns + L",\n\ttimeout: " + std::to_wstring(m_cinput.timeout) + L",\n\tlogfile: " +
           m_cinput.logfile + L"}\n";
}

}  // namespace pantu
