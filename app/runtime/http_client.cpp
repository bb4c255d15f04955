/*
 * Sends HTTP requests over QNetworkAccessManager as coroutines and turns the outcome into an
 * HttpResponse or a thrown HttpError. get(), postJson(), putJson() and trySend() lead to send(),
 * which issues one network request per redirect hop and decides itself what may go to the next
 * address. A RequestWatch on the reply aborts it on a time-out, an oversized body or cancelAll(),
 * and leaves flags that send() reads once the reply has finished. The client and its running
 * requests share one Shared object, so a request can outlast the client.
 */
#include "runtime/http_client.h"

#include "bean/json_text.h"

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tavren {

// Keeps the path and the query's names but masks the values: a query of token=abc&flag becomes
// token=***&flag=***. User info and fragment are dropped altogether.
QString redactedUrl(const QUrl &url)
{
    QUrl shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    if (shown.hasQuery()) {
        QUrlQuery query(shown);
        auto items = query.queryItems(QUrl::FullyEncoded);
        for (auto &item : items)
            item.second = u"***"_s;
        query.setQueryItems(items);
        shown.setQuery(query);
    }
    return shown.toDisplayString();
}

// A text of exactly `limit` characters passes unchanged. With a limit of 2000, a text of 5000 is
// cut to its first 2000 and ends in "... (5000 characters)", the count being that of the full
// text.
QString bodyForLog(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit) + u"... ("_s + QString::number(text.size()) + u" characters)"_s;
}

// ---- HttpResponse -------------------------------------------------------------------------

QByteArray HttpResponse::header(const QByteArray &name) const
{
    // Header names are case-insensitive in HTTP. The first match wins, and a missing header gives
    // the same empty result as one with an empty value.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Judges by the declared type alone, without its parameters: "Application/Problem+JSON;
// charset=utf-8" is reduced to "application/problem+json" and passes by its suffix. An answer
// without a Content-Type is not JSON.
bool HttpResponse::isJson() const
{
    QByteArray type = header("Content-Type");
    if (const qsizetype semicolon = type.indexOf(';'); semicolon >= 0)
        type.truncate(semicolon);
    type = type.trimmed().toLower();
    return type == "application/json" || type == "text/json" ||
           (type.endsWith("+json") && type.contains('/'));
}

// Decodes as UTF-8 whatever charset the Content-Type names; invalid bytes become replacement
// characters.
QString HttpResponse::text() const
{
    return QString::fromUtf8(body);
}

std::optional<nlohmann::ordered_json> HttpResponse::json() const
{
    // A body not declared as JSON is never parsed, even if its text would be valid JSON.
    if (!isJson())
        return std::nullopt;
    return parseJson(body);
}

QString HttpResponse::headersText() const
{
    QStringList lines;
    for (const auto &[key, value] : headers)
        lines.append(QString::fromLatin1(key) + u": "_s + QString::fromUtf8(value));
    return lines.join(u'\n');
}

// ---- HttpError ----------------------------------------------------------------------------

HttpError::HttpError(Kind kind, QString message, std::optional<HttpResponse> response)
    : m_kind(kind), m_message(std::move(message)), m_response(std::move(response)),
      m_what(toString().toStdString())
{
}

// Covers the limit on the whole request too, since that is reported with the kind of the phase it
// struck in.
bool HttpError::isTimeout() const
{
    return m_kind == Kind::connectionTimeout || m_kind == Kind::sendTimeout || m_kind == Kind::receiveTimeout;
}

QString HttpError::kindName(Kind kind)
{
    // There is no default label, so a compiler can warn when a new Kind is not handled here.
    switch (kind) {
    case Kind::connectionTimeout:
        return u"connectionTimeout"_s;
    case Kind::sendTimeout:
        return u"sendTimeout"_s;
    case Kind::receiveTimeout:
        return u"receiveTimeout"_s;
    case Kind::badResponse:
        return u"badResponse"_s;
    case Kind::connectionError:
        return u"connectionError"_s;
    case Kind::cancel:
        return u"cancel"_s;
    case Kind::unknown:
        break;
    }
    return u"unknown"_s;
}

// The constructor calls this while initialising m_what, so it may read only members that are set
// by then. The response stays out of the text; callers get it from the error itself.
QString HttpError::toString() const
{
    return u"HttpError("_s + kindName(m_kind) + u"): "_s + m_message;
}

// ---- HttpClient ---------------------------------------------------------------------------

namespace http_detail {

// Watches one reply and aborts it when a phase runs past its time-out. A child of the reply,
// so it goes away with it.
class RequestWatch : public QObject {
public:
    // The order matters: enter() compares phases and only moves to a later one.
    enum class Phase { connecting, sending, receiving };

    RequestWatch(QNetworkReply *reply, const HttpClientOptions &options, bool hasBody,
                 std::optional<std::chrono::milliseconds> remaining)
        : QObject(reply), m_reply(reply), m_options(options), m_hasBody(hasBody)
    {
        if (remaining) {
            m_deadline.setSingleShot(true);
            m_deadline.setTimerType(Qt::PreciseTimer);
            // totalExpired is set before expire(), because the abort in there resumes send(),
            // which picks its message by this flag.
            connect(&m_deadline, &QTimer::timeout, this, [this] {
                totalExpired = true;
                expire();
            });
            // Earlier redirect hops may have used up more than the whole limit. The negative rest
            // is raised to zero, so the deadline fires as soon as the event loop runs.
            m_deadline.start(std::max(*remaining, std::chrono::milliseconds(0)));
        }
        if (m_options.maxBodyBytes) {
            // The declared length first, then what actually arrives (a body without a length,
            // or one that lies about it).
            connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
                // A missing or unreadable length leaves ok false, and the checks on arriving data
                // decide alone.
                bool ok = false;
                const qint64 declared = m_reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
                if (ok && declared > *m_options.maxBodyBytes)
                    refuseBody();
            });
            // Two measures are compared with the limit: the bytes reported as downloaded and those
            // waiting in the reply. send() reads nothing before the end, so the waiting bytes add
            // up to the body so far. With a limit of 1000, 1000 bytes pass and 1001 are refused.
            const auto check = [this](qint64 bytes) {
                if (bytes > *m_options.maxBodyBytes || m_reply->bytesAvailable() > *m_options.maxBodyBytes)
                    refuseBody();
            };
            connect(reply, &QNetworkReply::downloadProgress, this, [check](qint64 bytes, qint64) { check(bytes); });
            connect(reply, &QNetworkReply::readyRead, this, [check] { check(0); });
        }
        m_timer.setSingleShot(true);
        // A coarse timer may fire up to 5% early; a time-out is a minimum.
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &RequestWatch::expire);
        // Connected (TLS done, or the request started going out). Without a body there is nothing
        // left to send, so the wait for the answer begins; this also holds where a protocol does
        // not signal requestSent at all.
        const auto connected = [this] { enter(m_hasBody ? Phase::sending : Phase::receiving); };
        connect(reply, &QNetworkReply::encrypted, this, connected);
        // Qt signals requestSent once the request starts going out, not when all of it is written;
        // the upload progress tells when the body is through.
        connect(reply, &QNetworkReply::requestSent, this, connected);
        // With a body of 1000 bytes, progress of 400 means sending and progress of 1000 starts the
        // wait for the answer. A total of zero or less (nothing to send, or size unknown) never
        // ends the sending phase here; the first sign of an answer does.
        connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
            if (sent > 0)
                enter(Phase::sending);
            if (total > 0 && sent >= total)
                enter(Phase::receiving);
        });
        // Every sign of the answer restarts the receive clock: it limits pauses, not the whole transfer.
        connect(reply, &QNetworkReply::metaDataChanged, this, [this] { received(); });
        connect(reply, &QNetworkReply::readyRead, this, [this] { received(); });
        connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 bytes, qint64) {
            if (bytes > 0)
                received();
        });
        // The connect clock starts with the watch, which send() creates right after issuing the
        // request.
        arm(m_options.connectTimeout);
    }

    // The flag is set before the abort, which resumes send() at once; set later, it would be
    // missed and the error would come from the reply instead. A reply that is no longer running is
    // not aborted again.
    void cancel()
    {
        cancelled = true;
        if (m_reply && m_reply->isRunning())
            m_reply->abort();
    }

    // The verdicts, read by send() after the reply has finished. An empty `expired` means that no
    // time-out struck.
    std::optional<HttpError::Kind> expired;
    // The limit of the phase that ran out, for the error message; when the total limit struck,
    // send() names that one instead.
    std::chrono::milliseconds expiredAfter{0};
    bool totalExpired = false;
    bool cancelled = false;
    bool bodyTooLarge = false;

private:
    void enter(Phase phase)
    {
        // Repeated signals for the current phase are ignored, so upload progress does not restart
        // the send clock: sendTimeout covers the whole upload. A late progress signal cannot lead
        // back from receiving to sending either.
        if (phase <= m_phase)
            return;
        m_phase = phase;
        if (phase == Phase::sending)
            arm(m_hasBody ? m_options.sendTimeout : std::nullopt);
        else
            arm(m_options.receiveTimeout);
    }

    // A server may answer before the upload is complete, so the first sign of an answer ends
    // whichever phase is running. Later signs only rearm the timer: with a limit of 15 s, data
    // arriving every 10 s never runs into it.
    void received()
    {
        if (m_phase != Phase::receiving)
            enter(Phase::receiving);
        else
            arm(m_options.receiveTimeout);
    }

    // Replaces the running phase limit. Without a value the old timer is still stopped, and the
    // phase may last as long as the total limit allows.
    void arm(std::optional<std::chrono::milliseconds> timeout)
    {
        m_timer.stop();
        if (timeout) {
            m_armed = *timeout;
            m_timer.start(*timeout);
        }
    }

    // Several signals can report the same oversized body; only the first acts. Both timers stop,
    // so the refusal is not reported as a time-out.
    void refuseBody()
    {
        if (bodyTooLarge)
            return;
        bodyTooLarge = true;
        m_timer.stop();
        m_deadline.stop();
        if (m_reply && m_reply->isRunning())
            m_reply->abort();
    }

    void expire()
    {
        // The first verdict stands. Both timers lead here, and the one that comes second must not
        // replace the recorded phase or abort again.
        if (expired || bodyTooLarge)
            return;
        m_timer.stop();
        m_deadline.stop();
        switch (m_phase) {
        case Phase::connecting:
            expired = HttpError::Kind::connectionTimeout;
            break;
        case Phase::sending:
            expired = HttpError::Kind::sendTimeout;
            break;
        case Phase::receiving:
            expired = HttpError::Kind::receiveTimeout;
            break;
        }
        // This and `expired` must be in place before abort(), because send() resumes inside that
        // call and reads them.
        expiredAfter = m_armed;
        if (m_reply)
            m_reply->abort();
    }

    QPointer<QNetworkReply> m_reply;
    HttpClientOptions m_options;
    bool m_hasBody;
    Phase m_phase = Phase::connecting;
    std::chrono::milliseconds m_armed{0};
    QTimer m_timer;
    QTimer m_deadline;
};

// Owns a reply inside a coroutine frame: if the frame ends early (or normally) the reply is
// detached from whoever awaits it, stopped and freed once control is back in the event loop.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        // Disconnecting comes first: abort() emits finished, which would otherwise resume a
        // coroutine whose frame is being destroyed.
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        if (reply->isRunning())
            reply->abort();
        // The frame may be ending inside one of the reply's own signals or inside the watch's
        // abort() call. An immediate delete would free both objects while their functions are
        // still on the stack.
        reply->deleteLater();
    }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Used only where neither the watch nor the HTTP status has explained the failure. Proxy failures
// count as connection errors, as the request did not get through to the server; errors not listed
// become unknown.
HttpError::Kind kindOf(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::SslHandshakeFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::BackgroundRequestNotAllowedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return HttpError::Kind::connectionError;
    case QNetworkReply::OperationCanceledError:
        return HttpError::Kind::cancel;
    case QNetworkReply::TimeoutError:
        return HttpError::Kind::receiveTimeout;
    default:
        return HttpError::Kind::unknown;
    }
}

QString millis(std::chrono::milliseconds value)
{
    return QString::number(value.count()) + u" ms"_s;
}

} // namespace http_detail

using namespace http_detail;

// Held by the client and by a reference in send()'s frame, so the network manager lives until the
// last running request is done.
struct HttpClient::Shared {
    // Deleted later: the last reference may drop while one of its replies is emitting.
    std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager *)> manager{
        new QNetworkAccessManager, [](QNetworkAccessManager *m) { m->deleteLater(); }};
    // The running requests, for cancelAll(). Entries turn null when their reply is deleted, and
    // send() sweeps those out.
    QList<QPointer<RequestWatch>> inFlight;
};

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options)), m_shared(std::make_shared<Shared>())
{
}

// Cancels nothing: requests under way hold Shared themselves and run to their end. Call
// cancelAll() first to stop them.
HttpClient::~HttpClient() = default;

HttpRequest HttpClient::jsonRequest(QByteArray method, QUrl url, const nlohmann::ordered_json &body,
                                    HttpHeaders headers)
{
    // Appended last on purpose: send() applies headers in order and setRawHeader() replaces an
    // earlier one of the same name, so this type wins over a Content-Type given by the caller.
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    const std::string text = toJsonText(body);
    return HttpRequest{std::move(method), std::move(url), std::move(headers),
                       QByteArray(text.data(), qsizetype(text.size()))};
}

QCoro::Task<HttpResponse> HttpClient::get(QUrl url, HttpHeaders headers)
{
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    HttpRequest request{"GET", std::move(url), std::move(headers), std::nullopt};
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> HttpClient::postJson(QUrl url, nlohmann::ordered_json body, HttpHeaders headers)
{
    HttpRequest request = jsonRequest("POST", std::move(url), body, std::move(headers));
    co_return co_await send(std::move(request));
}

QCoro::Task<HttpResponse> HttpClient::putJson(QUrl url, nlohmann::ordered_json body, HttpHeaders headers)
{
    HttpRequest request = jsonRequest("PUT", std::move(url), body, std::move(headers));
    co_return co_await send(std::move(request));
}

// Gives either a response or an error, never both. Only HttpError is turned into a result; other
// exceptions still reach the caller.
QCoro::Task<HttpResult> HttpClient::trySend(HttpRequest request)
{
    try {
        HttpResponse response = co_await send(std::move(request));
        co_return HttpResult{std::move(response), std::nullopt};
    } catch (const HttpError &error) {
        co_return HttpResult{std::nullopt, error};
    }
}

void HttpClient::cancelAll()
{
    // Aborting resumes the waiting coroutines right here; they may start new requests.
    const auto watches = std::exchange(m_shared->inFlight, {});
    // The list was swapped out first, so requests started by resumed coroutines go into the fresh
    // one and are not cancelled. The null check is needed because a reply, and its watch with it,
    // may be gone by now.
    for (const auto &watch : watches) {
        if (watch)
            watch->cancel();
    }
}

namespace {

// Hops count from 0, so ten redirects are followed and the eleventh is refused.
constexpr int kMaxRedirects = 10;

// Scheme, host and port must all agree. A missing port takes the scheme's default, so an https
// address without a port matches the same one with port 443. A step from http to https on one host
// is a change of origin.
bool sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto port = [](const QUrl &url) { return url.port(url.scheme().toLower() == u"https"_s ? 443 : 80); };
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && port(a) == port(b);
}

// These headers are left out once a redirect has led to another origin.
bool isCredentialHeader(const QByteArray &name)
{
    return name.compare("Authorization", Qt::CaseInsensitive) == 0 ||
           name.compare("Proxy-Authorization", Qt::CaseInsensitive) == 0 ||
           name.compare("Cookie", Qt::CaseInsensitive) == 0;
}

// Other 3xx codes, such as 304, are not followed and end as a bad response in send().
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// Returns only a complete answer with a status from 200 to 299; other outcomes throw. The loop
// runs once per hop, changing `request` and `method` to what the next address should get.
QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request)
{
    // Copies, not references: the client may be destroyed while this request is in flight.
    const std::shared_ptr<Shared> shared = m_shared;
    const HttpClientOptions options = m_options;

    const QString scheme = request.url.scheme().toLower();
    if (scheme != u"http"_s && scheme != u"https"_s)
        throw HttpError(HttpError::Kind::unknown,
                        u"not an http or https address: "_s + redactedUrl(request.url));

    using Clock = std::chrono::steady_clock;
    // Taken once, before the first hop, so that totalTimeout covers the whole redirect chain.
    const Clock::time_point started = Clock::now();
    // Redirect targets are compared with this first address, not with the previous hop's.
    const QUrl origin = request.url;
    QByteArray method = request.method.toUpper();
    // Once true it stays true, so credentials are not sent again even if a later hop leads back to
    // the first origin.
    bool crossedOrigin = false;

    for (int hop = 0;; ++hop) {
        QNetworkRequest networkRequest(request.url);
        // Cookies are not part of any peer's protocol here; keep no hidden state between requests.
        networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        // Redirects are followed below, where what goes to another origin is decided.
        networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : options.headers) {
            if (!crossedOrigin || !isCredentialHeader(name))
                networkRequest.setRawHeader(name, value);
        }
        // The request's own headers come second and so replace the client's defaults of the same
        // name.
        for (const auto &[name, value] : request.headers) {
            if (!crossedOrigin || !isCredentialHeader(name))
                networkRequest.setRawHeader(name, value);
        }

        // What is left of the total for this hop: with a limit of 30000 ms and 12000 ms spent,
        // 18000 ms. The phase limits, in contrast, start afresh with the new watch.
        std::optional<std::chrono::milliseconds> remaining;
        if (options.totalTimeout)
            remaining = *options.totalTimeout -
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

        QNetworkAccessManager *manager = shared->manager.get();
        ReplyPtr reply;
        // Any other method, and a GET or HEAD that has a body, goes out as a custom request; a
        // missing body is then sent as an empty one.
        if (!request.body && method == "GET")
            reply.reset(manager->get(networkRequest));
        else if (!request.body && method == "HEAD")
            reply.reset(manager->head(networkRequest));
        else
            reply.reset(manager->sendCustomRequest(networkRequest, method, request.body.value_or(QByteArray())));

        // The reply owns the watch, so this pointer stays valid as long as `reply` is held. An
        // empty body counts as none, which skips the sending phase.
        auto *watch = new RequestWatch(reply.get(), options, request.body && !request.body->isEmpty(), remaining);
        shared->inFlight.removeIf([](const QPointer<RequestWatch> &p) { return p.isNull(); });
        shared->inFlight.append(QPointer<RequestWatch>(watch));

        co_await reply.get();

        shared->inFlight.removeAll(QPointer<RequestWatch>(watch));

        // The watch's flags come before the reply's own error: its aborts would all look like a
        // plain cancellation there.
        if (watch->expired) {
            const auto kind = *watch->expired;
            // The total limit concerns the whole chain, so the message names the first address; a
            // phase limit names the hop that was too slow.
            if (watch->totalExpired)
                throw HttpError(kind, u"time limit of "_s + millis(*options.totalTimeout) +
                                          u" for the whole request exceeded: "_s + redactedUrl(origin));
            const QString phase = kind == HttpError::Kind::connectionTimeout ? u"connect"_s
                                  : kind == HttpError::Kind::sendTimeout     ? u"send"_s
                                                                             : u"receive"_s;
            throw HttpError(kind, phase + u" time-out of "_s + millis(watch->expiredAfter) + u" exceeded: "_s +
                                      redactedUrl(request.url));
        }
        if (watch->cancelled)
            throw HttpError(HttpError::Kind::cancel, u"request cancelled: "_s + redactedUrl(request.url));
        if (watch->bodyTooLarge)
            throw HttpError(HttpError::Kind::unknown, u"answer larger than "_s +
                                                          QString::number(*options.maxBodyBytes) +
                                                          u" bytes refused: "_s + redactedUrl(request.url));

        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        // Any answer with a status outside 200 to 299 is a bad response, whatever else went wrong;
        // a 2xx answer that broke off midway is reported by its transport error.
        if (statusAttribute.isValid()) {
            HttpResponse response;
            response.status = statusAttribute.toInt();
            response.headers = reply->rawHeaderPairs();
            response.body = reply->readAll();
            response.url = reply->url();
            const QByteArray location = response.header("Location");
            if (isRedirect(response.status) && !location.isEmpty()) {
                // Location may be relative, so it is resolved against the address of the current
                // hop.
                const QUrl next = request.url.resolved(QUrl::fromEncoded(location.trimmed()));
                const QString nextScheme = next.scheme().toLower();
                QString refusal;
                // Whatever is refused here ends the chain before anything is sent to the new
                // address.
                if (hop >= kMaxRedirects)
                    refusal = u"too many redirects"_s;
                else if (!next.isValid() || (nextScheme != u"http"_s && nextScheme != u"https"_s))
                    refusal = u"redirect to an address that is not http or https"_s;
                else if (request.url.scheme().toLower() == u"https"_s && nextScheme == u"http"_s)
                    refusal = u"redirect from https to http"_s;
                else if (!sameOrigin(origin, next)) {
                    // The body test comes before a 303 drops the body below, so a POST with a body
                    // that is sent to another origin is refused even then.
                    if (options.crossOriginRedirect == CrossOriginRedirect::refuse)
                        refusal = u"redirect to another origin"_s;
                    else if (request.body && !request.body->isEmpty())
                        refusal = u"redirect to another origin would send the request body there"_s;
                    else
                        crossedOrigin = true;
                }
                if (!refusal.isEmpty()) {
                    const QString message = refusal + u" refused (HTTP "_s + QString::number(response.status) +
                                            u" from "_s + redactedUrl(request.url) + u" to "_s + redactedUrl(next) +
                                            u")"_s;
                    // The redirect answer goes along in the error, so the caller can still look at
                    // its status and headers.
                    throw HttpError(HttpError::Kind::badResponse, message, std::move(response));
                }
                // A 303 turns any method but HEAD into GET, and 301 and 302 do so for POST only.
                // The body goes, and with it the Content-Type that described it. A 307, or a PUT
                // answered with 301, is repeated with method and body unchanged.
                if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
                    method = method == "HEAD" ? method : QByteArray("GET");
                    request.body.reset();
                    request.headers.removeIf([](const QPair<QByteArray, QByteArray> &h) {
                        return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
                    });
                }
                request.url = next;
                continue;
            }
            if (response.status < 200 || response.status > 299) {
                // Built before the response is moved into the error, since it needs the status.
                const QString message =
                    u"HTTP "_s + QString::number(response.status) + u" from "_s + redactedUrl(request.url);
                throw HttpError(HttpError::Kind::badResponse, message, std::move(response));
            }
            // A 2xx answer with a transport error falls through to the throw at the end, so a
            // truncated body is never returned as a success.
            if (error == QNetworkReply::NoError)
                co_return response;
        }
        // Qt's error texts may quote the whole address; never let its query through.
        QString text = reply->errorString();
        // Both spellings are replaced because toDisplayString() leaves out a password that
        // toString() keeps, so the two may differ.
        text.replace(request.url.toString(), redactedUrl(request.url));
        text.replace(request.url.toDisplayString(), redactedUrl(request.url));
        throw HttpError(kindOf(error), text);
    }
}

} // namespace tavren
