#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that runs on the test's own
// event loop, so coroutine tests can await the client while the server answers. Each route gives a
// status, headers, body, an optional delay, or a connection that never answers / is dropped.
// Every request is recorded with its headers and body.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace tavren::test {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray method;
    QByteArray target; // as sent: path plus query
    QString path;      // decoded path without the query
    Headers headers;   // in the order received
    QByteArray body;

    // First header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // The body parsed as JSON (throws on bad JSON: the client sent it, a test should see it fail).
    nlohmann::ordered_json json() const;
};

struct Reply {
    enum class Mode {
        answer, // send the reply after `delay`
        hang,   // keep the connection open and never answer
        drop,   // close the connection without answering (after `delay`)
    };

    int status = 200;
    Headers headers;
    QByteArray body;
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::answer;
    // Send the status, headers and only this many body bytes, then stall (or drop, see below).
    std::optional<qsizetype> cutBodyAt;
    bool dropAfterCut = false;
    // No Content-Length: the body ends when the connection closes.
    bool closeDelimited = false;
    // Send the body in this many pieces with a pause before each piece after the first.
    int pieces = 1;
    std::chrono::milliseconds pieceGap{0};

    static Reply text(int status, QByteArray body, QByteArray contentType = "text/plain; charset=utf-8");
    static Reply json(int status, const nlohmann::ordered_json &body);
    static Reply empty(int status);
    static Reply never();   // Mode::hang
    static Reply dropped(); // Mode::drop

    Reply &after(std::chrono::milliseconds wait)
    {
        delay = wait;
        return *this;
    }
    Reply &trickled(int count, std::chrono::milliseconds gap)
    {
        pieces = count;
        pieceGap = gap;
        return *this;
    }
    Reply &withoutLength()
    {
        closeDelimited = true;
        return *this;
    }
    Reply &withHeader(QByteArray name, QByteArray value)
    {
        headers.append(qMakePair(std::move(name), std::move(value)));
        return *this;
    }
};

class TestHttpServer : public QObject {
public:
    using Handler = std::function<Reply(const RecordedRequest &)>;

    // Listens at once; check isListening() in the test.
    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" followed by pathAndQuery (which should start with '/').
    QUrl url(const QString &pathAndQuery = {}) const;
    QString baseUrl() const;

    // Routes match the path without the query; a method of "" matches any method. A later route
    // for the same method and path replaces the earlier one. Unrouted requests get the fallback,
    // by default 404 with an empty body.
    void route(const QString &path, Reply reply);
    void route(const QByteArray &method, const QString &path, Reply reply);
    void route(const QString &path, Handler handler);
    void route(const QByteArray &method, const QString &path, Handler handler);
    void setFallback(Handler handler);

    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requests(const QString &path) const;
    int count(const QString &path) const;
    void clearRequests() { m_requests.clear(); }

    // Connections accepted so far (including ones that sent no complete request).
    int connectionCount() const { return m_connectionCount; }

    // While paused, connections accepted afterwards are never read: the client's writes back up
    // once the system's buffers are full (a request that cannot be sent).
    void setReadPaused(bool paused) { m_readPaused = paused; }

    // Stops listening and closes every open connection (hung ones included).
    void close();

private:
    void accept();
    void readFrom(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Reply &reply);
    void writePieces(QTcpSocket *socket, QByteArray rest, qsizetype pieceSize, std::chrono::milliseconds gap);

    QTcpServer *m_server;
    QHash<QString, Handler> m_routes; // key: method + ' ' + path
    Handler m_fallback;
    QList<RecordedRequest> m_requests;
    QList<QPointer<QTcpSocket>> m_sockets;
    int m_connectionCount = 0;
    bool m_readPaused = false;
};

// A loopback port whose connections are never completed: the listen queue is full and the
// system drops further connection attempts, so a client stays in its connect phase until its
// connect time-out (or the system's own, minutes later). Linux only.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;

    bool isValid() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QUrl url(const QString &pathAndQuery = {}) const;

private:
    int m_listener = -1;
    QList<int> m_fillers;
    quint16 m_port = 0;
};

// A loopback port with nothing listening: connections are refused at once.
quint16 closedPort();

} // namespace tavren::test
