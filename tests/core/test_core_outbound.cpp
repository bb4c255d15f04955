// The outbound layers' own pieces: wire encodings against published vectors, WebSocket frames
// and upgrade answers, proxy answers, node fields as the profile writes them, and a WebSocket
// stream against a scripted server (ping, fragments, close), and bulk TCP reads.
#include "config.h"
#include "outbound/address.h"
#include "outbound/dial.h"
#include "outbound/protocols.h"
#include "outbound/tcp_stream.h"
#include "outbound/tls_session.h"
#include "outbound/tls_stream.h"
#include "outbound/ws_frame.h"
#include "outbound/ws_stream.h"

#include "support/tls_test_server.h"

#include <QTest>

#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace clash;

namespace {

// The digits come out in lower case, so the expected values that the rows write as text have to be
// lower case too.
QByteArray hex(const std::vector<uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex();
}

// Works on the string's size rather than up to a terminator, so zero bytes inside the text are
// kept.
QByteArray hex(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes).toHex();
}

// One client at a time on 127.0.0.1, scripted with blocking calls.
class ScriptedServer {
public:
    // Listening starts here, before a script thread exists, so a client can connect as soon as the
    // constructor returns; the kernel holds the connection until the script calls accept().
    ScriptedServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port asked for is 0 and the kernel picks a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listen, 4);
        // Reads the bound address back, because the port the kernel chose is known only after
        // bind().
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    // Closes the listening socket only; a descriptor that accept() returned belongs to the script
    // that called it, which closes it itself.
    ~ScriptedServer() { ::close(m_listen); }
    int port() const { return m_port; }
    // Returns a blocking descriptor, or a negative value on failure. Reads on it give up after 10
    // seconds, so a script that waits for bytes the client never sends still comes to its end and
    // can be joined.
    int accept()
    {
        timeval limit{10, 0};
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return fd;
    }

private:
    int m_listen = -1;
    int m_port = 0;
};

// Reads a byte at a time so that nothing after `end` is taken from the socket: what the client
// sends next stays there for readClientFrame(). The result includes `end`; when the peer closes, a
// read times out or 65536 bytes have come, it is whatever arrived so far.
std::string readUntil(int fd, const std::string &end)
{
    std::string data;
    char c;
    while (data.size() < 65536 && data.find(end) == std::string::npos && ::read(fd, &c, 1) == 1)
        data += c;
    return data;
}

// Repeats short reads until `n` bytes are there. On a close, an error or the socket's time limit
// it returns the shorter piece it has, so a caller that cares must compare the size.
std::string readExact(int fd, size_t n)
{
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, data.data() + got, n - got);
        if (r <= 0)
            return data.substr(0, got);
        got += size_t(r);
    }
    return data;
}

// One client frame (masked), unmasked: {opcode, payload}; opcode -1 when none came.
std::pair<int, std::string> readClientFrame(int fd)
{
    const std::string head = readExact(fd, 2);
    if (head.size() < 2)
        return {-1, {}};
    WsFrameHeader header;
    std::string all = head;
    // A positive result is the size the whole header needs, not the number of bytes missing, hence
    // the subtraction below. For example, a header that needs 6 bytes when 2 are here makes the
    // loop read 4 more and parse again from the start.
    for (;;) {
        const long need = parseWsFrameHeader(reinterpret_cast<const uint8_t *>(all.data()), all.size(), header);
        if (need < 0)
            return {-1, {}};
        if (need == 0)
            break;
        all += readExact(fd, size_t(need) - all.size());
    }
    std::string payload = readExact(fd, size_t(header.length));
    // A client has to mask its frames. The value -2 equals no opcode, so a test that compares the
    // opcode fails when the mask is absent.
    if (!header.masked)
        return {-2, payload};
    // The whole payload is at hand, so the mask starts at its first byte, offset 0. Applying the
    // same mask again restores the plain bytes.
    wsApplyMask(reinterpret_cast<uint8_t *>(payload.data()), payload.size(), header.mask, 0);
    return {header.opcode, payload};
}

// write() may take only part of the bytes, so the rest is offered again. On an error it returns
// without a report; the lost bytes then show up in the checks on what the client received.
void sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Takes the client's WebSocket upgrade request on `fd` and accepts it; `after` goes out in the
// same write as the answer.
void answerUpgrade(int fd, const std::string &after = {})
{
    // Stops right after the blank line, so frames the client sends later are not swallowed with
    // the request.
    const std::string request = readUntil(fd, "\r\n\r\n");
    const auto at = request.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: "; the key runs from there to the end of that header
    // line.
    const std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    // The answer is computed from the key just received, because the client checks that the two
    // belong together.
    sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + wsAcceptFor(key) + "\r\n\r\n" + after);
}

// A WebSocket stream ("/ws", Host "proto.test") to the scripted server on `port`.
awaitable<Dialed> dialWebSocket(int port)
{
    DialCancel cancel;
    Dialed tcp = co_await connectTcp(Target::make("127.0.0.1", uint16_t(port)), false, cancel);
    // A failed connection is handed back as it is, without a stream, so the caller can take the
    // text from its reason().
    if (!tcp.stream)
        co_return tcp;
    WsOptions options;
    options.path = "/ws";
    options.host = "proto.test";
    co_return co_await wsLayer(std::move(tcp.stream), options);
}

// Reads from `stream` until `received` holds `total` bytes; the error's text, or nothing.
awaitable<std::string> readAtLeast(Stream &stream, std::string &received, size_t total, asio::mutable_buffer buffer)
{
    // The last read may bring more than `total`, since the whole buffer is offered each time;
    // callers therefore compare the final size or text. Bytes taken before an error stay in
    // `received`, and an end of stream before `total` counts as an error.
    while (received.size() < total) {
        auto [ec, n] = co_await stream.readSome(buffer);
        if (ec)
            co_return ec.message();
        received.append(static_cast<const char *>(buffer.data()), n);
    }
    co_return std::string();
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named like another plus "_data" fills the
// table whose rows that other one runs through. The stream tests put a blocking server script on a
// second thread while the io_context drives the client on the test's own thread. What the script
// records is read only after join(), which is why those plain variables need no lock.
class CoreOutboundTest : public QObject {
    Q_OBJECT

private slots:
    void wireVectors_data()
    {
        QTest::addColumn<QByteArray>("actual");
        QTest::addColumn<QByteArray>("expected");
        std::vector<uint8_t> out;
        // `out` is reused by the rows below and cleared before each one, so every row sees only
        // its own bytes.
        trojanHeader("trojan-test-pass", Target::make("127.0.0.1", 80), out);
        QTest::newRow("trojan password hash and IPv4 target")
            << hex(out) << hex(std::string("0f3af4e1580a3e432fcfe9c721b3d4706b9872ebdfbd70e4873d3cf6")) +
                               "0d0a" + "01" + "017f0000010050" + "0d0a";
        out.clear();
        trojanHeader("trojan-test-pass", Target::make("example.test", 443), out);
        // Skips the hash, 56 characters at two hex digits each, which the row above already
        // checks. What remains has type 03 for a name, its length 0c (12) and port 01bb (443).
        QTest::newRow("trojan domain target") << hex(out).mid(56 * 2) << QByteArray("0d0a0103") + "0c" +
                                                                            hex(std::string("example.test")) +
                                                                            "01bb0d0a";
        QTest::newRow("websocket accept (RFC 6455 example)")
            << QByteArray::fromStdString(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="))
            << QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        std::array<uint8_t, 16> uuid{};
        parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811", uuid);
        out.clear();
        vlessRequest(uuid, Target::make("127.0.0.1", 27000), out);
        // After the 16 UUID bytes come 00, command 01, port 6978 (27000), type 01 and the address.
        // The literal is split in the middle of the type byte: the closing "0" and the opening "1"
        // together form 01.
        QTest::newRow("vless request, port before address")
            << hex(out) << QByteArray("00b831381d63244d53ad4f8cda48b30811000169780") + "17f000001";
        out.clear();
        appendV2rayAddress(out, Target::make("::1", 1));
        // Here the port 0001 comes first, and type 03 means IPv6. In the socks-style row below the
        // same 03 means a name, so the two encoders' type numbers can't be swapped.
        QTest::newRow("v2ray-style IPv6") << hex(out) << QByteArray("000103000000000000000000000000000000" "01");
        out.clear();
        appendSocksAddress(out, Target::make("a.b", 8080));
        // Type 03, length 03, the bytes of "a.b", and then the port 1f90 (8080) at the end rather
        // than in front.
        QTest::newRow("socks-style name") << hex(out) << QByteArray("0303612e621f90");
    }

    void wireVectors()
    {
        QFETCH(QByteArray, actual);
        QFETCH(QByteArray, expected);
        QCOMPARE(actual, expected);
    }

    void uuidText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("dashed") << "b831381d-6324-4d53-ad4f-8cda48b30811" << true;
        QTest::newRow("plain") << "b831381d63244d53ad4f8cda48b30811" << true;
        // One digit is missing from the last group, which leaves 31 instead of 32.
        QTest::newRow("short") << "b831381d-6324-4d53-ad4f-8cda48b3081" << false;
        QTest::newRow("not hex") << "z831381d-6324-4d53-ad4f-8cda48b30811" << false;
        QTest::newRow("empty") << "" << false;
    }

    void uuidText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        std::array<uint8_t, 16> out{};
        // Only the verdict is compared here; the parsed bytes are covered by the vless row of
        // wireVectors.
        QCOMPARE(parseUuid(text.toStdString(), out), valid);
    }

    void frameHeaders_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<long>("result"); // 0 parsed, >0 needs that many, -1 refused
        QTest::addColumn<int>("opcode");
        QTest::addColumn<qulonglong>("length");
        QTest::addColumn<int>("headerSize");
        // 82 is the final-frame bit plus opcode 2, and 05 is a length without the mask bit.
        QTest::newRow("short binary") << QByteArray::fromHex("8205") << 0L << 2 << 5ULL << 2;
        QTest::newRow("one byte") << QByteArray::fromHex("82") << 2L << 0 << 0ULL << 0;
        // A length field of 7e (126) means the real length follows in two bytes: 0100 is 256,
        // which makes the header 4 bytes long.
        QTest::newRow("16-bit length") << QByteArray::fromHex("827e0100") << 0L << 2 << 256ULL << 4;
        // Three of the four header bytes are here, and the result is the full 4, not the 1 that is
        // missing.
        QTest::newRow("16-bit length, cut") << QByteArray::fromHex("827e01") << 4L << 0 << 0ULL << 0;
        // 7f (127) announces an eight-byte length, so the header takes 2 + 8 = 10 bytes.
        QTest::newRow("64-bit length") << QByteArray::fromHex("827f0000000000010000") << 0L << 2 << 65536ULL << 10;
        QTest::newRow("64-bit length, top bit") << QByteArray::fromHex("827f8000000000000000") << -1L << 0 << 0ULL << 0;
        // 02 has no final-frame bit, so this opens a fragmented message. 83 is the mask bit plus
        // length 3, and the four mask bytes bring the header to 6.
        QTest::newRow("masked") << QByteArray::fromHex("028301020304") << 0L << 2 << 3ULL << 6;
        QTest::newRow("masked, mask cut") << QByteArray::fromHex("02830102") << 6L << 0 << 0ULL << 0;
        QTest::newRow("ping") << QByteArray::fromHex("8900") << 0L << 9 << 0ULL << 2;
        // A control frame may be neither fragmented nor longer than 125 bytes. This one lacks the
        // final bit, and the next row declares 0080, which is 128.
        QTest::newRow("fragmented ping") << QByteArray::fromHex("0900") << -1L << 0 << 0ULL << 0;
        QTest::newRow("long ping") << QByteArray::fromHex("897e0080") << -1L << 0 << 0ULL << 0;
        // c2 is 82 with one of the reserved bits set, which is an error unless an extension that
        // uses it was agreed on.
        QTest::newRow("reserved bit") << QByteArray::fromHex("c205") << -1L << 0 << 0ULL << 0;
        QTest::newRow("unknown opcode") << QByteArray::fromHex("8305") << -1L << 0 << 0ULL << 0;
    }

    void frameHeaders()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(long, result);
        QFETCH(int, opcode);
        QFETCH(qulonglong, length);
        QFETCH(int, headerSize);
        WsFrameHeader header;
        QCOMPARE(parseWsFrameHeader(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()), header),
                 result);
        // The header's fields are compared only after a successful parse; the zeros in the other
        // rows merely fill the columns.
        if (result == 0) {
            QCOMPARE(int(header.opcode), opcode);
            QCOMPARE(qulonglong(header.length), length);
            QCOMPARE(int(header.headerSize), headerSize);
        }
    }

    void upgradeReplies_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<bool>("accepted");
        // The head is given without its closing blank line, so the last header has no line end
        // after it. The accept value is the one that wireVectors derives from the example key.
        const QString good = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
        QTest::newRow("good") << good << true;
        // Header names and the upgrade token match in either case, spaces around a value are
        // dropped, and "upgrade" may be one item of a comma-separated list.
        QTest::newRow("header case and spaces")
            << "HTTP/1.1 101 OK\r\nupgrade:  WebSocket \r\nconnection: keep-alive, upgrade\r\n"
               "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
            << true;
        QTest::newRow("wrong accept") << QString(good).replace("xOo=", "xOp=") << false;
        QTest::newRow("path not found") << "HTTP/1.1 404 Not Found\r\nContent-Length: 0" << false;
        QTest::newRow("no upgrade header") << QString(good).replace("Upgrade: websocket\r\n", "") << false;
        // These bytes are how a TLS handshake record begins, as when the peer speaks TLS on a port
        // where plain HTTP was expected.
        QTest::newRow("not HTTP") << "\x16\x03\x01" << false;
    }

    void upgradeReplies()
    {
        QFETCH(QString, head);
        QFETCH(bool, accepted);
        // The check returns a text that describes the problem; an empty one means the reply was
        // accepted.
        const std::string problem = wsCheckUpgradeReply(head.toStdString(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        QCOMPARE(problem.empty(), accepted);
    }

    void connectReplies_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<int>("status");
        QTest::newRow("established") << "HTTP/1.1 200 Connection established" << 200;
        // The reason phrase may be absent altogether.
        QTest::newRow("bare status") << "HTTP/1.0 200" << 200;
        QTest::newRow("auth") << "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic" << 407;
        // A status must be three digits. Two digits, a letter among them or a line that isn't HTTP
        // all give 0, which no real status uses.
        QTest::newRow("short code") << "HTTP/1.1 20 OK" << 0;
        QTest::newRow("not HTTP") << "SSH-2.0-OpenSSH" << 0;
        QTest::newRow("letters") << "HTTP/1.1 2x0 OK" << 0;
    }

    void connectReplies()
    {
        QFETCH(QString, head);
        QFETCH(int, status);
        QCOMPARE(parseConnectReply(head.toStdString()), status);
    }

    void nodeFields_data()
    {
        QTest::addColumn<QString>("node");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("unsupported");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("serverName"); // as the TLS layer will use it
        QTest::addColumn<QString>("alpn");
        QTest::addColumn<QString>("wsPath"); // empty: no WebSocket
        QTest::addColumn<QString>("wsHost");
        const int trojan = int(ProxyKind::Trojan);
        const int vless = int(ProxyKind::Vless);
        const int unsupported = int(ProxyKind::Unsupported);
        // The entry has no `tls` key, yet TLS is expected, together with both default protocols.
        QTest::newRow("trojan, TLS implied")
            << "{type: trojan, password: p, sni: proto.test}" << trojan << "" << true << "proto.test"
            << "h2,http/1.1" << "" << "";
        // Without an `sni`, the name for TLS comes from the WebSocket Host header. Only http/1.1
        // is offered, because the upgrade is an HTTP/1.1 request.
        QTest::newRow("trojan over ws, name from Host")
            << "{type: trojan, password: p, network: ws, ws-opts: {path: /trws, headers: {Host: h.test}}}" << trojan
            << "" << true << "h.test" << "http/1.1" << "/trws" << "h.test";
        // With no ws-opts the path becomes "/", and both the Host and the TLS name fall back to
        // the server address that nodeFields() inserts.
        QTest::newRow("ws offers http/1.1 only, whatever the entry lists")
            << "{type: trojan, password: p, network: ws, alpn: [h2, http/1.1]}" << trojan << "" << true
            << "127.0.0.1" << "http/1.1" << "/" << "127.0.0.1";
        QTest::newRow("trojan alpn as written")
            << "{type: trojan, password: p, alpn: [http/1.1]}" << trojan << "" << true << "127.0.0.1"
            << "http/1.1" << "" << "";
        QTest::newRow("vless over tls") << "{type: vless, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, "
                                           "servername: proto.test}"
                                        << vless << "" << true << "proto.test" << "h2,http/1.1" << "" << "";
        // The path is written without a slash and gets one: "vlws" becomes "/vlws". TLS is off, so
        // the empty name and protocol columns are not looked at.
        QTest::newRow("vless, old ws keys")
            << "{type: vless, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: ws, ws-path: vlws, "
               "ws-headers: {Host: old.test}}"
            << vless << "" << false << "" << "" << "/vlws" << "old.test";
        // For an unsupported entry only the kind and the reason are compared, so the columns after
        // the reason have no effect in this row and the two unsupported rows below.
        QTest::newRow("vless with flow")
            << "{type: vless, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, tls: true, flow: xtls-rprx-vision}"
            << unsupported << "flow xtls-rprx-vision" << true << "" << "" << "" << "";
        QTest::newRow("vless bad uuid") << "{type: vless, uuid: nope}" << unsupported << "uuid is not a UUID"
                                        << false << "" << "" << "" << "";
        QTest::newRow("trojan over grpc") << "{type: trojan, password: p, network: grpc}" << unsupported
                                          << "network grpc" << false << "" << "" << "" << "";
        // This row turns certificate checks off, so the comparison of `verify` with skipCertVerify
        // is tried with the other value as well.
        QTest::newRow("https proxy") << "{type: http, tls: true, skip-cert-verify: true}" << int(ProxyKind::Http)
                                     << "" << true << "127.0.0.1" << "http/1.1" << "" << "";
        QTest::newRow("socks5 over tls") << "{type: socks5, tls: true, sni: s.test}" << int(ProxyKind::Socks5) << ""
                                         << true << "s.test" << "" << "" << "";
    }

    void nodeFields()
    {
        QFETCH(QString, node);
        QFETCH(int, kind);
        QFETCH(QString, unsupported);
        QFETCH(bool, tls);
        QFETCH(QString, serverName);
        QFETCH(QString, alpn);
        QFETCH(QString, wsPath);
        QFETCH(QString, wsHost);
        QString entry = node;
        entry.insert(1, "name: n, server: 127.0.0.1, port: 443, ");
        const auto loaded = parseConfigText("proxies:\n  - " + entry.toStdString() + "\n");
        QVERIFY2(loaded.config, loaded.error.c_str());
        const Proxy *proxy = loaded.config->findProxy("n");
        QVERIFY(proxy);
        QCOMPARE(int(proxy->kind), kind);
        QCOMPARE(QString::fromStdString(proxy->unsupportedReason), unsupported);
        // The transport fields are not compared for an entry that can't be used.
        if (kind == int(ProxyKind::Unsupported))
            return;
        QCOMPARE(proxy->transport.tls, tls);
        if (tls) {
            const TlsOptions options = tlsOptionsFor(*proxy);
            QCOMPARE(QString::fromStdString(options.serverName), serverName);
            QStringList offered;
            for (const auto &protocol : options.alpn)
                offered << QString::fromStdString(protocol);
            QCOMPARE(offered.join(','), alpn);
            // Both are booleans, so "not equal" says that one is the opposite of the other.
            QVERIFY(options.verify != proxy->transport.skipCertVerify);
        }
        QCOMPARE(proxy->transport.websocket, !wsPath.isEmpty());
        if (proxy->transport.websocket) {
            const WsOptions options = wsOptionsFor(*proxy);
            QCOMPARE(QString::fromStdString(options.path), wsPath);
            const std::string request = wsUpgradeRequest(options.path, options.host, options.headers, "k");
            // The line ends on both sides make this match a complete header line, not a part of
            // another header or a longer host name.
            QVERIFY2(request.find("\r\nHost: " + wsHost.toStdString() + "\r\n") != std::string::npos, request.c_str());
            // rfind() with position 0 can match only at the very start, so this tests that the
            // request begins with the line.
            QVERIFY(request.rfind("GET " + wsPath.toStdString() + " HTTP/1.1\r\n", 0) == 0);
        }
    }

    // A server that pings, splits a message over two frames and closes: the stream answers the
    // ping, joins the pieces, echoes the close and reads the end of the stream.
    void webSocketStream()
    {
        ScriptedServer server;
        // The script fills these in and the test reads them after join(). They keep their start
        // values when a different frame arrives, so a wrong order fails the comparisons below.
        std::string seenPong;
        std::string seenData;
        int seenClose = -1;
        std::thread script([&] {
            const int fd = server.accept();
            answerUpgrade(fd);
            // Three frames: a ping carrying "p1", an opening binary frame "hel" without the final
            // bit, and a final continuation "lo". The ping stands before the data, so the stream
            // has to deal with it on the way to "hello".
            sendAll(fd, std::string("\x89\x02p1", 4) + std::string("\x02\x03hel", 5) + std::string("\x80\x02lo", 4));
            // The pong is expected before the data frame: the client meets the ping while it reads
            // "hello" and writes "world" only after that.
            auto [op1, payload1] = readClientFrame(fd);
            if (op1 == kWsPong)
                seenPong = payload1;
            auto [op2, payload2] = readClientFrame(fd);
            if (op2 == kWsBinary)
                seenData = payload2;
            // A close frame whose two payload bytes, 03e8, are status 1000, a normal closure.
            sendAll(fd, std::string("\x88\x02\x03\xe8", 4));
            auto [op3, payload3] = readClientFrame(fd);
            seenClose = op3;
            ::close(fd);
        });

        asio::io_context io;
        std::string received;
        asio::error_code end;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                Dialed ws = co_await dialWebSocket(server.port());
                if (!ws.stream) {
                    failure = ws.reason();
                    co_return;
                }
                char buffer[64];
                // Waits for five bytes in total, so it doesn't matter whether "hel" and "lo" come
                // up in one read or in two.
                failure = co_await readAtLeast(*ws.stream, received, 5, asio::buffer(buffer));
                if (!failure.empty())
                    co_return;
                // The temporary string lives until the whole co_await expression ends, so the
                // buffer stays valid while the write is suspended.
                const auto writeError = co_await ws.stream->writeAll(asio::buffer(std::string("world")));
                if (writeError)
                    failure = writeError.message();
                // This read meets the close frame. The stream should echo it and report the end of
                // the stream instead of data.
                auto [ec, n] = co_await ws.stream->readSome(asio::buffer(buffer));
                end = ec;
            },
            asio::detached);
        // Returns once the client has finished, or after 10 seconds if it hangs; the comparisons
        // below then fail instead of the test blocking forever.
        io.run_for(std::chrono::seconds(10));
        // The join has to come before the first comparison: a failing QCOMPARE returns from the
        // test, and destroying a thread that was not joined ends the whole program.
        script.join();
        QCOMPARE(QString::fromStdString(failure), QString());
        QCOMPARE(QString::fromStdString(received), QStringLiteral("hello"));
        QCOMPARE(QString::fromStdString(seenPong), QStringLiteral("p1"));
        QCOMPARE(QString::fromStdString(seenData), QStringLiteral("world"));
        QVERIFY(end == asio::error::eof);
        QCOMPARE(seenClose, int(kWsClose));
    }

    // Frames that arrived together come up in one read (one frame per read meant one system call
    // per frame downstream), a masked one unmasked at its own offsets; a ping after them waits
    // for the next read.
    void webSocketJoinsBufferedFrames()
    {
        ScriptedServer server;
        std::string seenPong;
        std::thread script([&] {
            const int fd = server.accept();
            // Only this middle payload is masked. On the wire the frames are "ab", the masked
            // "cdef", "g" and a ping "p2". The literal is split before "ab" because a and b are
            // hex digits and would otherwise be read as part of the \x02 escape.
            std::string masked = "cdef";
            const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
            wsApplyMask(reinterpret_cast<uint8_t *>(masked.data()), masked.size(), mask, 0);
            // The answer and the frames in one write, so that they arrive together.
            answerUpgrade(fd, std::string("\x82\x02" "ab", 4) + std::string("\x82\x84\x11\x22\x33\x44", 6) + masked +
                                  std::string("\x82\x01" "g", 3) + std::string("\x89\x02p2", 4));
            // Blocks until the client's second read has answered the ping; the close that follows
            // is what ends that read.
            auto [op, payload] = readClientFrame(fd);
            if (op == kWsPong)
                seenPong = payload;
            ::close(fd);
        });

        asio::io_context io;
        std::string first;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                Dialed ws = co_await dialWebSocket(server.port());
                if (!ws.stream) {
                    failure = ws.reason();
                    co_return;
                }
                char buffer[64];
                auto [ec, n] = co_await ws.stream->readSome(asio::buffer(buffer));
                if (ec) {
                    failure = ec.message();
                    co_return;
                }
                first.assign(buffer, n);
                // The ping is answered on the next read, which then ends with the connection.
                co_await ws.stream->readSome(asio::buffer(buffer));
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));
        script.join();
        QCOMPARE(QString::fromStdString(failure), QString());
        // One read has to bring 2 + 4 + 1 = 7 bytes; a stream that returned a single frame per
        // read would give just "ab".
        QCOMPARE(QString::fromStdString(first), QStringLiteral("abcdefg"));
        QCOMPARE(QString::fromStdString(seenPong), QStringLiteral("p2"));
    }

    void webSocketFramesInAnyPieces_data()
    {
        QTest::addColumn<int>("frameSize");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("writePiece"); // the server's writes; 0: a frame per write
        QTest::addColumn<int>("readSize");
        QTest::newRow("small frames, bulk reads") << 2000 << 400 << 0 << 256 * 1024;
        // 777 doesn't divide the frame size, so the cuts fall at changing places, inside headers
        // and masks as well as payloads.
        QTest::newRow("small frames in odd pieces") << 3000 << 100 << 777 << 65536;
        // 70000 is more than 65535, so the length takes the eight-byte form, and each frame needs
        // at least 70 reads of 1000 bytes.
        QTest::newRow("large frames, small reads") << 70000 << 5 << 0 << 1000;
        QTest::newRow("large frames, bulk reads") << 200000 << 4 << 50000 << 256 * 1024;
    }

    // Binary frames (every third masked) in any pieces and read with any buffer: every payload
    // byte comes up once, in order, and nothing else (the read buffer is not zero-filled).
    void webSocketFramesInAnyPieces()
    {
        QFETCH(int, frameSize);
        QFETCH(int, frames);
        QFETCH(int, writePiece);
        QFETCH(int, readSize);
        std::string payload;
        std::string wire;
        for (int i = 0; i < frames; ++i) {
            std::string frame(size_t(frameSize), '\0');
            // Gives characters from 'A' to 'z' (65 + 57 = 122). Each frame starts 31 steps further
            // on, and j / 253 shifts the pattern within a frame, so lost, doubled or swapped bytes
            // don't line up by chance. In frame 0, byte 253 is (1771 + 1) % 58 = 32, which is 'a'.
            for (size_t j = 0; j < frame.size(); ++j)
                frame[j] = char('A' + (size_t(i) * 31 + j * 7 + j / 253) % 58);
            // Added before masking, because this is the plain text the client has to deliver.
            payload += frame;
            // The longest header: 2 bytes, an eight-byte length and a four-byte mask.
            uint8_t head[14];
            const bool masked = i % 3 == 2;
            // The frame's number is part of the mask, so a mask left over from an earlier frame
            // would usually give wrong bytes.
            const uint8_t mask[4] = {0x5a, uint8_t(i), 0xc3, 0x0f};
            const size_t headSize = wsWriteFrameHeader(head, kWsBinary, frame.size(), masked ? mask : nullptr);
            if (masked)
                wsApplyMask(reinterpret_cast<uint8_t *>(frame.data()), frame.size(), mask, 0);
            wire += std::string(reinterpret_cast<const char *>(head), headSize) + frame;
        }
        ScriptedServer server;
        std::thread script([&] {
            const int fd = server.accept();
            answerUpgrade(fd);
            // The step counts payload size without the header, so when writePiece is 0 the write
            // boundaries slide a few bytes further against the frames with each one.
            const size_t step = writePiece > 0 ? size_t(writePiece) : size_t(frameSize);
            for (size_t done = 0; done < wire.size(); done += step)
                sendAll(fd, wire.substr(done, step));
            readExact(fd, 1); // until the client closes
            ::close(fd);
        });

        asio::io_context io;
        std::string received;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                Dialed ws = co_await dialWebSocket(server.port());
                if (!ws.stream) {
                    failure = ws.reason();
                    co_return;
                }
                std::vector<char> buffer(static_cast<size_t>(readSize));
                failure = co_await readAtLeast(*ws.stream, received, payload.size(), asio::buffer(buffer));
                if (!failure.empty())
                    co_return;
                // Closing ends the server's wait for a byte, so the script can finish and be
                // joined.
                ws.stream->close();
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));
        script.join();
        QCOMPARE(QString::fromStdString(failure), QString());
        // The sizes come first, because a mismatch prints two numbers; the contents are only
        // tested for equality, without printing hundreds of thousands of bytes.
        QCOMPARE(received.size(), payload.size());
        QVERIFY(received == payload);
    }

    void tcpBulkReads_data()
    {
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<int>("tail");
        QTest::addColumn<bool>("answer"); // the server waits for a byte before it closes
        // 200 writes of 2048 bytes make 409600, followed by 1000 more that have to come up
        // although the server keeps the connection open.
        QTest::newRow("small writes, then a tail while the server waits") << 2048 << 200 << 0 << 1000 << true;
        // Pauses of 3 ms keep the bytes coming in slowly, 2000 in all and without a tail.
        QTest::newRow("trickle") << 100 << 20 << 3 << 0 << true;
        QTest::newRow("one large write, then a tail") << (1 << 20) << 1 << 0 << 5 << true;
        // The server closes right after the last bytes, so here the end of the stream may arrive
        // together with data still unread.
        QTest::newRow("small writes, then the end") << 2048 << 100 << 0 << 10 << false;
    }

    // Reads with a bulk buffer wait for a batch of bytes rather than taking each segment; every
    // byte still comes up once and in order, and what is less than a batch comes up while the
    // server waits for an answer (no end of stream to wake the read).
    void tcpBulkReads()
    {
        QFETCH(int, piece);
        QFETCH(int, pieces);
        QFETCH(int, pauseMs);
        QFETCH(int, tail);
        QFETCH(bool, answer);
        std::string sent;
        // Letters from a sequence that i / 251 shifts every 251 bytes, so that a lost or repeated
        // block changes the text.
        for (size_t i = 0; i < size_t(piece) * size_t(pieces) + size_t(tail); ++i)
            sent += char('a' + (i * 7 + i / 251) % 26);
        ScriptedServer server;
        std::string seenAnswer;
        std::thread script([&] {
            const int fd = server.accept();
            // After the loop `at` is piece * pieces, the start of the tail. With no tail it equals
            // the size of `sent`, for which substr() is still valid and gives an empty string, so
            // nothing is written.
            size_t at = 0;
            for (int i = 0; i < pieces; ++i, at += size_t(piece)) {
                sendAll(fd, sent.substr(at, size_t(piece)));
                if (pauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            // The tail comes once the client has taken the rest.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendAll(fd, sent.substr(at));
            // The connection stays open until the client has sent its byte, which it does only
            // after receiving everything. A read that held back the tail to wait for a full batch
            // would therefore never finish.
            if (answer)
                seenAnswer = readExact(fd, 1);
            ::close(fd);
        });

        asio::io_context io;
        std::string received;
        asio::error_code end;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                DialCancel cancel;
                Dialed tcp = co_await connectTcp(Target::make("127.0.0.1", uint16_t(server.port())), false, cancel);
                if (!tcp.stream) {
                    failure = tcp.reason();
                    co_return;
                }
                std::vector<char> buffer(256 * 1024);
                // Must reach the full size before the answer below is sent, since the server
                // closes only after that answer.
                failure = co_await readAtLeast(*tcp.stream, received, sent.size(), asio::buffer(buffer));
                if (!failure.empty())
                    co_return;
                if (answer) {
                    const auto writeError = co_await tcp.stream->writeAll(asio::buffer(std::string("k")));
                    if (writeError)
                        failure = writeError.message();
                }
                // Everything has been received by now, so this read can only report that the
                // server closed the connection.
                auto [ec, n] = co_await tcp.stream->readSome(asio::buffer(buffer));
                end = ec;
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));
        script.join();
        QCOMPARE(QString::fromStdString(failure), QString());
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
        if (answer)
            QCOMPARE(QString::fromStdString(seenAnswer), QStringLiteral("k"));
        QVERIFY(end == asio::error::eof);
    }

    // A bulk read that filled its buffer and drained the socket, then a tail smaller than a
    // batch while the server waits: the read after the full one still ends.
    void tcpBulkReadAfterFullRead()
    {
        constexpr size_t kBuffer = 128 * 1024;
        ScriptedServer server;
        // Atomic because the client's thread sets it while the script polls it.
        std::atomic<bool> sendTail{false};
        std::thread script([&] {
            const int fd = server.accept();
            sendAll(fd, std::string(kBuffer, 'b'));
            // The tail is held back until the first read has returned; otherwise it could be part
            // of that read or already be queued when the second one starts.
            while (!sendTail)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Gives the client time to be waiting inside its second read when the tail arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendAll(fd, "tail");
            readExact(fd, 1);
            ::close(fd);
        });

        asio::io_context io;
        size_t first = 0;
        std::string second;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                // Connected by hand rather than through connectTcp(), because the receive buffer
                // has to be set before connecting and the test looks at the same socket's queue
                // below. The shared pointer lets the stream and this coroutine both use it.
                auto socket = std::make_shared<tcp::socket>(io);
                socket->open(tcp::v4());
                // Room for the whole buffer, so that one read can take it all.
                socket->set_option(asio::socket_base::receive_buffer_size(1 << 20));
                auto [cec] = co_await socket->async_connect(
                    {asio::ip::address_v4::loopback(), uint16_t(server.port())}, use_nothrow);
                if (cec) {
                    failure = cec.message();
                    co_return;
                }
                TcpStream stream(socket);
                // Polls for up to 500 * 2 ms, about a second, until exactly kBuffer bytes are
                // queued. One read can then fill its buffer and leave the socket empty, which is
                // the situation under test.
                for (int i = 0; i < 500; ++i) {
                    int queued = 0;
                    ::ioctl(socket->native_handle(), FIONREAD, &queued);
                    if (size_t(queued) == kBuffer)
                        break;
                    asio::steady_timer pause(io, std::chrono::milliseconds(2));
                    co_await pause.async_wait(asio::use_awaitable);
                }
                std::vector<char> buffer(kBuffer);
                auto [ec, n] = co_await stream.readSome(asio::buffer(buffer));
                first = n;
                // Set before the error is looked at, so the script is released on either path.
                sendTail = true;
                if (ec) {
                    failure = ec.message();
                    co_return;
                }
                auto [ec2, n2] = co_await stream.readSome(asio::buffer(buffer));
                if (ec2) {
                    failure = ec2.message();
                    co_return;
                }
                second.assign(buffer.data(), n2);
                // Releases the script from its wait for a byte, so it closes the connection and
                // ends.
                co_await stream.writeAll(asio::buffer(std::string("k")));
            },
            asio::detached);
        io.run_for(std::chrono::seconds(10));
        // Set again in case the client stopped before it got that far; the script would otherwise
        // poll forever and join() would not return.
        sendTail = true;
        script.join();
        QCOMPARE(QString::fromStdString(failure), QString());
        // Confirms that the first read really was a full one; without that, the second read would
        // not be testing anything special.
        QCOMPARE(first, kBuffer);
        QCOMPARE(QString::fromStdString(second), QStringLiteral("tail"));
    }

    void tlsRecordsInAnyPieces_data()
    {
        QTest::addColumn<int>("piece");
        QTest::addColumn<int>("readSize");
        QTest::addColumn<bool>("direct"); // read into inputSpace() rather than feed()
        QTest::newRow("1-byte pieces") << 1 << 4096 << false;
        // The buffer is smaller than many of the records, so what is left of a decrypted record
        // has to be kept for the next read.
        QTest::newRow("7-byte pieces, small reads") << 7 << 50 << true;
        QTest::newRow("pieces across records") << 5000 << 4096 << true;
        // A piece of 0 stands for the whole input at once.
        QTest::newRow("all at once, small reads") << 0 << 33 << false;
        QTest::newRow("all at once") << 0 << 65536 << true;
    }

    // The session's input in any pieces, read with any buffer: every byte of many small records
    // and a large one comes up once, in order, whatever was left unread between pieces.
    void tlsRecordsInAnyPieces()
    {
        QFETCH(int, piece);
        QFETCH(int, readSize);
        QFETCH(bool, direct);
        const coretest::TlsIdentity identity = coretest::makeSelfSigned("proto.test");
        // The server side is plain OpenSSL working on memory buffers, so the test decides exactly
        // how the bytes are cut, with no socket or thread involved.
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        BIO *pem = BIO_new_mem_buf(identity.certificatePem.data(), int(identity.certificatePem.size()));
        X509 *cert = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
        BIO_free(pem);
        pem = BIO_new_mem_buf(identity.keyPem.data(), int(identity.keyPem.size()));
        EVP_PKEY *key = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
        BIO_free(pem);
        QVERIFY(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1);
        // The context holds its own references to the certificate and the key, so these can be
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL *server = SSL_new(ctx);
        BIO *serverIn = BIO_new(BIO_s_mem());
        BIO *serverOut = BIO_new(BIO_s_mem());
        // The SSL object now owns both buffers: SSL_free() at the end releases them, and they must
        // not be freed separately.
        SSL_set_bio(server, serverIn, serverOut);
        SSL_set_accept_state(server);
        // Takes everything the server has written so far and leaves its output empty, so that each
        // call returns only new bytes.
        auto serverBytes = [&] {
            std::vector<uint8_t> out(BIO_ctrl_pending(serverOut));
            if (!out.empty())
                BIO_read(serverOut, out.data(), int(out.size()));
            return out;
        };

        TlsOptions options;
        options.serverName = "proto.test";
        // The certificate is self-signed, so checking it against trusted roots would stop the
        // handshake.
        options.verify = false;
        TlsSession client(options);
        QVERIFY(client.valid());
        TlsSession::Result state = TlsSession::Result::WantRead;
        // Each turn carries the client's output to the server and the server's reply back. The
        // limit of ten turns makes a handshake that gets nowhere fail at the check below instead
        // of looping.
        for (int turn = 0; turn < 10 && state != TlsSession::Result::Done; ++turn) {
            state = client.handshake();
            const auto hello = client.takeOutput();
            BIO_write(serverIn, hello.data(), int(hello.size()));
            // The result is ignored, because until the client's last message arrives the server
            // normally reports that it needs more input.
            SSL_do_handshake(server);
            const auto answer = serverBytes();
            client.feed(answer.data(), answer.size());
        }
        QCOMPARE(int(state), int(TlsSession::Result::Done));
        // Passes on whatever the client still holds. SSL_do_handshake() returns 1 as well when the
        // handshake was already complete, so the check holds in either case.
        const auto finished = client.takeOutput();
        BIO_write(serverIn, finished.data(), int(finished.size()));
        QVERIFY(SSL_do_handshake(server) == 1);

        std::string sent;
        for (int i = 0; i < 300; ++i) {
            // The lengths vary: record 0 is just "record 0", record 89 has 89 letters added, and
            // record 90 starts again with none.
            const std::string record = "record " + std::to_string(i) + std::string(size_t(i % 90), char('a' + i % 26));
            QVERIFY(SSL_write(server, record.data(), int(record.size())) > 0);
            sent += record;
        }
        // Larger than the 16384 bytes a TLS record can hold, so it goes out as several records:
        // 16384 + 16384 + 7232.
        std::string large(40000, 'L');
        // Digits at every 97th place (0, 7, 4, ...) make the otherwise uniform block show bytes
        // that are missing or out of place.
        for (size_t i = 0; i < large.size(); i += 97)
            large[i] = char('0' + i % 10);
        QVERIFY(SSL_write(server, large.data(), int(large.size())) > 0);
        sent += large;
        const std::vector<uint8_t> wire = serverBytes(); // the handshake's tickets come first

        std::string received;
        std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
        const size_t step = piece > 0 ? size_t(piece) : wire.size();
        for (size_t at = 0; at < wire.size(); at += step) {
            // The last piece may be shorter than the step.
            const size_t n = std::min(step, wire.size() - at);
            if (direct) {
                // The bytes are copied into the session's own buffer first and only then counted
                // as input by commitInput(), so the two calls must stay in this order and with the
                // same size.
                std::memcpy(client.inputSpace(n), wire.data() + at, n);
                client.commitInput(n);
            } else {
                client.feed(wire.data() + at, n);
            }
            // Takes out all that can be decrypted before the next piece goes in. WantRead means
            // that the rest, if there is any, is an incomplete record; another result apart from
            // Done fails the test.
            for (;;) {
                size_t got = 0;
                const auto result = client.read(buffer.data(), buffer.size(), got);
                if (result == TlsSession::Result::WantRead)
                    break;
                QCOMPARE(int(result), int(TlsSession::Result::Done));
                received.append(reinterpret_cast<const char *>(buffer.data()), got);
            }
        }
        SSL_free(server);
        SSL_CTX_free(ctx);
        QCOMPARE(received.size(), sent.size());
        QVERIFY(received == sent);
    }
};

// Supplies main() with a core application and no GUI. The include after it is needed because the
// Q_OBJECT class is declared in a .cpp file, so its generated code has to be compiled here.
QTEST_GUILESS_MAIN(CoreOutboundTest)
#include "test_core_outbound.moc"
