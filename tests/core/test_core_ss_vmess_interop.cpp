// The core's Shadowsocks and VMess nodes against servers we did not write: Debian's ss-server
// (every AEAD cipher) and v2ray (VMess over TCP, TLS, WebSocket and WebSocket + TLS), started on
// loopback with throw-away configurations. Traffic goes through the core's mixed port to a
// loopback site: forwarded HTTP and CONNECT tunnels with a few MB checked by hash, delay tests,
// refused credentials, and a server that dies in the middle of a transfer.
#include "support/core_test_support.h"
#include "support/tls_test_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

using namespace coretest;

namespace {

using Clock = std::chrono::steady_clock;

// The one client id the v2ray inbounds are configured with; nodes carrying kWrongUuid differ from
// a good node in the id, so their refusal comes from the credentials.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kWrongUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr char kSsPassword[] = "ss-test-pass";
// 3,158,073 bytes. The odd size is no multiple of a power-of-two buffer, so the transfer ends on a
// short last piece and a lost tail shows up in the size check.
constexpr size_t kBlobSize = 3 * 1024 * 1024 + 12345;
// 1 GiB, far more than serverStops() reads (a little over 4 MiB per tunnel), so a stream is still
// running when its server is killed.
constexpr uint64_t kStreamSize = 1ull << 30;

QByteArray sha256(const std::string &data)
{
    // The view borrows the string's bytes, so nothing is copied before hashing. The hex form keeps
    // a failed QCOMPARE readable.
    return QCryptographicHash::hash(QByteArrayView(data.data(), qsizetype(data.size())),
                                    QCryptographicHash::Sha256)
        .toHex();
}

// Polls by really connecting, because a started process is not yet a listening one. Each
// successful probe is a connection that sends nothing, so whatever listens there must cope with an
// empty client.
bool waitForPort(int port, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // Declared inside the loop so that each attempt begins with a fresh socket, not one whose
        // connect has already failed.
        Socket s;
        if (s.connect(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The target site: /blob (a few MB of fixed random bytes), /stream (a gigabyte, written as fast
// as the reader takes it) and /hello. One thread per connection; every answer closes.
class Site {
public:
    // Harmless after an explicit stop(): m_listen is -1 by then and stop() returns at once.
    ~Site() { stop(); }

    bool start()
    {
        // The fixed seed gives the same bytes in every run, and random content means that swapped,
        // repeated or dropped chunks change the hash.
        std::mt19937_64 gen(17);
        m_blob.resize(kBlobSize);
        for (auto &c : m_blob)
            c = char(gen());
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed sin_port asks the kernel for any free port; getsockname() below reads back
        // which one it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listen, 64) != 0)
            return false;
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started only once the socket listens and m_port is set, so a client that connects right
        // after start() returns is at worst queued in the backlog.
        m_thread = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop()
    {
        if (m_listen < 0)
            return;
        // The flag goes up before the shutdown: shutting the listening socket down wakes the
        // blocked accept(), and the loop must then find a reason to end.
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        // Joined before the close, so the accept thread cannot call accept() on a descriptor
        // number that has been given to something else.
        m_thread.join();
        ::close(m_listen);
        m_listen = -1;
        std::lock_guard lock(m_mutex);
        for (int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
        for (auto &t : m_workers)
            t.join();
        m_workers.clear();
    }

    int port() const { return m_port; }
    const std::string &blob() const { return m_blob; }

private:
    void acceptLoop()
    {
        while (!m_stopping) {
            // A failed accept() ends the loop. This is also the normal way out, since stop() shuts
            // the socket down under it.
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            // Held over both insertions, so a very short connection cannot reach its own clean-up
            // in serve() before the descriptor and the thread are recorded.
            std::lock_guard lock(m_mutex);
            m_open.push_back(fd);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // send() may take only part of the data, so this loops until all of it is handed over. False
    // means the peer is gone and the caller should give up on the connection.
    static bool sendAll(int fd, const char *data, size_t size)
    {
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE would end the whole test process, and broken connections are part of these
            // tests.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    void serve(int fd)
    {
        std::string head;
        char buffer[4096];
        // Reads until the blank line that ends the request head, with 64 KiB as the limit. A peer
        // that closes early leaves a partial or empty head, which the parsing below still accepts.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, size_t(n));
        }
        const bool isHead = head.rfind("HEAD ", 0) == 0;
        // For "GET /blob HTTP/1.1" the first space is at 3, so pathAt is 4, the next space is at 9
        // and the path is the 5 characters "/blob". With an empty head find() gives npos, adding 1
        // wraps to 0, and the path is empty.
        const size_t pathAt = head.find(' ') + 1;
        const std::string path = head.substr(pathAt, head.find(' ', pathAt) - pathAt);
        // Sends the header block with the given length and reports whether it went out, so the
        // body is skipped when the peer has already left. A HEAD request gets the same headers and
        // no body.
        auto answer = [&](uint64_t length) {
            const std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(length) + "\r\nConnection: close\r\n\r\n";
            return sendAll(fd, h.data(), h.size());
        };
        // Matched anywhere in the target, so a full URL works as well as a bare path. Whatever
        // matches neither name, the empty path included, is answered with hello.
        if (path.find("/blob") != std::string::npos) {
            if (answer(m_blob.size()) && !isHead)
                sendAll(fd, m_blob.data(), m_blob.size());
        } else if (path.find("/stream") != std::string::npos) {
            if (answer(kStreamSize) && !isHead) {
                std::string piece(64 * 1024, 's');
                // 1 GiB divides evenly into 16,384 pieces of 64 KiB, so a complete stream matches
                // its Content-Length exactly. The stop flag is checked between pieces, so a fast
                // reader cannot hold up the end of the test.
                for (uint64_t sent = 0; sent < kStreamSize && !m_stopping; sent += piece.size()) {
                    if (!sendAll(fd, piece.data(), piece.size()))
                        break;
                }
            }
        } else {
            static const std::string hello = "hello";
            if (answer(hello.size()) && !isHead)
                sendAll(fd, hello.data(), hello.size());
        }
        ::shutdown(fd, SHUT_WR);
        // Waits for the peer to close after our side has finished writing. Closing with unread
        // input could make the kernel send a reset, which may throw away the tail of an answer
        // still on its way.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        std::lock_guard lock(m_mutex);
        // The entry leaves the list before the descriptor is closed, both under the lock, so the
        // list never holds a number the kernel may already have reused.
        m_open.erase(std::find(m_open.begin(), m_open.end(), fd));
        ::close(fd);
    }

    std::string m_blob;
    // -1 stands for not listening, both before start() and after stop().
    int m_listen = -1;
    int m_port = 0;
    // Atomic because stop() sets it on the test's thread while the accept thread and the stream
    // workers read it without the lock.
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
    std::mutex m_mutex;
    // Descriptors of the connections being served; each worker removes its own. m_mutex guards
    // this list and m_workers.
    std::vector<int> m_open;
    std::vector<std::thread> m_workers;
};

// A server from a Debian package, started for the test and stopped with it.
struct Daemon {
    QString name;
    QString program;
    QStringList arguments;
    // The port start() polls to decide that the server is ready. A server with several ports needs
    // the others waited for separately.
    int port = 0;
    // Held by pointer because a QProcess can be neither copied nor moved, while a Daemon has to
    // move into the vector.
    std::unique_ptr<QProcess> process;

    // Success takes two things: the process runs, and its port accepts connections. It builds a
    // new QProcess from the stored program, arguments and port, so a stopped daemon comes back
    // where the loaded nodes expect it.
    bool start(const QString &logPath)
    {
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        // Append, because the servers share one log and a restarted one must not wipe what was
        // printed before.
        process->setStandardOutputFile(logPath, QIODevice::Append);
        process->start(program, arguments);
        if (process->waitForStarted(5000) && waitForPort(port, 10000))
            return true;
        QFile log(logPath);
        if (log.open(QIODevice::ReadOnly))
            qWarning().noquote() << "the servers printed:" << log.readAll();
        return false;
    }

    // May be called on a daemon that never started or is already stopped; the pointer is then null
    // and nothing happens.
    void stop()
    {
        if (process && process->state() != QProcess::NotRunning) {
            // kill() gives the program no chance to finish its connections in an orderly way,
            // which is the sudden death serverStops() wants. Waiting afterwards means the process
            // has normally been reaped before a restart needs its port.
            process->kill();
            process->waitForFinished(5000);
        }
        process.reset();
    }
};

} // namespace

// Qt Test runs the private slots: initTestCase() once, then each test for every row of its _data
// slot with cleanup() after each row, and cleanupTestCase() at the end. The rows share one core,
// one set of servers, one log position and one choice in the Proxy group, so a test that sends
// traffic must select its node first.
class CoreSsVmessInteropTest : public QObject {
    Q_OBJECT

private:
    CoreApi &core() { return CoreApi::get(); }

    // A node entry by its row name, and which daemon serves it.
    struct Node {
        // One finished line of the proxies list, indentation and newline included, ready to be
        // appended to the configuration.
        std::string yaml;
        // Left null for the entries the core is expected to refuse, as no server has to be stopped
        // or restarted for them.
        QString daemon;
    };

    std::string sitePath(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_site.port()) + path;
    }

    // What the core's log said since the last call.
    std::string newLog()
    {
        std::fflush(stderr);
        std::ifstream in(m_logPath, std::ios::binary);
        // Resumes where the last call ended: if that one read up to byte 500, this one returns
        // byte 500 onwards. Tests also call newLog() just to discard older lines, so that a later
        // match can only come from their own requests.
        in.seekg(std::streamoff(m_logSeen));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_logSeen += text.size();
        return text;
    }

    // Changes the group that the single MATCH rule points to, and with it the route of connections
    // opened from now on. The core answers 0 on success.
    bool select(const std::string &node) { return core().select("Proxy", node) == 0; }

    // Body of a whole response, "" unless it is a 200 with the full Content-Length.
    static std::string bodyOf(const std::string &response)
    {
        const size_t end = response.find("\r\n\r\n");
        if (response.rfind("HTTP/1.1 200", 0) != 0 || end == std::string::npos)
            return {};
        // Callers compare the size or the hash with the site's blob, and that comparison is what
        // catches a body cut short.
        return response.substr(end + 4);
    }

    // A plain proxy request: the request line carries the full URL, from which the core learns the
    // target. "Connection: close" lets recvAll() end with the answer instead of waiting for its
    // timeout. Returns an empty string if the mixed port cannot be reached.
    std::string fetchForwarded(const std::string &path, int timeoutMs = 20000)
    {
        Socket s;
        if (!s.connect(m_mixed))
            return {};
        const std::string authority = "127.0.0.1:" + std::to_string(m_site.port());
        s.send("GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
        return s.recvAll(timeoutMs);
    }

    // Opens a CONNECT tunnel first, then speaks to the site directly, hence the bare path in the
    // request.
    std::string fetchTunnelled(const std::string &path, int timeoutMs = 20000)
    {
        Socket s;
        if (!s.connect(m_mixed))
            return {};
        const std::string authority = "127.0.0.1:" + std::to_string(m_site.port());
        const std::string reply = httpConnect(s, authority);
        // A refused CONNECT returns the core's own reply. Its status is not 200, so bodyOf() makes
        // it an empty body and the caller needs no separate error path.
        if (reply.rfind("HTTP/1.1 200", 0) != 0)
            return reply;
        s.send("GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
        return s.recvAll(timeoutMs);
    }

    // Returns the delay the core reports, which refused() and unsupported() expect to be -1 for a
    // failed test. -1000 is this helper's own value for no message or an unparsable one, so
    // silence is not mistaken for a reported failure.
    int delayOf(const std::string &node, int timeoutMs)
    {
        // A new port for each call keeps a late answer to an earlier test from being read as this
        // one's.
        const int64_t port = Inbox::newPort();
        core().testDelay(node, sitePath("/hello"), timeoutMs, port);
        // Waits 5 seconds longer than the core's own limit, so that a timeout is reported by the
        // core and not by this wait.
        const auto messages = Inbox::waitFor(port, 1, timeoutMs + 5000);
        if (messages.empty())
            return -1000;
        const auto json = nlohmann::json::parse(messages.front(), nullptr, false);
        return json.is_object() && json["delay"].is_number_integer() ? json["delay"].get<int>() : -1000;
    }

    // The pointer goes into m_daemons and stays valid because the vector grows only in
    // initTestCase(). An unknown name gives nullptr.
    Daemon *daemon(const QString &name)
    {
        for (auto &d : m_daemons) {
            if (d.name == name)
                return &d;
        }
        return nullptr;
    }

    bool startDaemon(const QString &name)
    {
        Daemon *d = daemon(name);
        return d && d->start(QString::fromStdString(m_dir.path() + "/servers.log"));
    }

    // Names must be unique: a second use would replace the map entry yet list the name twice. The
    // fields are spliced into a one-line YAML map, so they have to be written as "key: value"
    // pairs separated by commas.
    void addNode(const std::string &name, const QString &daemonName, const std::string &fields)
    {
        m_nodes[name] = Node{"  - {name: \"" + name + "\", server: 127.0.0.1, " + fields + "}\n", daemonName};
        m_order.push_back(name);
    }

    // Declared first and therefore destroyed last, after the daemons whose configuration files and
    // log live in it.
    TempDir m_dir;
    Site m_site;
    std::vector<Daemon> m_daemons;
    std::map<std::string, Node> m_nodes;
    // The map sorts by name; this keeps the order in which the nodes were added for writing the
    // configuration.
    std::vector<std::string> m_order;
    std::string m_logPath;
    size_t m_logSeen = 0;
    // A copy of the original stderr descriptor while the log file stands in for it, -1 otherwise.
    int m_savedStderr = -1;
    int m_mixed = 0;
    QString m_missing;

private slots:
    void initTestCase()
    {
        // Looks for both programs before giving up, so the skip message names everything that is
        // absent, for example "ss-server, v2ray".
        for (const char *program : {"ss-server", "v2ray"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                m_missing += QString::fromLatin1(m_missing.isEmpty() ? "" : ", ") + QString::fromLatin1(program);
        }
        if (!m_missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("not installed: %1 (scripts/install-deps.sh installs them)").arg(m_missing)));
        // Servers that refuse credentials stay silent; the core gives up on them sooner here.
        qputenv("TAVREN_CORE_ANSWER_MS", "2000");
        // The environment variable is set ahead of this first use of the core, so it is in place
        // whenever the core reads it.
        QVERIFY(core().handle);
        QVERIFY(m_site.start());

        // The core's log lines go to a file the checks read.
        m_logPath = m_dir.path() + "/core.log";
        std::fflush(stderr);
        // Redirecting descriptor 2 catches whatever this process writes to stderr, by whichever
        // route. The copy lets cleanupTestCase() put the original back.
        m_savedStderr = ::dup(2);
        const int logFd = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(logFd >= 0);
        ::dup2(logFd, 2);
        ::close(logFd);

        // The certificate is self-signed and no node is told to trust it, so only nodes with
        // skip-cert-verify: true should get through. "vmess tls verified" is there for the
        // refusal.
        const TlsIdentity identity = makeSelfSigned("proto.test");
        const std::string cert = m_dir.write("cert.pem", identity.certificatePem);
        const std::string key = m_dir.write("key.pem", identity.keyPem);

        // Shadowsocks: one ss-server per cipher.
        for (const char *cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
            const int port = freePort();
            const QString name = QStringLiteral("ss-server %1").arg(QString::fromLatin1(cipher));
            const std::string conf = m_dir.write(std::string("ss-") + cipher + ".json",
                                                 nlohmann::json{{"server", "127.0.0.1"},
                                                                {"server_port", port},
                                                                {"password", kSsPassword},
                                                                {"method", cipher},
                                                                {"timeout", 60}}
                                                     .dump());
            m_daemons.push_back(Daemon{name, QStringLiteral("ss-server"), {QStringLiteral("-c"), QString::fromStdString(conf)}, port, {}});
            // Shared by the good and the bad node of a cipher, which leaves the password as their
            // only difference.
            const std::string common = "type: ss, port: " + std::to_string(port) + ", cipher: " + cipher;
            // These names are repeated as plain strings in the _data slots, so a change here has
            // to be made there too.
            addNode(std::string("ss ") + cipher, name, common + ", password: " + kSsPassword);
            addNode(std::string("ss ") + cipher + " wrong password", name, common + ", password: not-the-password");
        }

        // v2ray: VMess over TCP, TLS, WebSocket and WebSocket + TLS.
        const int vmTcp = freePort(), vmTls = freePort(), vmWs = freePort(), vmWsTls = freePort();
        const nlohmann::json client = {{"id", kUuid}, {"alterId", 0}};
        // The extra braces matter: they make "certificates" an array holding one object, not an
        // object.
        const nlohmann::json tls = {{"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}};
        // Builds one VMess inbound. A null stream leaves streamSettings out, which gives plain
        // TCP.
        auto inbound = [&](const char *tag, int port, nlohmann::json stream) {
            nlohmann::json in = {{"tag", tag},
                                 {"listen", "127.0.0.1"},
                                 {"port", port},
                                 {"protocol", "vmess"},
                                 {"settings", {{"clients", {client}}}}};
            if (!stream.is_null())
                in["streamSettings"] = stream;
            return in;
        };
        const nlohmann::json v2 = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds",
             {inbound("vmess-tcp", vmTcp, nullptr),
              inbound("vmess-tls", vmTls, {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}),
              inbound("vmess-ws", vmWs, {{"network", "ws"}, {"wsSettings", {{"path", "/vmws"}}}}),
              inbound("vmess-ws-tls", vmWsTls,
                      {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tls}, {"wsSettings", {{"path", "/vmws"}}}})}},
            {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", nlohmann::json::object()}}}}};
        const std::string v2conf = m_dir.write("v2ray.json", v2.dump(2));
        // Its readiness port is the WebSocket + TLS one; the other three inbounds are waited for
        // further down.
        m_daemons.push_back(Daemon{QStringLiteral("v2ray"), QStringLiteral("v2ray"),
                                   {QStringLiteral("-config"), QString::fromStdString(v2conf)}, vmWsTls, {}});
        const std::string uuid = std::string("uuid: ") + kUuid + ", alterId: 0";
        const std::string wrong = std::string("uuid: ") + kWrongUuid + ", alterId: 0";
        // One inbound serves all four, because in VMess the client names the body cipher in its
        // request header.
        for (const char *cipher : {"auto", "aes-128-gcm", "chacha20-poly1305", "none"})
            addNode(std::string("vmess tcp ") + cipher, QStringLiteral("v2ray"),
                    "type: vmess, port: " + std::to_string(vmTcp) + ", " + uuid + ", cipher: " + cipher);
        addNode("vmess tcp wrong uuid", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmTcp) + ", " + wrong + ", cipher: auto");
        addNode("vmess tls", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmTls) + ", " + uuid +
                    ", cipher: auto, tls: true, servername: proto.test, skip-cert-verify: true");
        // Same as "vmess tls" apart from the certificate check, so a failure here can be put down
        // to that check.
        addNode("vmess tls verified", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmTls) + ", " + uuid +
                    ", cipher: auto, tls: true, servername: proto.test, skip-cert-verify: false");
        addNode("vmess ws", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmWs) + ", " + uuid +
                    ", cipher: aes-128-gcm, network: ws, ws-opts: {path: /vmws, headers: {Host: proto.test}}");
        addNode("vmess ws tls", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmWsTls) + ", " + uuid +
                    ", cipher: chacha20-poly1305, network: ws, tls: true, servername: proto.test, skip-cert-verify: true,"
                    " ws-opts: {path: /vmws, headers: {Host: proto.test}}");
        // The same transport written with the flat keys ws-path and ws-headers in place of
        // ws-opts, and without a servername.
        addNode("vmess ws tls old keys", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmWsTls) + ", " + uuid +
                    ", cipher: auto, network: ws, tls: true, skip-cert-verify: true, ws-path: /vmws,"
                    " ws-headers: {Host: proto.test}");
        addNode("vmess ws tls wrong uuid", QStringLiteral("v2ray"),
                "type: vmess, port: " + std::to_string(vmWsTls) + ", " + wrong +
                    ", cipher: auto, network: ws, tls: true, servername: proto.test, skip-cert-verify: true,"
                    " ws-opts: {path: /vmws}");

        // Listed but never dialed: what this core does not speak.
        const std::string ssPort = std::to_string(m_daemons.front().port);
        // The port and cipher are those of a running server, which leaves the plugin as the reason
        // to refuse the entry.
        addNode("ss with plugin", {}, "type: ss, port: " + ssPort +
                                          ", cipher: aes-128-gcm, password: x, plugin: obfs, plugin-opts: {mode: http}");
        addNode("ss stream cipher", {}, "type: ss, port: " + ssPort + ", cipher: aes-256-cfb, password: x");
        addNode("ss xchacha", {}, "type: ss, port: " + ssPort + ", cipher: xchacha20-ietf-poly1305, password: x");
        addNode("vmess alterId 64", {}, "type: vmess, port: " + std::to_string(vmTcp) + ", uuid: " + kUuid +
                                            ", alterId: 64, cipher: auto");
        addNode("vmess cipher zero", {}, "type: vmess, port: " + std::to_string(vmTcp) + ", " + uuid + ", cipher: zero");
        addNode("vmess grpc", {}, "type: vmess, port: " + std::to_string(vmTcp) + ", " + uuid + ", network: grpc");
        addNode("vmess bad uuid", {}, "type: vmess, port: " + std::to_string(vmTcp) + ", uuid: not-a-uuid, alterId: 0");

        for (auto &d : m_daemons)
            QVERIFY2(d.start(QString::fromStdString(m_dir.path() + "/servers.log")), qPrintable(d.name));
        // The daemon's own start() has only seen the WebSocket + TLS port answer, so the remaining
        // inbounds are checked before any test dials them.
        QVERIFY(waitForPort(vmTcp, 5000) && waitForPort(vmTls, 5000) && waitForPort(vmWs, 5000));

        m_mixed = freePort();
        std::string text = "mixed-port: " + std::to_string(m_mixed) +
                           "\nmode: rule\nlog-level: info\nproxies:\n";
        for (const auto &name : m_order)
            text += m_nodes[name].yaml;
        text += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [DIRECT";
        for (const auto &name : m_order)
            text += ", \"" + name + "\"";
        // The only rule sends all traffic to the Proxy group, so select() alone decides which node
        // carries a request.
        text += "]\nrules:\n  - MATCH,Proxy\n";
        QVERIFY(core().load(m_dir.write("config.yaml", text)));
        QVERIFY(waitForPort(m_mixed, 5000));
        // Drops the start-up lines, so the first test begins with an empty view of the log.
        newLog();
    }

    void cleanupTestCase()
    {
        for (auto &d : m_daemons)
            d.stop();
        m_site.stop();
        // The redirection may not have happened, for example when the programs were not installed
        // and initTestCase() skipped.
        if (m_savedStderr >= 0) {
            // Flushed while descriptor 2 still points to the log, so that buffered lines end up
            // there and not on the restored stderr.
            std::fflush(stderr);
            ::dup2(m_savedStderr, 2);
            ::close(m_savedStderr);
            m_savedStderr = -1;
        }
    }

    void cleanup()
    {
        // On a failure, show what the core said meanwhile (the log file holds it all).
        if (QTest::currentTestFailed() && m_savedStderr >= 0) {
            const std::string text = newLog();
            // Only the last 4000 bytes are shown, and only of what was logged since the test last
            // called newLog().
            const std::string tail = text.size() > 4000 ? text.substr(text.size() - 4000) : text;
            qWarning("core log:\n%s", tail.c_str());
        }
    }

    // The same few MB arrive intact as a forwarded request and inside a CONNECT tunnel.
    void transfer_data()
    {
        QTest::addColumn<QString>("node");
        // Every entry must be the exact name of a node that is expected to work; delay() runs over
        // the same rows.
        for (const char *n : {"ss aes-128-gcm", "ss aes-192-gcm", "ss aes-256-gcm", "ss chacha20-ietf-poly1305",
                              "vmess tcp auto", "vmess tcp aes-128-gcm", "vmess tcp chacha20-poly1305",
                              "vmess tcp none", "vmess tls", "vmess ws", "vmess ws tls", "vmess ws tls old keys"})
            QTest::newRow(n) << QString::fromLatin1(n);
    }
    void transfer()
    {
        QFETCH(QString, node);
        QVERIFY(select(node.toStdString()));
        const QByteArray want = sha256(m_site.blob());
        const std::string forwarded = bodyOf(fetchForwarded("/blob"));
        // The size is compared before the hash, so a truncated transfer is reported as two numbers
        // and not just as differing digests.
        QCOMPARE(forwarded.size(), m_site.blob().size());
        QCOMPARE(sha256(forwarded), want);
        const std::string tunnelled = bodyOf(fetchTunnelled("/blob"));
        QCOMPARE(tunnelled.size(), m_site.blob().size());
        QCOMPARE(sha256(tunnelled), want);
    }

    void delay_data() { transfer_data(); }
    void delay()
    {
        QFETCH(QString, node);
        // No select() here: the delay test names its node itself and does not depend on the
        // group's choice. The range check below turns down both -1 and -1000.
        const int ms = delayOf(node.toStdString(), 5000);
        QVERIFY2(ms >= 0 && ms < 5000, qPrintable(QString::number(ms)));
    }

    // Refused credentials and an unverifiable certificate: the request ends without an answer,
    // the log names the node, its delay test fails, and the right node still works afterwards.
    void refused_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("good");
        QTest::addColumn<QString>("logged"); // part of the log line
        for (const char *cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
            const QString bad = QStringLiteral("ss %1 wrong password").arg(QString::fromLatin1(cipher));
            // A server that dislikes the credentials says nothing, so what the log shows is the
            // core's timeout. The unverified certificate fails earlier, in the TLS handshake, and
            // is logged as such.
            QTest::newRow(qPrintable(bad)) << bad << QStringLiteral("ss %1").arg(QString::fromLatin1(cipher))
                                           << QStringLiteral("timed out");
        }
        QTest::newRow("vmess tcp wrong uuid") << "vmess tcp wrong uuid" << "vmess tcp auto" << "timed out";
        QTest::newRow("vmess ws tls wrong uuid") << "vmess ws tls wrong uuid" << "vmess ws tls" << "timed out";
        QTest::newRow("vmess tls verified") << "vmess tls verified" << "vmess tls" << "certificate";
    }
    void refused()
    {
        QFETCH(QString, node);
        QFETCH(QString, good);
        QFETCH(QString, logged);
        QVERIFY(select(node.toStdString()));
        newLog();
        const auto start = Clock::now();
        const std::string response = fetchForwarded("/blob", 30000);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        QVERIFY2(bodyOf(response).empty(), response.substr(0, 200).c_str());
        // Our own read would only give up after 30 seconds, so finishing within 25 shows that the
        // core ended the request.
        QVERIFY2(elapsed < 25000, qPrintable(QString::number(elapsed)));
        const std::string tunnel = fetchTunnelled("/blob", 30000);
        QVERIFY(bodyOf(tunnel).empty());
        // Gives the core a moment to write its last lines before the log is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string log = newLog();
        QVERIFY2(log.find(node.toStdString()) != std::string::npos, log.c_str());
        QVERIFY2(log.find(logged.toStdString()) != std::string::npos, log.c_str());
        // Exactly -1 is required: -1000 would mean that the core never answered the delay test.
        QCOMPARE(delayOf(node.toStdString(), 1500), -1);

        QVERIFY(select(good.toStdString()));
        // Fetched through the good node right after the failures, to show that they left nothing
        // behind that blocks the server or the core.
        QCOMPARE(sha256(bodyOf(fetchForwarded("/blob"))), sha256(m_site.blob()));
    }

    // Entries this core cannot carry are listed, refused at once, and the log says why.
    void unsupported_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("reason");
        // The row labels are free text; the node column has to match a configured name, and the
        // reason has to appear in the log.
        QTest::newRow("ss plugin") << "ss with plugin" << "plugin obfs";
        QTest::newRow("ss stream cipher") << "ss stream cipher" << "cipher aes-256-cfb";
        QTest::newRow("ss xchacha") << "ss xchacha" << "cipher xchacha20-ietf-poly1305";
        QTest::newRow("vmess legacy header") << "vmess alterId 64" << "alterId 64";
        QTest::newRow("vmess zero") << "vmess cipher zero" << "cipher zero";
        QTest::newRow("vmess grpc") << "vmess grpc" << "network grpc";
        QTest::newRow("vmess bad uuid") << "vmess bad uuid" << "uuid";
    }
    void unsupported()
    {
        QFETCH(QString, node);
        QFETCH(QString, reason);
        QVERIFY(select(node.toStdString()));
        newLog();
        const auto start = Clock::now();
        const std::string response = fetchForwarded("/blob", 5000);
        // The 502 is written by the core itself, so the client gets a proper answer and not just a
        // closed connection.
        QVERIFY2(response.rfind("HTTP/1.1 502", 0) == 0, response.substr(0, 100).c_str());
        // A refusal before dialing takes almost no time, so the 2-second limit tells it apart from
        // an attempt that has to time out.
        QVERIFY(Clock::now() - start < std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = newLog();
        QVERIFY2(log.find(node.toStdString()) != std::string::npos && log.find(reason.toStdString()) != std::string::npos,
                 log.c_str());
        QCOMPARE(delayOf(node.toStdString(), 1500), -1);
        // Still listed under its own type, so the client shows it.
        const auto proxies = nlohmann::json::parse(core().proxies(), nullptr, false);
        const auto entry = proxies["proxies"][node.toStdString()];
        QVERIFY(entry.is_object());
        QCOMPARE(QString::fromStdString(entry.value("type", "")),
                 node.startsWith(QLatin1String("ss")) ? QStringLiteral("Shadowsocks") : QStringLiteral("Vmess"));
    }

    // A server that dies mid-transfer ends the tunnels through it; a tunnel through another
    // server goes on, and the core serves new requests once the server is back.
    void serverStops_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("other");
        // In each row the two nodes belong to different daemons, one an ss-server and the other
        // v2ray. With a shared daemon, killing it would end both tunnels.
        QTest::newRow("ss") << "ss aes-128-gcm" << "vmess tcp auto";
        QTest::newRow("vmess tcp") << "vmess tcp aes-128-gcm" << "ss chacha20-ietf-poly1305";
        QTest::newRow("vmess ws tls") << "vmess ws tls" << "ss aes-256-gcm";
    }
    void serverStops()
    {
        QFETCH(QString, node);
        QFETCH(QString, other);
        const std::string authority = "127.0.0.1:" + std::to_string(m_site.port());
        // Selects the node, opens a tunnel and starts the endless download. Reading 256 KiB,
        // response headers included, proves that data flows through the server before anything is
        // stopped.
        auto openStream = [&](Socket &s, const std::string &via) {
            if (!select(via) || !s.connect(m_mixed))
                return false;
            if (httpConnect(s, authority).rfind("HTTP/1.1 200", 0) != 0)
                return false;
            s.send("GET /stream HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
            return s.recvExactly(256 * 1024, 10000).size() == 256 * 1024;
        };
        Socket victim;
        Socket survivor;
        QVERIFY(openStream(victim, node.toStdString()));
        // This moves the group to the other node while the first tunnel is open; the test relies
        // on that tunnel staying with the server it was opened through.
        QVERIFY(openStream(survivor, other.toStdString()));

        Daemon *d = daemon(m_nodes[node.toStdString()].daemon);
        QVERIFY(d);
        d->stop();
        // The dead server's tunnel closes once what was in flight is through, long before the gigabyte.
        QVERIFY(victim.waitClosed(10000));
        // The other tunnel still moves.
        QCOMPARE(survivor.recvExactly(4 * 1024 * 1024, 10000).size(), size_t(4 * 1024 * 1024));
        // The survivor has read only part of its gigabyte; closing it here ends the download
        // before the restart is tested.
        survivor.close();

        // Same port and same configuration file as before, so the core can reach the server again
        // without reloading.
        QVERIFY(startDaemon(d->name));
        if (d->name == QStringLiteral("v2ray"))
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // its other inbounds
        // Needed again, because opening the survivor left the group on the other node.
        QVERIFY(select(node.toStdString()));
        QCOMPARE(sha256(bodyOf(fetchForwarded("/blob"))), sha256(m_site.blob()));
    }
};

// Supplies a main() with a core application and no GUI, so the test runs without a display. The
// moc include below is needed because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(CoreSsVmessInteropTest)
#include "test_core_ss_vmess_interop.moc"
