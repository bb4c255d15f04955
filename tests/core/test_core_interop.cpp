// The core against proxy servers it did not write: Debian's trojan and v2ray, and a TLS front
// over the demo's HTTP and SOCKS5 nodes, all on loopback with a throw-away certificate. Each
// node carries a plain HTTP request and an HTTPS tunnel with the body checked by hash, answers
// a delay test, fails cleanly with wrong credentials or a refused certificate, and loses only
// its own connections when its server stops.
#include "demo_nodes.h"
#include "support/core_test_support.h"
#include "support/tls_test_server.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>

using namespace coretest;

namespace {

// The v2ray inbounds built in initTestCase list this id for their VLESS clients, and fill() puts
// it into the working nodes. The next constant is in no server's configuration, so the "wrong"
// nodes carry it.
const char *const kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const char *const kOtherUuid = "0f5e6a4c-2b1d-4e3f-9a8b-7c6d5e4f3a2b";
const char *const kTrojanPassword = "trojan-test-pass";
// Must stay a multiple of 4: initTestCase fills the body with 32-bit values, 4194304 / 4 = 1048576
// of them, over memory that starts uninitialized.
constexpr qint64 kBodySize = 4 * 1024 * 1024;

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// What the core writes to standard error while it lives: the log.
class LogCapture {
public:
    // The redirection is made on descriptor 2 itself, so it catches whatever the process writes
    // there, through stdio or not. Flushing first sends text already buffered to the real stderr
    // instead of into the capture file, which is emptied for each capture.
    explicit LogCapture(const std::string &path) : m_path(path)
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // A failing QVERIFY returns from the test function at once. Ending the capture here gives
    // stderr back on that path too.
    ~LogCapture() { text(); }
    // Stops capturing (once) and answers what was written; it is echoed to the real stderr.
    std::string text()
    {
        // A non-negative m_saved means the capture is still running. The first call ends it, and
        // later calls, the destructor's among them, just answer the stored text.
        if (m_saved >= 0) {
            // Flushed while descriptor 2 still points at the file, so buffered log text is part of
            // what is read back. The echo comes after the descriptor is restored, or it would go
            // into the file again.
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
            std::ifstream in(m_path);
            m_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::fputs(m_text.c_str(), stderr);
        }
        return m_text;
    }

private:
    std::string m_path;
    int m_saved = -1;
    std::string m_text;
};

// What fetch() found out. `ok` is derived from `error` being empty, so each failure has a text for
// the test's message. `size` and `ms` are filled in for failures too, which lets the tests bound
// how long a failure took.
struct Fetched {
    bool ok = false; // a 200 answer whose body matched
    QString error;
    qint64 size = 0;
    qint64 ms = 0;
};

} // namespace

class CoreInteropTest : public QObject {
    Q_OBJECT

private:
    CoreApi &core() { return CoreApi::get(); }

    // Holds the whole command line besides the process, so that a stopped server can be started
    // again with the same arguments and port. `port` is the one startServer() polls; a server
    // listening on more ports needs its others waited for separately. `process` is null before the
    // first start and after stopServer().
    struct Server {
        QString program;
        QStringList arguments;
        int port = 0;
        std::unique_ptr<QProcess> process;
    };

    // Tries a real connection every 20 ms and drops it at once, so the server sees these probes as
    // clients that connect and leave. True means that the port accepts connections, not that the
    // protocol behind it works.
    bool waitListening(int port, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            Socket s;
            if (s.connect(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs the command stored under `key`, which must have been entered before, and returns once
    // its port accepts connections. Output is appended, so a restart in serverStops() keeps what
    // the first run printed. On failure the log is shown, because the caller only learns false.
    bool startServer(const QString &key)
    {
        Server &server = m_servers[key];
        server.process = std::make_unique<QProcess>();
        server.process->setProcessChannelMode(QProcess::MergedChannels);
        server.process->setStandardOutputFile(q(m_dir.path()) + "/" + key + ".log", QIODevice::Append);
        server.process->start(server.program, server.arguments);
        if (server.process->waitForStarted(5000) && waitListening(server.port, 10000))
            return true;
        QFile log(q(m_dir.path()) + "/" + key + ".log");
        if (log.open(QIODevice::ReadOnly))
            qWarning().noquote() << key << "printed:" << log.readAll();
        return false;
    }

    // Kills the process instead of asking it to end, so it has no chance to finish its connections
    // in order. Waiting for its exit lets startServer() bind the same port afterwards. A server
    // that was never started or is already stopped is left as it is.
    void stopServer(const QString &key)
    {
        Server &server = m_servers[key];
        if (server.process && server.process->state() != QProcess::NotRunning) {
            server.process->kill();
            server.process->waitForFinished(5000);
        }
        server.process.reset();
    }

    // GET through the core's mixed port; the body must be big.bin.
    Fetched fetch(const QString &url, int timeoutMs = 30000, std::function<void(qint64)> progress = {})
    {
        // A manager of its own for each fetch, together with "Connection: close", means that no
        // request reuses a connection opened while another node was selected.
        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(m_mixed)));
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("Connection", "close");
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // This timeout counts time without any transfer, so a slow but steady answer can outlast
        // it. The single-shot timer below bounds the whole fetch: with 20000 here, the loop is
        // left after 22000 ms at the latest.
        request.setTransferTimeout(timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        QNetworkReply *reply = manager.get(request);
        // The test site shows the same self-signed certificate as the servers. Qt's check of it is
        // switched off so that a failed tunnel points at the core's own check of the node's
        // certificate.
        connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });
        QCryptographicHash hash(QCryptographicHash::Sha256);
        Fetched out;
        // The handler refers to locals of this function. That holds because the reply is deleted
        // before they go out of scope. `progress` gets the running total, not the size of the
        // chunk, and runs inside the event loop, where it may block.
        connect(reply, &QNetworkReply::readyRead, reply, [&] {
            const QByteArray chunk = reply->readAll();
            hash.addData(chunk);
            out.size += chunk.size();
            if (progress)
                progress(out.size);
        });
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs + 2000, &loop, &QEventLoop::quit);
        // If the reply had finished already, its signal would be gone and the loop would run until
        // the timer, hence the check.
        if (!reply->isFinished())
            loop.exec();
        // Takes what arrived without a readyRead being handled. It has to enter the hash before
        // result() is asked for below.
        const QByteArray rest = reply->readAll();
        hash.addData(rest);
        out.size += rest.size();
        out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                     .count();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The order picks the most telling cause: still running, then a network error, then an
        // unexpected status, and the body last. A missing status reads as 0, and a cut body is
        // caught by the hash even if the transfer ended without an error.
        if (!reply->isFinished())
            out.error = QStringLiteral("no answer in time");
        else if (reply->error() != QNetworkReply::NoError)
            out.error = reply->errorString();
        else if (status != 200)
            out.error = QStringLiteral("HTTP %1").arg(status);
        else if (hash.result() != m_bodyHash)
            out.error = QStringLiteral("body differs (%1 bytes)").arg(out.size);
        out.ok = out.error.isEmpty();
        // Aborting stops a reply that ran out of time. It is deleted directly because no event
        // loop of this function runs afterwards to carry out a deleteLater().
        reply->abort();
        delete reply;
        return out;
    }

    QString plainUrl(const QString &path = QStringLiteral("/big.bin")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_sitePort).arg(path);
    }
    QString tunnelUrl() const { return QStringLiteral("https://127.0.0.1:%1/big.bin").arg(m_siteTlsPort); }

    // Measures through the named node itself, whatever Proxy has selected. The core's answer for a
    // failed test is -1. The other two values tell apart trouble in the exchange: -2 when no
    // message came within 20 s, -3 when the message has no "delay".
    int delayOf(const std::string &node)
    {
        const int64_t port = Inbox::newPort();
        core().testDelay(node, "http://127.0.0.1:" + std::to_string(m_sitePort) + "/", 12000, port);
        const auto messages = Inbox::waitFor(port, 1, 20000);
        if (messages.empty())
            return -2;
        return nlohmann::json::parse(messages.front()).value("delay", -3);
    }

    std::string nodeYaml(const std::string &name, const std::string &body) const
    {
        return "  - {name: \"" + name + "\", server: 127.0.0.1, " + body + "}\n";
    }

    // Writes the core's configuration: each node as it should work, again with " wrong"
    // credentials, and, if it has a {V}, once more with " verify", where the certificate is
    // checked. The eight nodes give 8 + 8 + 7 entries, vless-ws having no {V}; with the silent one
    // and DIRECT, Proxy offers 25 choices. Ports are read from m_servers, m_demo and m_echo, so
    // those must be set up first.
    std::string config() const
    {
        const std::string trojanPort = std::to_string(m_servers.at("trojan").port);
        const std::string v2 = [&] { return std::string(); }();
        auto port = [&](int p) { return std::to_string(p); };
        std::string nodes;
        // name, yaml body, with {P} the password/uuid and {V} the skip-cert-verify value
        struct Node {
            std::string name;
            std::string body;
        };
        // The names are the contract with nodes(), serverOf() and the tests, which select by them
        // and append " wrong" or " verify". A node added here is tested only when nodes() lists it
        // too.
        const std::vector<Node> list = {
            {"trojan", "type: trojan, port: " + trojanPort + ", password: {P}, sni: proto.test, skip-cert-verify: {V}"},
            {"trojan-ws v2ray", "type: trojan, port: " + port(m_v2Trojan) +
                                    ", password: {P}, sni: proto.test, skip-cert-verify: {V}, network: ws, "
                                    "ws-opts: {path: /trws, headers: {Host: proto.test}}"},
            {"vless-tls", "type: vless, port: " + port(m_v2VlessTls) +
                              ", uuid: {U}, tls: true, servername: proto.test, skip-cert-verify: {V}"},
            {"vless-ws-tls", "type: vless, port: " + port(m_v2VlessWsTls) +
                                 ", uuid: {U}, tls: true, servername: proto.test, skip-cert-verify: {V}, "
                                 "network: ws, ws-opts: {path: /vlws, headers: {Host: proto.test}}"},
            // The older spelling of the WebSocket options.
            {"vless-ws", "type: vless, port: " + port(m_v2VlessWs) +
                             ", uuid: {U}, network: ws, ws-path: /vlws, ws-headers: {Host: proto.test}"},
            {"https-proxy", "type: http, port: " + port(m_servers.at("https-front").port) +
                                ", username: hu, password: {H}, tls: true, sni: proto.test, skip-cert-verify: {V}"},
            // A server that stops at TLS 1.2.
            {"https-proxy tls1.2", "type: http, port: " + port(m_servers.at("https12-front").port) +
                                       ", username: hu, password: {H}, tls: true, sni: proto.test, "
                                       "skip-cert-verify: {V}"},
            {"socks5-tls", "type: socks5, port: " + port(m_servers.at("socks-front").port) +
                               ", username: demo, password: {S}, tls: true, sni: proto.test, "
                               "skip-cert-verify: {V}"},
        };
        // Works on a copy of the template, so one body serves all variants. For `verify` true, {V}
        // becomes "false", since the option says whether to skip the check. Placeholders that a
        // body lacks are passed over.
        auto fill = [](std::string text, bool wrong, bool verify) {
            auto replace = [&](const std::string &key, const std::string &value) {
                // Searches from the start after each replacement until the key is gone, so a value
                // must never contain its own key: the loop would not end.
                for (size_t at; (at = text.find(key)) != std::string::npos;)
                    text.replace(at, key.size(), value);
            };
            replace("{P}", wrong ? "not-the-password" : kTrojanPassword);
            replace("{U}", wrong ? kOtherUuid : kUuid);
            replace("{H}", wrong ? "nope" : "hp");
            replace("{S}", wrong ? "nope" : kDemoSocksPassword);
            replace("{V}", verify ? "false" : "true");
            return text;
        };
        std::string names;
        for (const auto &node : list) {
            nodes += nodeYaml(node.name, fill(node.body, false, false));
            nodes += nodeYaml(node.name + " wrong", fill(node.body, true, false));
            names += ", \"" + node.name + "\", \"" + node.name + " wrong\"";
            if (node.body.find("{V}") != std::string::npos) {
                nodes += nodeYaml(node.name + " verify", fill(node.body, false, true));
                names += ", \"" + node.name + " verify\"";
            }
        }
        // Accepts and never answers: only the dial's deadline ends it.
        nodes += nodeYaml("trojan silent", "type: trojan, port: " + port(m_demo.ports().blackHole) +
                                               ", password: p, sni: proto.test, skip-cert-verify: true");
        names += ", \"trojan silent\"";
        // Rules are tried in order. Connections to m_echo's port go out directly and stay clear of
        // the nodes, which makes them the unrelated tunnels of silentServer() and serverStops().
        // Everything else, m_quietEcho included, takes the node selected in Proxy.
        return "mixed-port: " + std::to_string(m_mixed) + "\nmode: rule\nlog-level: info\nproxies:\n" + nodes +
               "proxy-groups:\n  - {name: Proxy, type: select, proxies: [DIRECT" + names +
               "]}\nrules:\n  - DST-PORT," + std::to_string(m_echo.port()) + ",DIRECT\n  - MATCH,Proxy\n";
    }

    // Finds the process to stop for a node. "trojan-ws v2ray" also begins with "trojan", so the
    // longer prefix has to be tried first. It expects the plain names from nodes(): "https-proxy
    // tls1.2 wrong" no longer ends in "1.2" and would get the other front.
    QString serverOf(const QString &node) const
    {
        if (node.startsWith(QStringLiteral("trojan-ws")) || node.startsWith(QStringLiteral("vless")))
            return QStringLiteral("v2ray");
        if (node.startsWith(QStringLiteral("trojan")))
            return QStringLiteral("trojan");
        if (node.startsWith(QStringLiteral("https")))
            return node.endsWith(QStringLiteral("1.2")) ? QStringLiteral("https12-front") : QStringLiteral("https-front");
        return QStringLiteral("socks-front");
    }

    static QStringList nodes()
    {
        return {"trojan",      "trojan-ws v2ray",    "vless-tls", "vless-ws-tls",
                "vless-ws",    "https-proxy",        "https-proxy tls1.2", "socks5-tls"};
    }

    // Holds certificates, configurations and logs, and is also the directory handed to the test
    // site, which is why big.bin is written here.
    TempDir m_dir;
    DemoNodes m_demo;
    EchoServer m_echo;
    EchoServer m_quietEcho; // reached through the nodes
    // Entries are added in initTestCase and stay for the whole run; stopping a server only clears
    // its process.
    std::map<QString, Server> m_servers;
    QByteArray m_bodyHash;
    int m_mixed = 0;
    int m_sitePort = 0;
    int m_siteTlsPort = 0;
    int m_v2Trojan = 0;
    int m_v2VlessTls = 0;
    int m_v2VlessWsTls = 0;
    int m_v2VlessWs = 0;

private slots:
    // Builds everything from the inside out: certificate and body, the nodes and echo servers in
    // this process, the external servers, and finally the core's configuration, which needs all
    // their ports. A skip or failure here keeps the tests from running.
    void initTestCase()
    {
        const QString trojan = QStandardPaths::findExecutable(QStringLiteral("trojan"));
        const QString v2ray = QStandardPaths::findExecutable(QStringLiteral("v2ray"));
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (trojan.isEmpty() || v2ray.isEmpty() || python.isEmpty())
            QSKIP("trojan, v2ray or python3 is not installed (scripts/install-deps.sh installs them)");
        QVERIFY2(core().handle, core().error.c_str());
        QCOMPARE(core().clash_init(const_cast<char *>(m_dir.path().c_str())), 0LL);

        // One certificate serves the site, the TLS fronts, trojan and v2ray. Nodes reach them with
        // proto.test as server name, so the name fits and the missing trusted issuer is what a
        // checking client objects to.
        const TlsIdentity identity = makeSelfSigned("proto.test");
        const std::string cert = m_dir.write("cert.pem", identity.certificatePem);
        const std::string key = m_dir.write("key.pem", identity.keyPem);
        // Random content makes a lost, repeated or swapped piece change the hash, which a uniform
        // body could hide.
        QByteArray body(kBodySize, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(body.data()), body.size() / 4);
        m_dir.write("big.bin", body.toStdString());
        m_bodyHash = QCryptographicHash::hash(body, QCryptographicHash::Sha256);

        // These must match the username and the {H} value that config() gives the HTTP nodes. The
        // demo has to be running before its ports are read for the fronts below.
        m_demo.setHttpCredentials("hu", "hp");
        QVERIFY2(m_demo.start({0, 0, 0, 0, 0}), m_demo.lastError().c_str());
        QVERIFY(m_echo.start());
        QVERIFY(m_quietEcho.start());
        // Ports are picked ahead because they go into command lines and configuration files before
        // any of the servers runs.
        m_mixed = freePort();
        m_sitePort = freePort();
        m_siteTlsPort = freePort();
        const int closedPort = freePort();
        m_v2Trojan = freePort();
        m_v2VlessTls = freePort();
        m_v2VlessWsTls = freePort();
        m_v2VlessWs = freePort();

        // TAVREN_SOURCE_DIR has to name the source tree; the site and all TLS fronts are run from
        // this one script, told apart by its first argument.
        const QString peers = qEnvironmentVariable("TAVREN_SOURCE_DIR") + "/tests/core/support/interop_peers.py";
        // The site listens on two ports but the entry can hold one, so the TLS port is waited for
        // separately after the start.
        m_servers["site"] = {python, {peers, "site", QString::number(m_sitePort), QString::number(m_siteTlsPort),
                                      q(cert), q(key), q(m_dir.path())},
                             m_sitePort, nullptr};
        const int frontHttp = freePort();
        const int frontSocks = freePort();
        const int frontHttp12 = freePort();
        // A front gets the port to listen on, then the demo node's port behind it. The extra last
        // argument is what sets this front apart from https-front, which leads to the same HTTP
        // node.
        m_servers["https12-front"] = {python,
                                      {peers, "tls-front", QString::number(frontHttp12),
                                       QString::number(m_demo.ports().httpNode), q(cert), q(key), "tls1.2"},
                                      frontHttp12, nullptr};
        m_servers["https-front"] = {
            python, {peers, "tls-front", QString::number(frontHttp), QString::number(m_demo.ports().httpNode), q(cert), q(key)},
            frontHttp, nullptr};
        m_servers["socks-front"] = {
            python, {peers, "tls-front", QString::number(frontSocks), QString::number(m_demo.ports().socksNode), q(cert), q(key)},
            frontSocks, nullptr};

        // trojan hands what is not its protocol to its fallback; a closed port there makes a
        // wrong password end in a close, as it does for a fallback that is down.
        const int trojanPort = freePort();
        const nlohmann::json trojanConfig = {
            {"run_type", "server"},
            {"local_addr", "127.0.0.1"},
            {"local_port", trojanPort},
            {"remote_addr", "127.0.0.1"},
            {"remote_port", closedPort},
            {"password", {kTrojanPassword}},
            {"log_level", 1},
            {"ssl", {{"cert", cert}, {"key", key}, {"key_password", ""}, {"alpn", {"http/1.1"}},
                     {"reuse_session", true}, {"session_ticket", false}, {"prefer_server_cipher", true}}},
            {"tcp", {{"no_delay", true}, {"keep_alive", true}, {"reuse_port", false}, {"fast_open", false}}},
        };
        const std::string trojanFile = m_dir.write("trojan.json", trojanConfig.dump(2));
        m_servers["trojan"] = {trojan, {"-c", q(trojanFile)}, trojanPort, nullptr};

        // Brace depth decides the JSON type here: a list of name and value pairs becomes an
        // object, and one more pair of braces makes an array around it. "certificates" is thus an
        // array holding one object with two members.
        const nlohmann::json tlsSettings = {{"certificates", {{{"certificateFile", cert}, {"keyFile", key}}}}};
        // Four inbounds, one for each v2ray node in config(): trojan over WebSocket and TLS, then
        // VLESS over plain TLS, over WebSocket with TLS, and over WebSocket alone. The paths /trws
        // and /vlws must agree with the nodes' options. The last inbound has to stay the one on
        // m_v2VlessWs, whose port stands for the whole process.
        const nlohmann::json v2rayConfig = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds",
             {{{"listen", "127.0.0.1"}, {"port", m_v2Trojan}, {"protocol", "trojan"},
               {"settings", {{"clients", {{{"password", kTrojanPassword}}}}}},
               {"streamSettings", {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tlsSettings},
                                   {"wsSettings", {{"path", "/trws"}}}}}},
              {{"listen", "127.0.0.1"}, {"port", m_v2VlessTls}, {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
               {"streamSettings", {{"network", "tcp"}, {"security", "tls"},
                                   {"tlsSettings", {{"alpn", {"http/1.1"}}, {"certificates", tlsSettings["certificates"]}}}}}},
              {{"listen", "127.0.0.1"}, {"port", m_v2VlessWsTls}, {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
               {"streamSettings", {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tlsSettings},
                                   {"wsSettings", {{"path", "/vlws"}}}}}},
              {{"listen", "127.0.0.1"}, {"port", m_v2VlessWs}, {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
               {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/vlws"}}}}}}}},
            {"outbounds", {{{"protocol", "freedom"}, {"settings", nlohmann::json::object()}}}},
        };
        const std::string v2rayFile = m_dir.write("v2ray.json", v2rayConfig.dump(2));
        // v2ray is ready when its last inbound listens.
        m_servers["v2ray"] = {v2ray, {"-config", q(v2rayFile)}, m_v2VlessWs, nullptr};

        // startServer() looks the entry up again by name. The key exists, so nothing is inserted
        // while the map is being walked.
        for (const auto &[name, server] : m_servers)
            QVERIFY2(startServer(name), qPrintable(name + " did not start"));
        QVERIFY(waitListening(m_siteTlsPort, 5000));
        QVERIFY(waitListening(m_v2Trojan, 5000));
        QVERIFY(waitListening(m_v2VlessTls, 5000));
        QVERIFY(waitListening(m_v2VlessWsTls, 5000));
        // Loaded last: config() uses ports of the servers entered above, and its at() calls throw
        // if an entry is missing.
        QVERIFY(core().load(m_dir.write("config.yaml", config())));
    }

    void cleanupTestCase()
    {
        for (auto &[name, server] : m_servers)
            stopServer(name);
        m_echo.stop();
        m_quietEcho.stop();
        m_demo.stop();
    }

    // Two rows for each of the eight nodes, 16 in all: a plain request and the same body through
    // an HTTPS tunnel.
    void transfer_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<bool>("tunnel");
        for (const QString &node : nodes()) {
            QTest::newRow(qPrintable(node + " http")) << node << false;
            QTest::newRow(qPrintable(node + " https tunnel")) << node << true;
        }
    }

    void transfer()
    {
        QFETCH(QString, node);
        QFETCH(bool, tunnel);
        // The selection lasts beyond a test, so each test that sends traffic through Proxy chooses
        // its node first instead of relying on what the previous one left.
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        const Fetched got = fetch(tunnel ? tunnelUrl() : plainUrl());
        QVERIFY2(got.ok, qPrintable(got.error));
        QCOMPARE(got.size, kBodySize);
    }

    void delay_data()
    {
        QTest::addColumn<QString>("node");
        for (const QString &node : nodes())
            QTest::newRow(qPrintable(node)) << node;
    }

    void delay()
    {
        QFETCH(QString, node);
        const int ms = delayOf(node.toStdString());
        QVERIFY2(ms > 0, qPrintable(QString::number(ms)));
    }

    void wrongCredentials_data() { delay_data(); }

    // Servers answer wrong credentials by closing, by a refusal, or (trojan) by handing the
    // stream to a fallback; none of it may hang past the dial's deadline or touch the next request.
    void wrongCredentials()
    {
        QFETCH(QString, node);
        const std::string wrong = node.toStdString() + " wrong";
        // Opened before the node is selected, so that the log covers both the fetch and the delay
        // test. It is ended before the first check on them, which keeps the good request at the
        // end out of the text.
        LogCapture log(m_dir.path() + "/wrong.log");
        QCOMPARE(core().select("Proxy", wrong), 0L);
        const Fetched got = fetch(plainUrl(), 20000);
        const int ms = delayOf(wrong);
        const std::string text = log.text();
        QVERIFY2(!got.ok, "a wrong credential carried traffic");
        // The limit lies below the 20 s given to fetch(), so a request that merely ran into the
        // client's timeout does not pass as a clean failure.
        QVERIFY2(got.ms < 12000, qPrintable(QStringLiteral("took %1 ms").arg(got.ms)));
        // Exactly -1: the core has to report the failure. A missing message would be -2.
        QCOMPARE(ms, -1);
        QVERIFY2(text.find(wrong) != std::string::npos, "the log does not name the node");
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        const Fetched good = fetch(plainUrl());
        QVERIFY2(good.ok, qPrintable(good.error));
    }

    void certificate_data()
    {
        QTest::addColumn<QString>("node");
        for (const QString &node : nodes()) {
            // This node runs without TLS, so config() makes no " verify" variant that could be
            // selected.
            if (node != QStringLiteral("vless-ws"))
                QTest::newRow(qPrintable(node)) << node;
        }
    }

    // The servers' certificate is self-signed: checked, it fails; skip-cert-verify lets it pass.
    void certificate()
    {
        QFETCH(QString, node);
        const std::string checked = node.toStdString() + " verify";
        LogCapture log(m_dir.path() + "/certificate.log");
        QCOMPARE(core().select("Proxy", checked), 0L);
        const Fetched got = fetch(plainUrl(), 20000);
        const Fetched tunnel = fetch(tunnelUrl(), 20000);
        const int ms = delayOf(checked);
        const std::string text = log.text();
        QVERIFY(!got.ok);
        QVERIFY(!tunnel.ok);
        QCOMPARE(ms, -1);
        // The line names the plain site's port, so it stems from the plain request or the delay
        // test; the HTTPS tunnel goes to m_siteTlsPort.
        QVERIFY2(text.find(checked + " to 127.0.0.1:" + std::to_string(m_sitePort) + " failed: certificate") !=
                     std::string::npos,
                 "no certificate failure logged for the node");
        // The same server with the check skipped must carry a tunnel, which shows that the
        // failures above came from the certificate.
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        const Fetched good = fetch(tunnelUrl());
        QVERIFY2(good.ok, qPrintable(good.error));
    }

    // VLESS's answer header comes at once, even from a target that waits for the client; the
    // handshake deadline on it must not cut a tunnel that is quiet for longer.
    void quietTunnelOutlivesDeadline()
    {
        // m_quietEcho has no DIRECT rule, so this tunnel really runs through the node. The 17 s of
        // silence are longer than the 9 to 13 s within which silentServer() expects a dial to be
        // given up.
        QCOMPARE(core().select("Proxy", "vless-ws-tls"), 0L);
        Socket tunnel;
        QVERIFY(tunnel.connect(m_mixed));
        QVERIFY(httpConnect(tunnel, "127.0.0.1:" + std::to_string(m_quietEcho.port())).rfind("HTTP/1.1 200", 0) == 0);
        std::this_thread::sleep_for(std::chrono::seconds(17));
        QVERIFY(tunnel.send("after a pause"));
        QCOMPARE(tunnel.recvExactly(13, 5000), std::string("after a pause"));
    }

    // A server that accepts and then says nothing fails the dial at its deadline, logged with
    // the node's name, while other tunnels carry on.
    void silentServer()
    {
        // Opened before the silent node is selected and sent out directly by the rule for m_echo's
        // port, so it depends on no node.
        Socket other;
        QVERIFY(other.connect(m_mixed));
        QVERIFY(httpConnect(other, "127.0.0.1:" + std::to_string(m_echo.port())).rfind("HTTP/1.1 200", 0) == 0);
        LogCapture log(m_dir.path() + "/silent.log");
        QCOMPARE(core().select("Proxy", "trojan silent"), 0L);
        const Fetched got = fetch(plainUrl(), 30000);
        const std::string text = log.text();
        QVERIFY(!got.ok);
        // The lower bound rules out an immediate refusal. The upper one, far below the 30 s of
        // fetch(), shows that the core ended the attempt and not the client.
        QVERIFY2(got.ms >= 9000 && got.ms < 13000, qPrintable(QStringLiteral("took %1 ms").arg(got.ms)));
        QVERIFY2(text.find("trojan silent to 127.0.0.1:" + std::to_string(m_sitePort) + " failed: ") !=
                     std::string::npos && text.find("no answer within") != std::string::npos,
                 "no deadline failure logged for the node");
        QVERIFY(other.send("still here"));
        QCOMPARE(other.recvExactly(10, 5000), std::string("still here"));
    }

    // One node for each of three server processes: trojan, v2ray and https-front. Stopping v2ray
    // takes all its inbounds down together.
    void serverStops_data()
    {
        QTest::addColumn<QString>("node");
        for (const QString node : {"trojan", "vless-ws-tls", "https-proxy"})
            QTest::newRow(qPrintable(node)) << node;
    }

    // A server that goes away mid-transfer ends that transfer; an unrelated tunnel stays up and
    // the node works again once its server is back.
    void serverStops()
    {
        QFETCH(QString, node);
        const QString server = serverOf(node);
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        Socket other;
        QVERIFY(other.connect(m_mixed));
        QVERIFY(httpConnect(other, "127.0.0.1:" + std::to_string(m_echo.port())).rfind("HTTP/1.1 200", 0) == 0);
        bool stopped = false;
        // Stops the server from inside the transfer, once more than 256 KiB of the 4 MiB have
        // arrived, so the node has proved to work and most of the body is still due. Data already
        // on its way can call this again after the kill; `stopped` keeps it to one stop.
        const Fetched cut = fetch(plainUrl(QStringLiteral("/slow/big.bin")), 20000, [&](qint64 size) {
            if (!stopped && size > 256 * 1024) {
                stopped = true;
                stopServer(server);
            }
        });
        // Without this, a request that failed before the threshold would look like a transfer cut
        // by the stop.
        QVERIFY(stopped);
        QVERIFY2(!cut.ok, "the transfer went on without its server");
        // Below the 20 s timeout of fetch(), so the client must have been told of the lost server
        // and not just have given up waiting.
        QVERIFY2(cut.ms < 15000, qPrintable(QStringLiteral("took %1 ms").arg(cut.ms)));
        QVERIFY(other.send("still here"));
        QCOMPARE(other.recvExactly(10, 5000), std::string("still here"));
        // Returns once the port accepts connections again, so the next fetch tests whether the
        // core dials the node anew without a reload. The rows that follow need the server as well.
        QVERIFY(startServer(server));
        const Fetched again = fetch(plainUrl());
        QVERIFY2(again.ok, qPrintable(again.error));
    }
};

QTEST_GUILESS_MAIN(CoreInteropTest)
#include "test_core_interop.moc"
