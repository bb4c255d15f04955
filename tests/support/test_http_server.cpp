/*
 * Serves scripted HTTP replies from the event loop, with signals and timers instead of threads.
 * Each connection's bytes are gathered until one whole request is there; it is then recorded,
 * matched to a handler and answered at once, after a delay or in pieces. Unfinished input is kept
 * as a property of the socket, so it goes away with the socket. Two helpers at the end use plain
 * system sockets to provide ports that stall or refuse connections.
 */
#include "support/test_http_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tavren::test {

namespace {
// Limits only input whose header end has not been found yet; a body may be larger.
constexpr qsizetype kMaxHeaderBytes = 1 << 20;
constexpr auto kBuffer = "tavrenBuffer";

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 422:
        return "Unprocessable Entity";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Keeps the status line well formed for codes not listed above.
        return "Status";
    }
}

bool hasHeader(const Headers &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString routeKey(const QByteArray &method, const QString &path)
{
    // GET on /sub gives "GET /sub"; a route for any method has an empty method, so its key is "
    // /sub" with a leading space.
    return QString::fromLatin1(method.toUpper()) + u' ' + path;
}
} // namespace

// ---- RecordedRequest ----------------------------------------------------------------------

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    return test::hasHeader(headers, name);
}

nlohmann::ordered_json RecordedRequest::json() const
{
    // Parsed by pointer range, so the length comes from the body and not from a terminating zero.
    // An empty body throws too.
    return nlohmann::ordered_json::parse(body.constData(), body.constData() + body.size());
}

// ---- Reply --------------------------------------------------------------------------------

Reply Reply::text(int status, QByteArray body, QByteArray contentType)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.append(qMakePair(QByteArray("Content-Type"), std::move(contentType)));
    return reply;
}

Reply Reply::json(int status, const nlohmann::ordered_json &body)
{
    const std::string text = body.dump();
    return Reply::text(status, QByteArray(text.data(), qsizetype(text.size())),
                       "application/json; charset=utf-8");
}

Reply Reply::empty(int status)
{
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::never()
{
    Reply reply;
    reply.mode = Mode::hang;
    return reply;
}

Reply Reply::dropped()
{
    Reply reply;
    reply.mode = Mode::drop;
    return reply;
}

// ---- TestHttpServer -----------------------------------------------------------------------

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    m_fallback = [](const RecordedRequest &) { return Reply::empty(404); };
    connect(m_server, &QTcpServer::newConnection, this, &TestHttpServer::accept);
    // A failure to listen is not reported here; it shows only through isListening().
    m_server->listen(QHostAddress::LocalHost, 0);
}

TestHttpServer::~TestHttpServer()
{
    close();
}

bool TestHttpServer::isListening() const
{
    return m_server->isListening();
}

quint16 TestHttpServer::port() const
{
    return m_server->serverPort();
}

QString TestHttpServer::baseUrl() const
{
    // The numeric address matches the IPv4 loopback the server listens on; the name localhost
    // could resolve to IPv6 first.
    return u"http://127.0.0.1:"_s + QString::number(port());
}

QUrl TestHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(baseUrl() + pathAndQuery);
}

void TestHttpServer::route(const QString &path, Reply reply)
{
    route(QByteArray(), path, std::move(reply));
}

void TestHttpServer::route(const QByteArray &method, const QString &path, Reply reply)
{
    // The handler owns its copy and returns a fresh one each time, so changes made while answering
    // one request do not reach the next.
    route(method, path, [reply](const RecordedRequest &) { return reply; });
}

void TestHttpServer::route(const QString &path, Handler handler)
{
    route(QByteArray(), path, std::move(handler));
}

void TestHttpServer::route(const QByteArray &method, const QString &path, Handler handler)
{
    m_routes.insert(routeKey(method, path), std::move(handler));
}

void TestHttpServer::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

QList<RecordedRequest> TestHttpServer::requests(const QString &path) const
{
    QList<RecordedRequest> matching;
    for (const auto &request : m_requests) {
        // Compares the decoded path exactly and ignores the method, so a GET and a POST to one
        // path are both returned.
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

int TestHttpServer::count(const QString &path) const
{
    return int(requests(path).size());
}

void TestHttpServer::close()
{
    m_server->close();
    // The member is emptied before the loop, because abort() emits disconnected and code run from
    // there must not meet a list that is being walked. Pointers to sockets already deleted have
    // become null.
    for (const auto &socket : std::exchange(m_sockets, {})) {
        if (socket) {
            socket->abort();
            // Needed for sockets accepted while paused, which have no disconnected handler to
            // delete them. For the others a second deleteLater does no harm.
            socket->deleteLater();
        }
    }
}

void TestHttpServer::accept()
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_connectionCount;
        m_sockets.append(socket);
        if (m_readPaused) {
            // Without a limit Qt would go on reading into its own memory and the client's writes
            // would never back up. Such a socket is never connected to readFrom, so ending the
            // pause does not revive it.
            socket->setReadBufferSize(4096);
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that came in before readyRead was connected would otherwise wait for a signal that
        // may not come again.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void TestHttpServer::readFrom(QTcpSocket *socket)
{
    // One request per connection: every answer closes it, so the client never reuses one.
    if (socket->property("tavrenDone").toBool()) {
        socket->readAll();
        return;
    }
    // A request may arrive in any number of slices. Each call joins the new bytes to the stored
    // ones and parses again from the start until the request is complete.
    QByteArray buffer = socket->property(kBuffer).toByteArray() + socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > kMaxHeaderBytes)
            socket->abort();
        else
            socket->setProperty(kBuffer, buffer);
        return;
    }

    RecordedRequest request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    // Splitting at the line feed leaves a carriage return, which trimmed() removes. value() gives
    // empty strings for missing words, so a malformed request line ends up at the fallback instead
    // of reading out of range.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Skips lines with no colon or with nothing before it.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append(qMakePair(name, value));
        // Only this header sets the body length: without it, or with a value that is not a number,
        // the length is 0. If it is repeated, the last one counts.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
    }
    const qsizetype bodyStart = headerEnd + 4;
    // With the header end at byte 50 the body starts at 54, so a Content-Length of 10 needs 64
    // bytes in the buffer. Until then everything is stored, headers included.
    if (buffer.size() - bodyStart < contentLength) {
        socket->setProperty(kBuffer, buffer);
        return;
    }
    request.body = buffer.mid(bodyStart, contentLength);
    socket->setProperty(kBuffer, QByteArray());
    // Set before the handler runs, so bytes that arrive while a reply is delayed or hung are
    // discarded and not taken for a second request.
    socket->setProperty("tavrenDone", true);

    const QUrl parsed(QString::fromLatin1(request.target));
    request.path = parsed.path();
    // Recorded before the handler is called, so a handler finds its own request in the list, and
    // hung or dropped requests are counted as well.
    m_requests.append(request);

    // A route for the exact method wins over one for any method, and the fallback comes last. The
    // handler is copied, so it may replace its own route while it runs.
    Handler handler = m_fallback;
    if (auto it = m_routes.constFind(routeKey(request.method, request.path)); it != m_routes.cend())
        handler = *it;
    else if (auto any = m_routes.constFind(routeKey(QByteArray(), request.path)); any != m_routes.cend())
        handler = *any;
    Reply reply = handler(request);
    // A HEAD answer must carry no body. Only this copy is emptied, so the same route still serves
    // its body to a GET.
    if (request.method == "HEAD")
        reply.body.clear();

    // Nothing more is scheduled: the socket stays open until the client leaves or close() is
    // called.
    if (reply.mode == Reply::Mode::hang)
        return;
    if (reply.delay.count() > 0) {
        // The socket is the context: a connection the client gave up on just goes away.
        QTimer::singleShot(reply.delay, socket, [this, socket, reply] { respond(socket, reply); });
    } else {
        respond(socket, reply);
    }
}

void TestHttpServer::respond(QTcpSocket *socket, const Reply &reply)
{
    // The client may have gone while the reply was waiting for its delay.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (reply.mode == Reply::Mode::drop) {
        socket->disconnectFromHost();
        return;
    }
    // HTTP allows no body with these statuses, so the body is left out and no Content-Length is
    // added.
    const bool noBody =
        reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // A Content-Length set by the test is kept, even if it does not match the body. Otherwise the
    // full size is announced even when the body is cut: with 100 bytes and cutBodyAt 40, the
    // client is told 100 and gets 40.
    if (!noBody && !reply.closeDelimited && !hasHeader(reply.headers, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (noBody) {
        socket->disconnectFromHost();
        return;
    }
    // Tests whether a value is present, so a cut at 0 sends the headers alone. A cut takes
    // precedence over sending in pieces.
    if (reply.cutBodyAt) {
        socket->write(reply.body.left(*reply.cutBodyAt));
        if (reply.dropAfterCut)
            socket->disconnectFromHost();
        return;
    }
    if (reply.pieces > 1 && !reply.body.isEmpty()) {
        // Rounded up, so the size is at least 1 and there are never more pieces than asked for: 10
        // bytes in 4 pieces go out as 3, 3, 3 and 1, but 5 bytes in 4 pieces go out as 2, 2 and 1.
        const qsizetype size = (reply.body.size() + reply.pieces - 1) / reply.pieces;
        writePieces(socket, reply.body, size, reply.pieceGap);
        return;
    }
    socket->write(reply.body);
    // Closes only after the pending bytes are written; abort() would discard them.
    socket->disconnectFromHost();
}

void TestHttpServer::writePieces(QTcpSocket *socket, QByteArray rest, qsizetype pieceSize,
                                 std::chrono::milliseconds gap)
{
    // Checked for each piece, since the client may leave during a gap.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(rest.left(pieceSize));
    rest.remove(0, pieceSize);
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    // Each step hands the remaining bytes to the next by value. With the socket as context, the
    // timer is dropped when the socket is deleted.
    QTimer::singleShot(gap, socket,
                       [this, socket, rest, pieceSize, gap] { writePieces(socket, rest, pieceSize, gap); });
}

// ---- StalledListener ----------------------------------------------------------------------

namespace {
// Takes the port in host byte order; 0 lets the system choose one at bind.
sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

StalledListener::StalledListener()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each early return leaves m_port at 0, so isValid() is false, while the destructor still
    // closes whatever was opened.
    if (m_listener < 0)
        return;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // The backlog of 0 asks for the shortest queue, so a few connections fill it. getsockname then
    // overwrites address with the port the system chose.
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return;
    const quint16 port = ntohs(address.sin_port);
    // Never accepted: these fill the listen queue, after which the system drops new attempts.
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because a connect to the full queue would otherwise hold up the
        // constructor. The result of connect is ignored for the same reason: an unfinished attempt
        // is expected.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0)
            return;
        m_fillers.append(filler);
        sockaddr_in target = loopback(port);
        ::connect(filler, reinterpret_cast<sockaddr *>(&target), sizeof(target));
    }
    ::usleep(100 * 1000);
    // Published last, after a pause of 100 ms that gives the fillers time to occupy the queue.
    m_port = port;
}

StalledListener::~StalledListener()
{
    for (int fd : m_fillers)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

QUrl StalledListener::url(const QString &pathAndQuery) const
{
    return QUrl(u"http://127.0.0.1:"_s + QString::number(m_port) + pathAndQuery);
}

quint16 closedPort()
{
    // Bind to get a free port, then close it: nothing listens there afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // Stays 0 if bind or getsockname fails, the same result as when no socket could be opened.
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

} // namespace tavren::test
