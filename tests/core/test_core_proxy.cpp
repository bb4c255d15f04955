// The core's data path over real loopback sockets: inbounds, nodes, routing, hostile handshakes,
// traffic figures and reloads, against the demo nodes and a target site that names its carrier.
#include "demo_nodes.h"
#include "support/core_test_support.h"

#include <GeoIP.h>

#include <QHostAddress>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace coretest;

namespace {

// Gives QCOMPARE a QString on both sides, so a mismatch is printed as readable text.
QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// What the demo site names as the carrier, or the first line of whatever else came back.
std::string carrierOf(const std::string &response)
{
    // The name runs from the marker to the next '<': "Carried by: X</p>" gives "X". Without a '<'
    // the count passed to substr is huge and is clamped, so the rest of the response is returned.
    const std::string marker = "Carried by: ";
    const auto at = response.find(marker);
    if (at != std::string::npos)
        return response.substr(at + marker.size(), response.find('<', at) - at - marker.size());
    // Failures share the return value with carriers: a refusal gives its status line, and a
    // response without a line end is returned whole, so an empty one gives "".
    return response.substr(0, response.find("\r\n"));
}

// Used for the user:password pair of a Basic Proxy-Authorization header.
std::string base64(const std::string &in)
{
    return QByteArray::fromStdString(in).toBase64().toStdString();
}

// An address inside the first network of `country` in the country data the build reads (a /24
// or larger, so that it is no border case), found with libGeoIP itself.
std::string firstAddressOf(const std::string &country)
{
    // The variable overrides the system path, so the test can read the same source data as the
    // build.
    const QByteArray path = qgetenv("TAVREN_GEOIP_COUNTRY_DATA");
    GeoIP *source = GeoIP_open(path.isEmpty() ? "/usr/share/GeoIP/GeoIP.dat" : path.constData(), GEOIP_STANDARD);
    if (!source)
        return {};
    std::string found;
    for (uint64_t ip = uint64_t(1) << 24; ip <= 0xffffffffull && found.empty();) {
        GeoIPLookup lookup{};
        const int id = GeoIP_id_by_ipnum_gl(source, static_cast<unsigned long>(ip), &lookup);
        // The lookup also reports the prefix length of the network the address lies in; `bits` is
        // the number of host bits left. A length outside 1 to 32 counts as a /24, so the walk
        // still moves on.
        const int bits = lookup.netmask >= 1 && lookup.netmask <= 32 ? 32 - lookup.netmask : 8;
        // Id 0 is libGeoIP's answer for an address it has no country for.
        const char *code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
        if (code && code == country && bits >= 8) {
            const uint32_t middle = uint32_t((ip & ~((uint64_t(1) << bits) - 1)) + (uint64_t(1) << (bits - 1)));
            found = QHostAddress(middle).toString().toStdString();
        }
        ip = (ip | ((uint64_t(1) << bits) - 1)) + 1;
    }
    // Reached on success and on failure alike, as the loop has no early return; an empty result
    // means that no network fitted.
    GeoIP_delete(source);
    return found;
}

// The same in the IPv6 data: the middle of the first /48 or larger network of `country` in
// global unicast space, outside the ranges that embed IPv4 addresses (Teredo, 6to4).
std::string firstAddress6Of(const std::string &country)
{
    const QByteArray path = qgetenv("TAVREN_GEOIP_COUNTRY_DATA_V6");
    // The IPv6 data is a separate file with its own override, and needs the _v6 lookup below.
    GeoIP *source =
        GeoIP_open(path.isEmpty() ? "/usr/share/GeoIP/GeoIPv6.dat" : path.constData(), GEOIP_STANDARD);
    if (!source)
        return {};
    // The upper 64 bits are enough: the networks wanted here are /48 or larger.
    std::string found;
    // Covers 2000:: up to, but not including, 4000::, held as the upper half of the address.
    for (uint64_t high = uint64_t(0x2000) << 48; high < (uint64_t(0x4000) << 48) && found.empty();) {
        // The first test compares 32 bits (2001:0::/32, Teredo), the second 16 bits (2002::/16,
        // 6to4).
        if ((high >> 32) == 0x20010000u || (high >> 48) == 0x2002u) {
            // Jumps to the first prefix after the range, 2003:: or 2001:1::, without a lookup.
            high = ((high >> 48) == 0x2002u ? uint64_t(0x2003) << 48 : uint64_t(0x20010001u) << 32);
            continue;
        }
        geoipv6_t addr{};
        // Network byte order: the highest byte of `high` goes first. The lower eight bytes stay
        // zero from the initialiser.
        for (int i = 0; i < 8; ++i)
            addr.s6_addr[i] = uint8_t(high >> (8 * (7 - i)));
        GeoIPLookup lookup{};
        const int id = GeoIP_id_by_ipnum_v6_gl(source, addr, &lookup);
        // Free bits within the upper half only: a /48 leaves 16. A missing length, or one beyond
        // 64, leaves 0, and the walk then advances by a single /64.
        const int bits = lookup.netmask >= 1 && lookup.netmask <= 64 ? 64 - lookup.netmask : 0;
        const char *code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
        // At least 16 free bits means /48 or larger; it also keeps the shift by `bits - 1` below
        // from going negative.
        if (code && code == country && bits >= 16) {
            // For 2003::/32 there are 32 free bits, so bit 31 is set and the result is
            // 2003:0:8000::.
            const uint64_t middle = (high & ~((uint64_t(1) << bits) - 1)) + (uint64_t(1) << (bits - 1));
            Q_IPV6ADDR bytes{};
            for (int i = 0; i < 8; ++i)
                bytes[i] = uint8_t(middle >> (8 * (7 - i)));
            found = QHostAddress(bytes).toString().toStdString();
        }
        // As in the IPv4 walk, goes to the first prefix after the network found; with 0 free bits
        // this is just plus one.
        high = (high | ((uint64_t(1) << bits) - 1)) + 1;
    }
    GeoIP_delete(source);
    return found;
}

} // namespace

// Tests of one core instance that lives through the whole run. Qt Test calls initTestCase() once,
// then init() before each test function and each data row, so a test may load another
// configuration or select another node without undoing it. Helpers return a failure as text rather
// than asserting, which lets a table hold carriers and refusals in one column.
class CoreProxyTest : public QObject {
    Q_OBJECT

private:
    CoreApi &core() { return CoreApi::get(); }

    // Builds a complete configuration from the current port members, so they must be set and both
    // sets of nodes started before it is called. `rules` is a list separated by semicolons:
    // "DOMAIN,a,X;MATCH,DIRECT" becomes two entries. `extraTop` is put between top-level keys and
    // has to end with a newline.
    std::string config(const std::string &rules = "MATCH,Proxy", const std::string &extraTop = {}) const
    {
        // Node ports are read anew at each call.
        const auto &ports = m_nodes.ports();
        std::string text = "mixed-port: " + std::to_string(m_mixed) + "\nport: " + std::to_string(m_http) +
                           "\nsocks-port: " + std::to_string(m_socks) + "\nmode: rule\nlog-level: error\n" +
                           extraTop + demoProxiesYaml(ports);
        // These lines continue the proxy list that demoProxiesYaml() leaves open at the end of its
        // text, so nothing else may come in between.
        text += "  - {name: Auth HTTP, type: http, server: 127.0.0.1, port: " +
                std::to_string(m_authNodes.ports().httpNode) + ", username: hu, password: hp}\n";
        // Same node and user as above; only the password differs, so a different outcome is due to
        // the credentials alone.
        text += "  - {name: Auth HTTP wrong, type: http, server: 127.0.0.1, port: " +
                std::to_string(m_authNodes.ports().httpNode) + ", username: hu, password: nope}\n";
        // Points at the ordinary demo SOCKS node, with a password it is expected to refuse.
        text += "  - {name: SOCKS wrong, type: socks5, server: 127.0.0.1, port: " +
                std::to_string(ports.socksNode) + ", username: demo, password: nope}\n";
        // A plugin is a framing this core does not speak: listed, never dialed.
        text += "  - {name: SS with plugin, type: ss, server: 127.0.0.1, port: " + std::to_string(ports.ssNode) +
                ", cipher: aes-128-gcm, password: p, plugin: obfs, plugin-opts: {mode: http}}\n";
        // The tests choose a member with select("Proxy", ...), so a node added above is out of
        // reach for them until it is named here too.
        text += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies: [DIRECT";
        for (const auto &name : demoProxyNames())
            text += ", \"" + name + "\"";
        text += ", REJECT, Auth HTTP, Auth HTTP wrong, SOCKS wrong, SS with plugin]\nrules:\n";
        // Splits at semicolons because the commas belong to the rules themselves.
        QStringList list = QString::fromStdString(rules).split(QLatin1Char(';'));
        for (const auto &rule : list)
            text += "  - " + rule.toStdString() + "\n";
        return text;
    }

    // Each call writes a new file (c0.yaml, c1.yaml and so on) and returns whether the core
    // accepted it. A refusal is a result that tests may expect, not an error here.
    bool apply(const std::string &text)
    {
        return core().load(m_home.write("c" + std::to_string(m_files++) + ".yaml", text));
    }

    // Opens a tunnel to host:port through the given inbound of the core; "" on success, else why not.
    std::string open(Socket &s, const QString &inbound, const std::string &host, int port, int listener = 0)
    {
        // A listener of 0 stands for the current mixed port, looked up at call time so that it
        // follows a change of m_mixed.
        if (!s.connect(listener ? listener : m_mixed))
            return "no listener";
        // Any inbound other than "socks" is opened with HTTP CONNECT.
        if (inbound == QStringLiteral("socks")) {
            // A reply code of 2 is returned as "SOCKS 2", the form the data tables expect.
            const int code = socks5Connect(s, host, port);
            return code == 0 ? std::string() : "SOCKS " + std::to_string(code);
        }
        // A colon marks an IPv6 literal, which needs brackets in an authority: "::1" and port 80
        // become "[::1]:80". SOCKS takes the bare address above.
        const bool v6 = host.find(':') != std::string::npos;
        const std::string reply = httpConnect(s, (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
        // Anything but a 200 is reported by its status line without the line end, for example
        // "HTTP/1.1 403 Forbidden".
        return reply.rfind("HTTP/1.1 200", 0) == 0 ? std::string() : reply.substr(0, reply.find("\r\n"));
    }

    // One request to the demo site through an inbound; returns the carrier or the failure.
    std::string fetch(const QString &inbound, const std::string &host, int port, int listener = 0)
    {
        Socket s;
        // Joined without brackets, so the host has to be a name or an IPv4 address.
        const std::string authority = host + ":" + std::to_string(port);
        // A plain request has no tunnel: the absolute URL goes straight to the listener and the
        // core picks the target from it.
        if (inbound == QStringLiteral("plain")) {
            if (!s.connect(listener ? listener : m_mixed))
                return "no listener";
            s.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                   "\r\nProxy-Connection: keep-alive\r\n\r\n");
            return carrierOf(s.recvAll(12000));
        }
        // The reason for a failed tunnel takes the place of the carrier, and no request is sent.
        const std::string failure = open(s, inbound, host, port, listener);
        if (!failure.empty())
            return failure;
        // Asks the site to close after the response, so that the end of the stream marks its end
        // for recvAll().
        s.send("GET / HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
        return carrierOf(s.recvAll(12000));
    }

    // True only if the whole payload comes back unchanged in time; this proves both directions of
    // a tunnel, which a successful handshake alone does not.
    static bool echoes(Socket &s, const std::string &payload)
    {
        return s.send(payload) && s.recvExactly(payload.size(), 5000) == payload;
    }

    // Home directory of the core: the configurations are written here, and the country database is
    // put here as Country.mmdb.
    TempDir m_home;
    DemoNodes m_nodes;
    // A second set of nodes whose HTTP node asks for credentials, which leaves the first set
    // usable without them.
    DemoNodes m_authNodes;
    EchoServer m_echo;
    EchoServer m_echo6;
    // Set once in initTestCase(); m_echo6 may be used only when it is true.
    bool m_hasV6 = false;
    // The listener ports of the next configuration. config() writes them out, so assigning one and
    // calling apply() moves that listener.
    int m_mixed = 0;
    int m_http = 0;
    int m_socks = 0;
    // Numbers the configuration files, so that no load reuses the name of an earlier one.
    int m_files = 0;

private slots:
    void initTestCase()
    {
        // Has to come first: without a loaded core library the calls below have nothing to call.
        QVERIFY2(core().handle, core().error.c_str());
        // Tells the core its home directory before the first load. The cast only fits the C
        // signature, which takes a plain char pointer.
        QCOMPARE(core().clash_init(const_cast<char *>(m_home.path().c_str())), 0LL);
        QVERIFY2(m_nodes.start({0, 0, 0, 0, 9}), m_nodes.lastError().c_str());
        // Set before start(), so the node asks for credentials from its first connection on.
        m_authNodes.setHttpCredentials("hu", "hp");
        QVERIFY2(m_authNodes.start({0, 0, 0, 0, 9}), m_authNodes.lastError().c_str());
        QVERIFY(m_echo.start());
        // The IPv6 echo server is optional: without it ipv6Targets() is skipped and the run goes
        // on.
        m_hasV6 = ipv6LoopbackAvailable() && m_echo6.start(true);
        // The ports are only picked here; the core starts to listen on them when init() loads the
        // first configuration.
        m_mixed = freePort();
        m_http = freePort();
        m_socks = freePort();
    }

    // The tests start several servers on ports taken before any of them listens: each port must
    // be a different one, or a server fails to start now and then.
    void freePortsAreNeverGivenTwice()
    {
        std::set<int> seen;
        for (int i = 0; i < 3000; ++i) {
            const int port = freePort();
            QVERIFY(port > 0);
            // insert() reports false in `second` for a value already in the set, so the first
            // repeat fails and is named.
            QVERIFY2(seen.insert(port).second, qPrintable(QString::number(port) + " was given twice"));
        }
    }

    void init()
    {
        // Brings back default rules, rule mode and an inbound without authentication, whatever the
        // test before had loaded.
        QVERIFY(apply(config()));
        // Selections are set explicitly rather than left to what a reload keeps. With the default
        // rules, traffic goes MATCH, then Proxy, then DIRECT.
        QCOMPARE(core().select("Proxy", "DIRECT"), 0L);
        QCOMPARE(core().select("GLOBAL", "Proxy"), 0L);
    }

    void throughTheMixedPort_data()
    {
        QTest::addColumn<QString>("inbound");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("carrier");
        // Pairs of the member to select and the name the site then reports. They differ for
        // DIRECT, which the site knows by a name of its own.
        const std::vector<std::pair<QString, QString>> nodes = {{"DIRECT", kDemoDirectName},
                                                                {kDemoHttpNodeName, kDemoHttpNodeName},
                                                                {kDemoSocksNodeName, kDemoSocksNodeName}};
        // 3 inbounds, 2 hosts and 3 nodes make 18 rows; "localhost" adds name resolution to each
        // path.
        for (const QString inbound : {"connect", "plain", "socks"}) {
            for (const QString host : {"127.0.0.1", "localhost"}) {
                for (const auto &[node, carrier] : nodes) {
                    const QString name = inbound + QLatin1Char(' ') + host + QStringLiteral(" via ") + node;
                    QTest::newRow(name.toUtf8().constData()) << inbound << host << node << carrier;
                }
            }
        }
        QTest::newRow("connect via REJECT") << "connect"
                                            << "127.0.0.1"
                                            << "REJECT"
                                            << "HTTP/1.1 403 Forbidden";
        QTest::newRow("plain via REJECT") << "plain"
                                          << "127.0.0.1"
                                          << "REJECT"
                                          << "HTTP/1.1 403 Forbidden";
        // A rejection is told apart from a failure in both protocols: SOCKS 2 (not allowed)
        // against SOCKS 1 (general failure), as HTTP has 403 against 502.
        QTest::newRow("socks via REJECT") << "socks"
                                          << "127.0.0.1"
                                          << "REJECT"
                                          << "SOCKS 2";
        // Selecting an unsupported node succeeds; only the connection through it fails.
        QTest::newRow("connect via unsupported")
            << "connect"
            << "127.0.0.1" << "SS with plugin" << "HTTP/1.1 502 Bad Gateway";
        QTest::newRow("socks via unsupported") << "socks"
                                               << "127.0.0.1" << "SS with plugin" << "SOCKS 1";
        QTest::newRow("connect, node refuses credentials") << "connect"
                                                           << "127.0.0.1"
                                                           << "SOCKS wrong"
                                                           << "HTTP/1.1 502 Bad Gateway";
        QTest::newRow("connect, closed target") << "connect"
                                                << "127.0.0.1:"
                                                << "DIRECT"
                                                << "HTTP/1.1 502 Bad Gateway";
    }

    void throughTheMixedPort()
    {
        QFETCH(QString, inbound);
        QFETCH(QString, host);
        QFETCH(QString, node);
        QFETCH(QString, carrier);
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        // "127.0.0.1:" stands for a port where nothing listens.
        const bool closed = host.endsWith(QLatin1Char(':'));
        // `closed` has to be worked out before the next line, where remove() strips the colon from
        // `host` in place.
        const int port = closed ? freePort() : m_nodes.ports().site;
        QCOMPARE(q(fetch(inbound, host.remove(QLatin1Char(':')).toStdString(), port)), carrier);
    }

    void ipv6Targets_data()
    {
        QTest::addColumn<QString>("inbound");
        QTest::addColumn<QString>("node");
        // Only the tunnelling inbounds are used, since the test talks to an echo server and not to
        // the site.
        for (const QString inbound : {"connect", "socks"}) {
            for (const QString node : {"DIRECT", kDemoHttpNodeName, kDemoSocksNodeName})
                QTest::newRow((inbound + QStringLiteral(" via ") + node).toUtf8().constData())
                    << inbound << node;
        }
    }

    void ipv6Targets()
    {
        if (!m_hasV6)
            QSKIP("no IPv6 loopback here");
        QFETCH(QString, inbound);
        QFETCH(QString, node);
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        Socket s;
        // An empty string from open() means success, so a failure shows its reason in the test
        // output.
        QCOMPARE(q(open(s, inbound, "::1", m_echo6.port())), QString());
        QVERIFY(echoes(s, "over IPv6"));
    }

    void otherListeners()
    {
        // The mixed port serves both protocols; here the dedicated HTTP and SOCKS listeners are
        // reached by passing their ports explicitly.
        Socket viaHttp;
        QCOMPARE(q(open(viaHttp, QStringLiteral("connect"), "127.0.0.1", m_echo.port(), m_http)), QString());
        QVERIFY(echoes(viaHttp, "http port"));
        Socket viaSocks;
        QCOMPARE(q(open(viaSocks, QStringLiteral("socks"), "127.0.0.1", m_echo.port(), m_socks)), QString());
        QVERIFY(echoes(viaSocks, "socks port"));
        QCOMPARE(q(fetch(QStringLiteral("plain"), "127.0.0.1", m_nodes.ports().site, m_http)),
                 q(kDemoDirectName));
    }

    void plainRequestIsRewritten()
    {
        Socket s;
        QVERIFY(s.connect(m_mixed));
        const std::string authority = "127.0.0.1:" + std::to_string(m_echo.port());
        // The headers meant for the proxy are put in on purpose: the checks below look for their
        // absence in what the target receives.
        s.send("POST http://" + authority + "/path?q=1 HTTP/1.1\r\nHost: " + authority +
               "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\nContent-Length: "
               "5\r\n\r\nhello");
        // The echo target hands back exactly what the core sent it.
        const std::string sent = s.recvUntil("hello", 5000);
        // The target gets the origin form: scheme and authority are gone, path and query are kept.
        QVERIFY2(sent.rfind("POST /path?q=1 HTTP/1.1\r\n", 0) == 0, sent.c_str());
        QVERIFY(sent.find("Host: " + authority + "\r\n") != std::string::npos);
        // One request per connection: the core asks the target to close, although the client asked
        // for keep-alive.
        QVERIFY(sent.find("Connection: close\r\n") != std::string::npos);
        // Covers Proxy-Connection and Proxy-Authorization at once; credentials for the proxy must
        // not reach the target.
        QVERIFY(sent.find("Proxy-") == std::string::npos);
        QVERIFY(sent.find("\r\n\r\nhello") != std::string::npos);
    }

    void changeProxyTakesTheNextConnection()
    {
        QCOMPARE(core().select("Proxy", kDemoHttpNodeName), 0L);
        Socket first;
        QCOMPARE(q(open(first, QStringLiteral("connect"), "127.0.0.1", m_echo.port())), QString());
        QVERIFY(echoes(first, "one"));
        // Counted after the first tunnel is up, so the differences below come from the second
        // connection alone.
        const int httpBefore = m_nodes.httpNodeConnections();
        const int socksBefore = m_nodes.socksNodeConnections();
        QCOMPARE(core().select("Proxy", kDemoSocksNodeName), 0L);
        QCOMPARE(q(fetch(QStringLiteral("connect"), "127.0.0.1", m_nodes.ports().site)),
                 q(kDemoSocksNodeName));
        // The established tunnel stays on its node and keeps working.
        QVERIFY(echoes(first, "still here"));
        // An unchanged count shows that the old tunnel was not quietly opened again through its
        // node.
        QCOMPARE(m_nodes.httpNodeConnections(), httpBefore);
        QCOMPARE(m_nodes.socksNodeConnections(), socksBefore + 1);
    }

    void modes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("carrier");
        QTest::newRow("rule") << "rule" << kDemoSocksNodeName;
        QTest::newRow("global") << "global" << kDemoHttpNodeName;
        QTest::newRow("direct") << "direct" << kDemoDirectName;
    }

    void modes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, carrier);
        // Each mode gets a carrier of its own: the rule leads to the SOCKS node, GLOBAL is set to
        // the HTTP node, and direct mode uses neither. A mode that was not applied therefore shows
        // up as a wrong carrier.
        QVERIFY(apply(config("IP-CIDR,127.0.0.0/8,Demo SOCKS5,no-resolve;MATCH,DIRECT")));
        QCOMPARE(core().select("GLOBAL", kDemoHttpNodeName), 0L);
        // Changes the mode of the running core without a reload; the next init() loads "mode:
        // rule" again.
        QCOMPARE(core().changeField("{\"mode\":\"" + mode.toStdString() + "\"}"), 0L);
        for (const QString inbound : {"connect", "socks"})
            QCOMPARE(q(fetch(inbound, "127.0.0.1", m_nodes.ports().site)), carrier);
    }

    void rules_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("carrier");
        const QString http = kDemoHttpNodeName;
        const QString socks = kDemoSocksNodeName;
        const QString direct = kDemoDirectName;
        QTest::newRow("DOMAIN") << "DOMAIN,localhost,Demo HTTP"
                                << "localhost" << http;
        QTest::newRow("DOMAIN, other name") << "DOMAIN,localhost,Demo HTTP"
                                            << "127.0.0.1" << direct;
        QTest::newRow("DOMAIN-SUFFIX, whole name") << "DOMAIN-SUFFIX,localhost,Demo HTTP"
                                                   << "localhost" << http;
        // A suffix has to begin at a label: "host" ends "localhost" but does not follow a dot, so
        // the rule does not match.
        QTest::newRow("DOMAIN-SUFFIX, label bound") << "DOMAIN-SUFFIX,host,Demo HTTP"
                                                    << "localhost" << direct;
        QTest::newRow("DOMAIN-KEYWORD") << "DOMAIN-KEYWORD,calho,Demo SOCKS5"
                                        << "localhost" << socks;
        QTest::newRow("IP-CIDR") << "IP-CIDR,127.0.0.0/8,Demo SOCKS5"
                                 << "127.0.0.1" << socks;
        // An IP rule makes the core resolve the name first; the next row shows that no-resolve
        // skips such a rule for names.
        QTest::newRow("IP-CIDR, name resolved") << "IP-CIDR,127.0.0.0/8,Demo SOCKS5"
                                                << "localhost" << socks;
        QTest::newRow("IP-CIDR, no-resolve") << "IP-CIDR,127.0.0.0/8,Demo SOCKS5,no-resolve"
                                             << "localhost" << direct;
        QTest::newRow("IP-CIDR, outside") << "IP-CIDR,10.0.0.0/8,Demo SOCKS5"
                                          << "127.0.0.1" << direct;
        QTest::newRow("IP-CIDR6 against IPv4") << "IP-CIDR6,::1/128,Demo HTTP"
                                               << "127.0.0.1" << direct;
        // LAN is decided from the address itself: it matches although the home directory holds no
        // country database.
        QTest::newRow("GEOIP,LAN") << "GEOIP,LAN,Demo HTTP"
                                   << "127.0.0.1" << http;
        QTest::newRow("GEOIP without database") << "GEOIP,CN,Demo HTTP"
                                                << "127.0.0.1" << direct;
        // %SITE% is replaced with the real port in rules().
        QTest::newRow("DST-PORT") << "DST-PORT,%SITE%,Demo HTTP"
                                  << "127.0.0.1" << http;
        // Holds as long as the site's port lies above 1000.
        QTest::newRow("DST-PORT, other port") << "DST-PORT,1-1000,Demo HTTP"
                                              << "127.0.0.1" << direct;
        // The rule is accepted but does not match. Its target is REJECT, so a match would be seen
        // as a 403.
        QTest::newRow("never-matching type") << "PROCESS-NAME,curl,REJECT"
                                             << "127.0.0.1" << direct;
        // Both rules fit "localhost"; the 403 shows that the earlier one decided.
        QTest::newRow("first match wins") << "DOMAIN-KEYWORD,local,REJECT;DOMAIN,localhost,Demo HTTP"
                                          << "localhost"
                                          << "HTTP/1.1 403 Forbidden";
        QTest::newRow("to a group") << "MATCH,Proxy"
                                    << "127.0.0.1" << direct;
        QTest::newRow("MATCH") << "MATCH,Demo SOCKS5"
                               << "127.0.0.1" << socks;
    }

    void rules()
    {
        QFETCH(QString, rules);
        QFETCH(QString, host);
        QFETCH(QString, carrier);
        rules.replace(QStringLiteral("%SITE%"), QString::number(m_nodes.ports().site));
        // Adds a final rule where a row has none, so that a miss is seen as a direct connection.
        if (!rules.contains(QStringLiteral("MATCH")))
            rules += QStringLiteral(";MATCH,DIRECT");
        QVERIFY(apply(config(rules.toStdString())));
        QCOMPARE(q(fetch(QStringLiteral("connect"), host.toStdString(), m_nodes.ports().site)), carrier);
    }

    void geoipDatabase_data()
    {
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("country");
        QTest::addColumn<bool>("matches");
        QTest::newRow("listed country") << "valid"
                                        << "ZZ" << true;
        QTest::newRow("other country") << "valid"
                                       << "YY" << false;
        QTest::newRow("garbage file") << "garbage"
                                      << "ZZ" << false;
        QTest::newRow("truncated file") << "truncated"
                                        << "ZZ" << false;
        QTest::newRow("no file") << "none"
                                 << "ZZ" << false;
    }

    void geoipDatabase()
    {
        QFETCH(QString, database);
        QFETCH(QString, country);
        QFETCH(bool, matches);
        const auto db =
            buildCountryDb({{"10.0.0.0/8", "XX"}, {"127.0.0.0/8", "ZZ"}, {"192.168.1.0/24", "YY"}});
        // The truncated variant joins the first third of the file to its last 40 bytes, so the end
        // is still there while the middle is gone. The database has to be at least 40 bytes long,
        // or substr() throws.
        std::string bytes(db.begin(), db.end());
        if (database == QStringLiteral("garbage"))
            bytes = std::string(4096, '\x5a');
        else if (database == QStringLiteral("truncated"))
            bytes = bytes.substr(0, bytes.size() / 3) + bytes.substr(bytes.size() - 40);
        const std::string path = m_home.path() + "/Country.mmdb";
        // Clears what an earlier row may have left; the "none" row depends on it.
        std::filesystem::remove(path);
        if (database != QStringLiteral("none"))
            m_home.write("Country.mmdb", bytes);
        // Has to succeed with a broken or absent database too: the GEOIP rule then does not match,
        // but the configuration still loads.
        QVERIFY(apply(config("GEOIP," + country.toStdString() + ",Demo HTTP;MATCH,DIRECT")));
        // Removed before the connection is made, so the decision has to come from what the load
        // took in, and later tests find no database.
        std::filesystem::remove(path);
        QCOMPARE(q(fetch(QStringLiteral("connect"), "127.0.0.1", m_nodes.ports().site)),
                 q(matches ? kDemoHttpNodeName : kDemoDirectName));
    }

    void geoipShippedData_data()
    {
        QTest::addColumn<QString>("addressCountry"); // where the address is, by the source data
        QTest::addColumn<bool>("v6");
        QTest::addColumn<QString>("ruleCountry");
        QTest::addColumn<bool>("matches");
        // Each country is looked up with its own rule, once for IPv4 and once for IPv6; the three
        // rows after the loop check that a foreign country does not match.
        for (const QString country : {"CN", "US", "DE", "JP", "BR"}) {
            QTest::newRow(country.toUtf8().constData()) << country << false << country << true;
            QTest::newRow((country + QStringLiteral(" IPv6")).toUtf8().constData())
                << country << true << country << true;
        }
        QTest::newRow("CN address, US rule") << "CN" << false << "US" << false;
        QTest::newRow("DE address, JP rule") << "DE" << false << "JP" << false;
        QTest::newRow("JP IPv6 address, CN rule") << "JP" << true << "CN" << false;
    }

    // The shipped database routes public addresses by the country Debian's data gives them. Only
    // the decision is looked at: a match goes to a node on a closed loopback port (refused, 502),
    // anything else is rejected (403), so nothing is ever sent towards the address itself.
    void geoipShippedData()
    {
        QFETCH(QString, addressCountry);
        QFETCH(bool, v6);
        QFETCH(QString, ruleCountry);
        QFETCH(bool, matches);
        // The expected countries come from the default source data and say nothing about a custom
        // database.
        if (!qEnvironmentVariableIsEmpty("TAVREN_COUNTRY_DB_CUSTOM"))
            QSKIP("this build ships another country database");
        const std::string address =
            v6 ? firstAddress6Of(addressCountry.toStdString()) : firstAddressOf(addressCountry.toStdString());
        QVERIFY2(!address.empty(), "the source data has no network of that country");
        // Reads the database from the build tree, as it is packed into the application.
        std::ifstream shipped(qEnvironmentVariable("TAVREN_BINARY_DIR").toStdString() +
                                  "/app/assets/tp/clash/Country.mmdb",
                              std::ios::binary);
        QVERIFY(shipped);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
        // Has to be in the home directory before apply(), which is when the core reads it.
        m_home.write("Country.mmdb", bytes);
        // Written by hand instead of with config(): the only ways out are a closed local port and
        // REJECT, so no rule can lead to DIRECT.
        const std::string text = "mixed-port: " + std::to_string(m_mixed) +
                                 "\nmode: rule\nlog-level: error\nproxies:\n"
                                 "  - {name: Closed, type: http, server: 127.0.0.1, port: " +
                                 std::to_string(freePort()) + "}\nrules:\n  - GEOIP," +
                                 ruleCountry.toStdString() + ",Closed\n  - MATCH,REJECT\n";
        QVERIFY(apply(text));
        std::filesystem::remove(m_home.path() + "/Country.mmdb");
        Socket s;
        QCOMPARE(q(open(s, QStringLiteral("connect"), address, 443)),
                 QString::fromLatin1(matches ? "HTTP/1.1 502 Bad Gateway" : "HTTP/1.1 403 Forbidden"));
    }

    void upstreamCredentials_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("carrier");
        // The second set of nodes reports the same carrier names as the first, so the name alone
        // does not tell the sets apart; the port used in the test does.
        QTest::newRow("http node, right password") << "Auth HTTP" << kDemoHttpNodeName;
        // Refused credentials on the way to a node are a 502 for the client, not a 407, which
        // would ask for the client's own.
        QTest::newRow("http node, wrong password") << "Auth HTTP wrong"
                                                   << "HTTP/1.1 502 Bad Gateway";
    }

    void upstreamCredentials()
    {
        QFETCH(QString, node);
        QFETCH(QString, carrier);
        QCOMPARE(core().select("Proxy", node.toStdString()), 0L);
        QCOMPARE(q(fetch(QStringLiteral("connect"), "127.0.0.1", m_authNodes.ports().site)), carrier);
    }

    void inboundAuthentication()
    {
        // The space in the password checks that it is taken whole, both from the YAML and from the
        // two handshakes. The setting lasts until the next init().
        QVERIFY(apply(config("MATCH,DIRECT", "authentication: ['alice:wonder land']\n")));
        const std::string target = "127.0.0.1:" + std::to_string(m_echo.port());
        const std::string good = "Proxy-Authorization: Basic " + base64("alice:wonder land") + "\r\n";
        const std::string bad = "Proxy-Authorization: Basic " + base64("alice:guess") + "\r\n";
        Socket anonymous;
        QVERIFY(anonymous.connect(m_mixed));
        QVERIFY(httpConnect(anonymous, target).rfind("HTTP/1.1 407", 0) == 0);
        Socket wrong;
        QVERIFY(wrong.connect(m_mixed));
        QVERIFY(httpConnect(wrong, target, bad).rfind("HTTP/1.1 407", 0) == 0);
        Socket right;
        QVERIFY(right.connect(m_mixed));
        QVERIFY(httpConnect(right, target, good).rfind("HTTP/1.1 200", 0) == 0);
        QVERIFY(echoes(right, "authorised"));
        // fetch() sends no credentials, so the plain request is refused like the anonymous
        // CONNECT.
        QCOMPARE(q(fetch(QStringLiteral("plain"), "127.0.0.1", m_nodes.ports().site)),
                 QStringLiteral("HTTP/1.1 407 Proxy Authentication Required"));

        Socket socksAnonymous;
        QVERIFY(socksAnonymous.connect(m_mixed));
        // The expected -1 is a handshake that failed before any reply code; no credentials and
        // wrong ones end alike.
        QCOMPARE(socks5Connect(socksAnonymous, "127.0.0.1", m_echo.port()), -1);
        Socket socksWrong;
        QVERIFY(socksWrong.connect(m_mixed));
        QCOMPARE(socks5Connect(socksWrong, "127.0.0.1", m_echo.port(), "alice", "guess"), -1);
        Socket socksRight;
        QVERIFY(socksRight.connect(m_mixed));
        QCOMPARE(socks5Connect(socksRight, "127.0.0.1", m_echo.port(), "alice", "wonder land"), 0);
        QVERIFY(echoes(socksRight, "authorised"));
    }

    void malformedHandshakes_data()
    {
        QTest::addColumn<QString>("listener");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("thenClose");
        QTest::addColumn<QByteArray>("reply"); // what comes back before the core closes
        // fromHex() sees the joined literal, so the places where the strings below are split carry
        // no meaning; most splits part the greeting from the request.
        const auto hex = [](const char *h) { return QByteArray::fromHex(h); };
        QTest::newRow("SOCKS4 on the mixed port")
            << "mixed" << hex("040100507f00000100") << false << QByteArray();
        QTest::newRow("bad version on the SOCKS port") << "socks" << hex("040100") << false << QByteArray();
        QTest::newRow("HTTP on the SOCKS port")
            << "socks" << QByteArray("GET http://x/ HTTP/1.1\r\n\r\n") << false << QByteArray();
        // A greeting that offers zero methods gets 05ff, the SOCKS5 answer for "no acceptable
        // method".
        QTest::newRow("no method offered") << "mixed" << hex("0500") << false << hex("05ff");
        // The greeting is valid and answered with 0500; the request after it then starts with
        // version 04 instead of 05.
        QTest::newRow("bad request version") << "mixed"
                                             << hex("050100"
                                                    "0401000"
                                                    "17f0000010050")
                                             << false << hex("0500");
        // After the greeting's 0500 comes a full reply with code 07, command not supported; the
        // unknown address type below gets 08 in the same place.
        QTest::newRow("BIND command") << "mixed"
                                      << hex("050100"
                                             "050200017f0000010050")
                                      << false
                                      << hex("0500"
                                             "05070001000000000000");
        QTest::newRow("unknown address type") << "mixed"
                                              << hex("050100"
                                                     "05010009")
                                              << false
                                              << hex("0500"
                                                     "05080001000000000000");
        // A domain address with a length byte of 0: there is no name to look up, and the reply
        // carries code 04, host unreachable.
        QTest::newRow("empty domain") << "mixed"
                                      << hex("050100"
                                             "0501000300"
                                             "0050")
                                      << false
                                      << hex("0500"
                                             "05040001000000000000");
        // Input that stops half-way is followed by closing the sending side, so the core meets the
        // end of input instead of waiting for the rest.
        QTest::newRow("SOCKS request cut short") << "mixed"
                                                 << hex("050100"
                                                        "0501")
                                                 << true << hex("0500");
        QTest::newRow("CONNECT line cut short")
            << "mixed" << QByteArray("CONNECT 127.0.0.1:80 HT") << true << QByteArray();
        QTest::newRow("CONNECT without port") << "mixed" << QByteArray("CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n")
                                              << false << QByteArray("HTTP/1.1 400");
        // Port 0 and port 99999 lie on either side of the valid range 1 to 65535.
        QTest::newRow("CONNECT to port 0") << "mixed" << QByteArray("CONNECT 127.0.0.1:0 HTTP/1.1\r\n\r\n")
                                           << false << QByteArray("HTTP/1.1 400");
        QTest::newRow("CONNECT to port 99999")
            << "mixed" << QByteArray("CONNECT 127.0.0.1:99999 HTTP/1.1\r\n\r\n") << false
            << QByteArray("HTTP/1.1 400");
        QTest::newRow("IPv6 without brackets") << "mixed" << QByteArray("CONNECT ::1:80 HTTP/1.1\r\n\r\n")
                                               << false << QByteArray("HTTP/1.1 400");
        // An origin-form request names no target host in its request line, which a proxy needs in
        // the absolute form.
        QTest::newRow("origin-form request") << "http" << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                                             << false << QByteArray("HTTP/1.1 400");
        QTest::newRow("garbage line")
            << "mixed" << QByteArray("\x01\x02garbage\r\n\r\n") << false << QByteArray("HTTP/1.1 400");
        QTest::newRow("header without colon")
            << "mixed" << QByteArray("CONNECT 127.0.0.1:9 HTTP/1.1\r\nbroken\r\n\r\n") << false
            << QByteArray("HTTP/1.1 400");
        QTest::newRow("not HTTP/1") << "mixed" << QByteArray("CONNECT 127.0.0.1:9 HTTP/2\r\n\r\n") << false
                                    << QByteArray("HTTP/1.1 400");
        // 70000 bytes without a line end: the core has to stop collecting at some limit and answer
        // 431.
        QTest::newRow("endless head")
            << "mixed" << QByteArray(70000, 'a') << false << QByteArray("HTTP/1.1 431");
        QTest::newRow("binary then close") << "mixed" << hex("deadbeef") << true << QByteArray();
    }

    void malformedHandshakes()
    {
        QFETCH(QString, listener);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, thenClose);
        QFETCH(QByteArray, reply);
        const int port = listener == QStringLiteral("socks")  ? m_socks
                         : listener == QStringLiteral("http") ? m_http
                                                              : m_mixed;
        Socket s;
        QVERIFY(s.connect(port));
        s.send(bytes.toStdString());
        if (thenClose)
            s.shutdownWrite();
        const std::string got = s.recvAll(3000);
        // Compared as a prefix, so the HTTP rows need only give the start of the status line. A
        // mismatch is printed in hex, since the bytes may not be text.
        QVERIFY2(got.rfind(reply.toStdString(), 0) == 0, QByteArray::fromStdString(got).toHex().constData());
        // recvAll() may also end by its timeout, so the close is checked on its own.
        QVERIFY2(s.waitClosed(100), "the core left the connection open");
        // Only that connection is gone: the core still serves.
        Socket next;
        QCOMPARE(q(open(next, QStringLiteral("connect"), "127.0.0.1", m_echo.port())), QString());
        QVERIFY(echoes(next, "still serving"));
    }

    void trafficFollowsATransfer()
    {
        // Let the window of earlier tests pass first.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        Socket s;
        QCOMPARE(q(open(s, QStringLiteral("connect"), "127.0.0.1", m_echo.port())), QString());
        const std::string payload(300000, 't');
        // The echo sends everything back, so the same 300000 bytes count once as upload and once
        // as download.
        QVERIFY(echoes(s, payload));
        // Has to be read right after the transfer, while it is still within the window. The exact
        // match also means that handshake bytes are not counted.
        const auto during = nlohmann::json::parse(core().traffic());
        QCOMPARE(during["Up"].get<uint64_t>(), uint64_t(payload.size()));
        QCOMPARE(during["Down"].get<uint64_t>(), uint64_t(payload.size()));
        // The tunnel stays open but idle; figures back at zero show recent traffic and not a
        // running total.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const auto after = nlohmann::json::parse(core().traffic());
        QCOMPARE(after["Up"].get<uint64_t>(), uint64_t(0));
        QCOMPARE(after["Down"].get<uint64_t>(), uint64_t(0));
    }

    void reloadKeepsEstablishedConnections()
    {
        Socket tunnel;
        QCOMPARE(q(open(tunnel, QStringLiteral("socks"), "127.0.0.1", m_echo.port())), QString());
        QVERIFY(echoes(tunnel, "before"));
        // Same ports, new rules: the open tunnel lives on, while the next connection already
        // follows the new rule.
        QVERIFY(apply(config("MATCH,Demo HTTP")));
        QVERIFY(echoes(tunnel, "same ports"));
        QCOMPARE(q(fetch(QStringLiteral("connect"), "127.0.0.1", m_nodes.ports().site)),
                 q(kDemoHttpNodeName));

        const int oldMixed = m_mixed;
        // config() picks up the new port from the member; the old one is kept aside to check that
        // nobody listens there any more.
        m_mixed = freePort();
        QVERIFY(apply(config("MATCH,DIRECT")));
        QVERIFY(echoes(tunnel, "new mixed port"));
        Socket refused;
        QVERIFY(!refused.connect(oldMixed));
        QCOMPARE(q(fetch(QStringLiteral("socks"), "127.0.0.1", m_nodes.ports().site)), q(kDemoDirectName));

        // A port that cannot be bound leaves everything as it was.
        PortBlocker busy;
        const int kept = m_mixed;
        // Held by `busy`, so the core cannot bind it and the load has to fail.
        m_mixed = busy.port();
        QVERIFY(!apply(config("MATCH,Demo HTTP")));
        // Put back before the checks, because fetch() connects to m_mixed and the core still
        // listens on the earlier port.
        m_mixed = kept;
        QVERIFY(echoes(tunnel, "after a failed switch"));
        // Still direct and not Demo HTTP: the failed load has changed neither the listener nor the
        // rules.
        QCOMPARE(q(fetch(QStringLiteral("connect"), "127.0.0.1", m_nodes.ports().site)), q(kDemoDirectName));
    }
};

// Runs the tests with a core application and no GUI. The class is declared in a source file, so
// its moc output has to be included after it.
QTEST_GUILESS_MAIN(CoreProxyTest)
#include "test_core_proxy.moc"
