/*
 * Finds the panel's API bases by asking discovery addresses in turn, and serves page links,
 * version data and the subscription address. A request for an API base tries the remembered value,
 * then a walk already running, then a new walk that fetches one address at a time and picks a
 * member out of its JSON. Answers sit in one process-wide State without a lock, so calls that
 * touch it must come from one thread, and waiting callers need its event loop. Exceptions from a
 * fetch are caught per address and become an absent value, which sends the walk on to the next
 * one.
 */
#include "constant/constant.h"

#include "bean/json_text.h"
#include "bean/subscribe.h"
#include "build_values.h"
#include "runtime/async.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"

#include <QRandomGenerator>
#include <QTimer>
#include <QSysInfo>
#include <QUrl>

#include <coroutine>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace tavren {

namespace {
struct Flight;

// Everything kept between calls. Failed lookups are not stored in the optional members, so the
// next call tries again.
struct State {
    QStringList discoveryBases; // empty: the build's bases
    QStringList versionBases;
    std::optional<QString> apiUrl;
    std::optional<QString> innerApiUrl;
    std::optional<Constant::VersionTable> versionTable;
    std::optional<QString> subUrl;
    // Only compared, never dereferenced, so it may outlive the object it points to.
    const void *sourceOwner = nullptr;
    Constant::SubscribeSource source;
    // Discovery walks in flight: later callers wait for them instead of walking again.
    std::shared_ptr<Flight> apiFlight;
    std::shared_ptr<Flight> innerApiFlight;
};

// One discovery walk and the callers waiting for its answer.
struct Flight {
    bool done = false;
    std::optional<QString> result;
    std::vector<std::coroutine_handle<>> waiters;

    // Publishes the answer and wakes the waiters. `done` and `result` are set first, so whoever
    // awaits later finds await_ready true and does not suspend. The exchange empties the list
    // before any wake-up is queued, so no handle is resumed twice.
    void finish(std::optional<QString> value)
    {
        done = true;
        result = std::move(value);
        // Resumed from the event loop, not from inside the walker's own frame.
        for (std::coroutine_handle<> waiter : std::exchange(waiters, {}))
            QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }
};

// Suspends a caller until the Flight finishes. It holds its own shared_ptr, so the result survives
// reset() dropping the State's reference, and await_resume gives each waiter a copy.
struct FlightAwaiter {
    std::shared_ptr<Flight> flight;
    bool await_ready() const noexcept { return flight->done; }
    void await_suspend(std::coroutine_handle<> waiter) { flight->waiters.push_back(waiter); }
    std::optional<QString> await_resume() const { return flight->result; }
};

// A function-local static is built on first use, so it is ready even for a call made during
// another file's static initialisation.
State &state()
{
    static State value;
    return value;
}

// The parameter is a reference to an array of exactly three pointers: a build with another number
// of bases does not compile.
QStringList buildBases(const char *const (&bases)[3])
{
    QStringList list;
    for (const char *base : bases)
        list.append(QString::fromUtf8(base));
    return list;
}

// For a base B, the path /api/pro_info and Linux, the entry is
// B/api/pro_info?skt=TOKEN&platform=linux. The path brings its own leading slash, so a base should
// end without one. The order of the bases is kept.
QStringList withQuery(const QStringList &bases, const QString &path)
{
    QStringList list;
    for (const QString &base : bases)
        list.append(base + path + u"?skt="_s + Constant::discoveryToken() + u"&platform="_s +
                    Constant::platformName());
    return list;
}

// The discovery answer: a JSON object, read only when the answer says it is JSON.
QCoro::Task<Json> fetchObject(QString url)
{
    const HttpResponse response = co_await Constant::httpClient().get(QUrl(url));
    std::optional<Json> body = response.json();
    // Thrown so that callers handle a wrong document in the same catch block as a failed transfer.
    if (!body || !body->is_object())
        throw std::runtime_error("the answer is not a JSON object");
    co_return std::move(*body);
}

// A single non-empty text is taken as it is; a list is walked, validating each text in turn.
QCoro::Task<std::optional<QString>> readCandidates(Json value, QString label)
{
    if (value.is_string()) {
        QString text = qStringFromJson(value);
        if (text.isEmpty())
            co_return std::nullopt;
        co_return text;
    }
    // A member missing from the document arrives here as JSON null, the default the callers pass,
    // and ends as absent.
    if (!value.is_array())
        co_return std::nullopt;
    // Candidates are probed one after another, so list order is preference. With "", 5, "A", "B"
    // the first two are skipped, A is asked, and B is asked only if A fails.
    for (const Json &element : value) {
        if (!element.is_string())
            continue;
        const QString candidate = qStringFromJson(element);
        if (candidate.isEmpty())
            continue;
        if (co_await Constant::_validateApiUrl(candidate)) {
            qCInfo(lcConstant).noquote() << u"Successfully validated "_s + label + u": "_s + candidate;
            co_return candidate;
        }
    }
    co_return std::nullopt;
}

QString orNull(const std::optional<QString> &value)
{
    return value ? *value : u"null"_s;
}

// The path is taken by value because discovery may suspend this coroutine, and a reference to the
// caller's temporary could dangle by the time it is appended.
QCoro::Task<std::optional<QString>> pageUrl(QString path)
{
    const std::optional<QString> base = co_await Constant::getApiUrl();
    if (!base)
        co_return std::nullopt;
    co_return *base + path;
}
} // namespace

QString Constant::clientKey()
{
    return QString::fromUtf8(build::clientKey);
}

QString Constant::discoveryToken()
{
    return QString::fromUtf8(build::discoveryToken);
}

// The Android test precedes the Linux one because Qt defines Q_OS_LINUX on Android too. The result
// is both the platform value in the query and the member looked up in the version document, so a
// changed spelling affects both.
QString Constant::platformName()
{
#if defined(Q_OS_WIN)
    return u"windows"_s;
#elif defined(Q_OS_ANDROID)
    return u"android"_s;
#elif defined(Q_OS_IOS)
    return u"ios"_s;
#elif defined(Q_OS_MACOS)
    return u"macos"_s;
#elif defined(Q_OS_LINUX)
    return u"linux"_s;
#else
    return QSysInfo::kernelType().toLower();
#endif
}

QStringList Constant::urls()
{
    const QStringList &bases = state().discoveryBases;
    return withQuery(bases.isEmpty() ? buildBases(build::discoveryBases) : bases, u"/api/pro_info"_s);
}

QStringList Constant::versionUrls()
{
    const QStringList &bases = state().versionBases;
    return withQuery(bases.isEmpty() ? buildBases(build::versionBases) : bases, u"/api/pro_version_info"_s);
}

HttpClient &Constant::httpClient()
{
    // Lives until the process ends: callers anywhere may still be waiting on it at shutdown.
    static HttpClient *client = new HttpClient(HttpClientOptions{
        .headers = {{"X-CLI", clientKey().toUtf8()}},
        .connectTimeout = 8000ms,
        .sendTimeout = 15000ms,
        .receiveTimeout = 15000ms,
        // Discovery and version documents are a few hundred bytes.
        .maxBodyBytes = 256 * 1024,
    });
    return *client;
}

// ---- discovery ----------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> Constant::getApiUrlFromUrl(QString url)
{
    try {
        const Json body = co_await fetchObject(url);
        co_return co_await readCandidates(body.value("cli_api", Json()), u"API URL"_s);
    } catch (...) {
        qCCritical(lcConstant).noquote()
            << u"getApiUrlFromUrl error: "_s + describeException(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> Constant::getInnerApiUrlFromUrl(QString url)
{
    try {
        const Json body = co_await fetchObject(url);
        co_return co_await readCandidates(body.value("inner_api", Json()), u"Inner API URL"_s);
    } catch (...) {
        qCCritical(lcConstant).noquote()
            << u"getInnerApiUrlFromUrl error: "_s + describeException(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> Constant::getWebUrlFromUrl(QString url)
{
    try {
        const Json body = co_await fetchObject(url);
        const auto found = body.find("url");
        // Only a single text: a list of sites is not something the login page can open.
        if (found != body.end() && found->is_string() && !found->get_ref<const std::string &>().empty())
            co_return qStringFromJson(*found);
    } catch (...) {
        qCCritical(lcConstant).noquote()
            << u"getWebUrlFromUrl error: "_s + describeException(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<bool> Constant::_validateApiUrl(QString candidate)
{
    // A client of its own: the candidate is asked with the panel's user agent, and a dead
    // candidate must not hold the walk for the discovery client's longer time-outs. One that
    // drops connections without a word would otherwise hold the splash screen for the system's
    // own connect limit, minutes.
    HttpClient client(HttpClientOptions{
        .headers = {{"User-Agent", clientKey().toUtf8()}},
        .connectTimeout = 3000ms,
        .sendTimeout = 3000ms,
        .receiveTimeout = 3000ms,
        .totalTimeout = 10000ms,
        .maxBodyBytes = 256 * 1024,
    });
    try {
        const HttpResponse response = co_await client.get(QUrl(candidate));
        // Only 200 passes: a base answering 204 or 404 is rejected just like one that cannot be
        // reached.
        co_return response.status == 200;
    } catch (...) {
        qCWarning(lcConstant).noquote() << u"API URL validation failed for "_s + candidate + u": "_s +
                                               describeException(std::current_exception());
    }
    co_return false;
}

// Asks the addresses in order and stops at the first that yields a value. `what` selects the
// reader: "inner", "web", and any other text means the API base. Nothing is remembered here; that
// is left to sharedWalk.
QCoro::Task<std::optional<QString>> Constant::walk(const char *what)
{
    const bool inner = qstrcmp(what, "inner") == 0;
    const bool web = qstrcmp(what, "web") == 0;
    for (const QString &url : urls()) {
        std::optional<QString> found;
        if (web)
            found = co_await getWebUrlFromUrl(url);
        else if (inner)
            found = co_await getInnerApiUrlFromUrl(url);
        else
            found = co_await getApiUrlFromUrl(url);
        qCInfo(lcConstant).noquote() << QString::fromLatin1(web     ? "web url: "
                                                            : inner ? "inner api url: "
                                                                    : "api url: ") +
                                            orNull(found);
        if (found)
            co_return found;
    }
    co_return std::nullopt;
}

// Merges simultaneous requests for the same base. Say A starts a walk and B calls before it ends:
// B finds the slot taken and suspends; A stores the base, empties the slot and finishes the
// Flight; B then resumes with the same answer. If the walk finds nothing, both get absent and the
// next call walks anew.
QCoro::Task<std::optional<QString>> Constant::sharedWalk(const char *what)
{
    const bool inner = qstrcmp(what, "inner") == 0;
    std::optional<QString> &remembered = inner ? state().innerApiUrl : state().apiUrl;
    std::shared_ptr<Flight> &slot = inner ? state().innerApiFlight : state().apiFlight;
    if (remembered)
        co_return copyOf(remembered);
    if (slot) {
        // A walk is already under way (start-up asks for the base from several places at once).
        FlightAwaiter awaiter{slot};
        std::optional<QString> answer = co_await awaiter;
        co_return answer;
    }
    auto flight = std::make_shared<Flight>();
    slot = flight;
    std::optional<QString> found = co_await walk(what);
    std::optional<QString> &rememberedNow = inner ? state().innerApiUrl : state().apiUrl;
    std::shared_ptr<Flight> &slotNow = inner ? state().innerApiFlight : state().apiFlight;
    // The slot still holding this flight shows that no reset() came during the walk. After a reset
    // the answer may stem from old bases, so it is not remembered, and a newer walk's slot is left
    // alone below.
    if (found && slotNow == flight)
        rememberedNow = found;
    if (slotNow == flight)
        slotNow.reset();
    // Runs even when the slot was replaced, since the waiters hold this Flight and would otherwise
    // stay suspended. State is settled by now, so a resumed caller that asks again sees the
    // remembered base.
    flight->finish(found);
    co_return found;
}

QCoro::Task<std::optional<QString>> Constant::getApiUrl()
{
    return sharedWalk("api");
}

QCoro::Task<std::optional<QString>> Constant::getInnerApiUrl()
{
    return sharedWalk("inner");
}

QCoro::Task<std::optional<QString>> Constant::getWebUrl()
{
    return walk("web");
}

QCoro::Task<std::optional<QString>> Constant::getTrafficUrl()
{
    return pageUrl(u"/#/traffic"_s);
}
QCoro::Task<std::optional<QString>> Constant::getInviteUrl()
{
    return pageUrl(u"/#/invite"_s);
}
QCoro::Task<std::optional<QString>> Constant::getWalletUrl()
{
    return pageUrl(u"/#/profile"_s);
}
QCoro::Task<std::optional<QString>> Constant::getTicketUrl()
{
    return pageUrl(u"/#/ticket"_s);
}
QCoro::Task<std::optional<QString>> Constant::getOrderUrl()
{
    return pageUrl(u"/#/order"_s);
}
QCoro::Task<std::optional<QString>> Constant::getPlanUrl(qint64 planId)
{
    return pageUrl(u"/#/plan/"_s + QString::number(planId));
}

// ---- version check ------------------------------------------------------------------------

QCoro::Task<std::optional<Constant::VersionTable>> Constant::getVersionInfoFromUrl(QString url)
{
    try {
        const Json body = co_await fetchObject(url);
        const auto member = body.find(platformName().toStdString());
        if (member == body.end() || !member->is_object())
            throw std::runtime_error("no version object for " + platformName().toStdString());
        VersionTable table;
        // ordered_json keeps the document's order, on which "newest first" rests. Members "1.2.0":
        // "a" and "1.1.0": "b" give the pairs (1.2.0, a) and (1.1.0, b), and getNewestVersion then
        // returns 1.2.0.
        for (const auto &[version, address] : member->items()) {
            // One null address discards the whole table, and getVersionInfo moves on to the next
            // address.
            if (address.is_null())
                throw std::runtime_error("version " + version + " has no address");
            table.append({QString::fromStdString(version),
                          address.is_string() ? qStringFromJson(address) : toJsonQString(address)});
        }
        co_return table;
    } catch (...) {
        qCCritical(lcConstant).noquote()
            << u"getProVersionInfoFromUrl error: "_s + describeException(std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<Constant::VersionTable>> Constant::getVersionInfo()
{
    if (state().versionTable)
        co_return copyOf(state().versionTable);
    for (const QString &url : versionUrls()) {
        std::optional<VersionTable> table = co_await getVersionInfoFromUrl(url);
        // An empty table counts as an answer too: it is remembered, and the newest version and
        // download address are then absent until reset().
        if (table) {
            state().versionTable = table;
            co_return table;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> Constant::getNewestVersion()
{
    const std::optional<VersionTable> table = co_await getVersionInfo();
    if (!table || table->isEmpty())
        co_return std::nullopt;
    co_return table->constFirst().first;
}

QCoro::Task<std::optional<QString>> Constant::getDownloadUrl()
{
    const std::optional<VersionTable> table = co_await getVersionInfo();
    if (!table || table->isEmpty())
        co_return std::nullopt;
    // bounded(65535) draws from 0 to 65534, so the address ends in, for example, ?v=40213.
    co_return table->constFirst().second + u"?v="_s +
        QString::number(QRandomGenerator::global()->bounded(65535));
}

// ---- subscription address -----------------------------------------------------------------

std::optional<QString> Constant::getSubUrl()
{
    State &s = state();
    if (s.subUrl && !s.subUrl->isEmpty()) {
        // The address carries the subscription token: shown masked, as everywhere else.
        qCInfo(lcConstant).noquote() << u"got local sub url: "_s + redactedUrl(QUrl(*s.subUrl));
        return s.subUrl;
    }
    // With no source installed the result is the same as with no subscription: absent.
    const std::optional<Subscribe> subscribe = s.source ? s.source() : std::nullopt;
    if (subscribe && subscribe->subscribe_url) {
        const QString url = *subscribe->subscribe_url;
        // An empty address is returned but not remembered, so the next call asks the source again.
        if (!url.isEmpty())
            s.subUrl = url;
        qCInfo(lcConstant).noquote() << u"got sub url: "_s + redactedUrl(QUrl(url));
        return url;
    }
    qCInfo(lcConstant).noquote() << u"got null sub url"_s;
    return std::nullopt;
}

void Constant::forgetSubUrl()
{
    state().subUrl.reset();
}

// Replaces an earlier source whoever installed it. An address already remembered stays in use
// until forgetSubUrl() or reset().
void Constant::setSubscribeSource(const void *owner, SubscribeSource source)
{
    state().sourceOwner = owner;
    state().source = std::move(source);
}

// Guards against a late clean-up. If A installs a source, B replaces it and A then clears, the
// owner is B, so the call does nothing and B's source stays.
void Constant::clearSubscribeSource(const void *owner)
{
    if (state().sourceOwner != owner)
        return;
    state().sourceOwner = nullptr;
    state().source = nullptr;
}

void Constant::setBases(const QStringList &discoveryBases, const QStringList &versionBases)
{
    state().discoveryBases = discoveryBases;
    state().versionBases = versionBases;
    // Answers found through the old bases must not outlive them.
    reset();
}

// Dropping the flight slots detaches running walks rather than cancelling them: their waiters
// still get an answer, but sharedWalk sees the changed slot and does not remember it. The bases
// and the subscription source are kept.
void Constant::reset()
{
    state().apiFlight.reset();
    state().innerApiFlight.reset();
    state().apiUrl.reset();
    state().innerApiUrl.reset();
    state().versionTable.reset();
    state().subUrl.reset();
}

} // namespace tavren
