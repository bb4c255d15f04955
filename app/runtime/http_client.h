#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace tavren {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// An address fit for log lines and error texts: user info dropped and every query value masked
// ("https://host/sub?token=***"), since subscription addresses carry their token in the query.
QString redactedUrl(const QUrl &url);

// One answer with a status. Its body is kept as bytes; json() reads it only when the answer
// declares a JSON content type.
struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
    QUrl url; // the address finally answered, after redirects

    // First header of that name (names compare without case), or empty.
    QByteArray header(const QByteArray &name) const;
    // "application/json", "text/json" or any "+json" type, parameters ignored.
    bool isJson() const;
    // The body decoded as UTF-8 (malformed sequences become replacement marks).
    QString text() const;
    // The decoded body when the answer declares JSON and the body parses (depth-capped); else absent.
    std::optional<nlohmann::ordered_json> json() const;
    // "Name: value" lines joined with "\n", for log lines.
    QString headersText() const;
};

// Every way a request can fail. badResponse carries the answer (status outside 200 to 299);
// the other kinds have none.
class HttpError : public std::exception {
public:
    enum class Kind {
        connectionTimeout, // no connection within the connect time-out
        sendTimeout,       // the request was not sent within the send time-out
        receiveTimeout,    // the answer paused longer than the receive time-out
        badResponse,       // status outside 200 to 299
        connectionError,   // no connection, name resolution, TLS, connection lost
        cancel,            // cancelled by HttpClient::cancelAll
        unknown,
    };

    HttpError(Kind kind, QString message, std::optional<HttpResponse> response = std::nullopt);

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    // Present exactly for badResponse.
    const std::optional<HttpResponse> &response() const { return m_response; }
    bool isTimeout() const;

    // "HttpError(receiveTimeout): <message>"; never includes request headers, bodies or query values.
    QString toString() const;
    const char *what() const noexcept override { return m_what.c_str(); }

    static QString kindName(Kind kind);

private:
    Kind m_kind;
    QString m_message;
    std::optional<HttpResponse> m_response;
    std::string m_what;
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers; // added to (and overriding) the client's default headers
    std::optional<QByteArray> body;
};

// What a redirect to another origin (scheme, host or port) does.
enum class CrossOriginRedirect {
    // Followed without the Authorization, Cookie and Proxy-Authorization headers; a request with a
    // body fails with badResponse rather than send its body elsewhere.
    dropCredentials,
    // Fails with badResponse (carrying the redirect answer).
    refuse,
};

// Settings fixed for one client instance. A time-out or limit left absent never fires.
struct HttpClientOptions {
    HttpHeaders headers;
    std::optional<std::chrono::milliseconds> connectTimeout;
    std::optional<std::chrono::milliseconds> sendTimeout;
    std::optional<std::chrono::milliseconds> receiveTimeout;
    // The longest a whole request may take, redirects included, however steadily bytes arrive.
    // It ends with the time-out kind of the phase it interrupts.
    std::optional<std::chrono::milliseconds> totalTimeout = std::nullopt;
    // Largest answer body accepted, checked against Content-Length and while reading; a larger
    // one fails with Kind::unknown before the rest is read.
    std::optional<qint64> maxBodyBytes = std::nullopt;
    CrossOriginRedirect crossOriginRedirect = CrossOriginRedirect::dropCredentials;
};

// At most this many characters of a body for a log line, with the total size when cut.
QString bodyForLog(const QString &text, qsizetype limit = 2048);

// Either the answer or the error, for callers that prefer not to catch.
struct HttpResult {
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    explicit operator bool() const { return response.has_value(); }
};

// The one HTTP client every peer goes through. Only http and https addresses are fetched; any other
// scheme (file:, data:, qrc:, ...) fails with Kind::unknown before anything is read. Runs on the thread that
// uses it (the UI event loop); requests run side by side. Certificates are always checked. Cookies are
// neither stored nor sent.
//
// Time-outs: connect runs from the start until the request begins to go out; send until it is
// fully written; receive is the longest pause allowed while waiting for and reading the answer;
// the total time-out bounds all of it.
//
// Redirects (at most 10) are followed only to http and https, never from https to http. Within
// one origin the request goes again as it was (303, and 301/302 after a POST, turn into a GET
// without body); to another origin as `crossOriginRedirect` says.
//
// A client may be destroyed while requests are in flight: they finish normally.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    const HttpClientOptions &options() const { return m_options; }

    // Throws HttpError; any answer it returns has a status in 200 to 299.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    QCoro::Task<HttpResponse> get(QUrl url, HttpHeaders headers = {});
    // The body goes out as compact JSON with "Content-Type: application/json; charset=utf-8".
    QCoro::Task<HttpResponse> postJson(QUrl url, nlohmann::ordered_json body, HttpHeaders headers = {});
    QCoro::Task<HttpResponse> putJson(QUrl url, nlohmann::ordered_json body, HttpHeaders headers = {});

    // The same without throwing: the error is returned instead.
    QCoro::Task<HttpResult> trySend(HttpRequest request);

    // Ends every request of this client in flight with Kind::cancel.
    void cancelAll();

    static HttpRequest jsonRequest(QByteArray method, QUrl url, const nlohmann::ordered_json &body,
                                   HttpHeaders headers = {});

private:
    struct Shared;
    HttpClientOptions m_options;
    std::shared_ptr<Shared> m_shared;
};

} // namespace tavren
