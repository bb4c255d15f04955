/*
 * Downloads the subscription text and keeps a copy in the settings store, next to the node data,
 * the current node and the user and subscription records. getSubscriptionConfig() drives the main
 * path: _fetchFromNetwork() downloads and checks the text, _cacheSubscriptionContent() stores it
 * with its address and time, and _getFromCache() answers when the network fails. The record
 * methods around it write or read one item each, and a failure there ends in the log instead of
 * reaching the caller. Parsing of large documents runs on worker threads, whose code does not
 * touch the store.
 */
#include "service/subscription_cache_service.h"

#include "runtime/async.h"

#include "bean/json_text.h"
#include "runtime/http_client.h"
#include "runtime/logging.h"
#include "runtime/settings_store.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QJsonValue>
#include <QStandardPaths>

#include <QtConcurrent/QtConcurrentRun>

#include <yaml-cpp/yaml.h>

#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
QString key(const char *name)
{
    return QString::fromLatin1(name);
}

// Takes an exception pointer so that a caught exception and one made on the spot, as in
// cacheProxiesData(), are logged the same way.
void logError(const QString &what, std::exception_ptr error)
{
    qCCritical(lcCache).noquote() << what + u": "_s + describeException(error);
}

// Stored records decode strictly; any fault is an error of the read that found it.
template <class Record> Record decodeRecord(const QString &text)
{
    // Three checks in turn: the text parses, the value is an object, the record accepts it. Each
    // failure throws with its own message, which the calling reader logs before it reports an
    // absent record. Callers sort out empty text beforehand, because nothing cached is not an
    // error.
    const auto value = parseJson(text.toUtf8());
    if (!value)
        throw std::runtime_error("stored text is not JSON");
    if (!value->is_object())
        throw std::runtime_error("stored JSON is not an object");
    QString why;
    auto record = Record::fromJson(*value, &why);
    if (!record)
        throw std::runtime_error("stored record does not decode: " + why.toStdString());
    return std::move(*record);
}
} // namespace

// ---- SubscriptionResult -------------------------------------------------------------------

SubscriptionResult SubscriptionResult::success(QString content, bool isFromCache)
{
    // The values follow the field order: success flag, content, from-cache flag, error message. A
    // success carries no message and a failure no content.
    return SubscriptionResult{true, std::move(content), isFromCache, std::nullopt};
}

SubscriptionResult SubscriptionResult::failure(QString message)
{
    return SubscriptionResult{false, std::nullopt, false, std::move(message)};
}

// ---- SubscriptionCacheService -------------------------------------------------------------

SubscriptionCacheService::SubscriptionCacheService(SettingsStore &store) : SubscriptionCacheService(store, {})
{
}

// The store is kept by reference and must outlive this service. The timeouts apply to each
// download made by _fetchFromNetwork().
SubscriptionCacheService::SubscriptionCacheService(SettingsStore &store, DownloadTimeouts timeouts)
    : m_store(store), m_timeouts(timeouts)
{
}

SubscriptionCacheService::SubscriptionCacheService() : SubscriptionCacheService(SettingsStore::instance()) {}

QCoro::Task<> SubscriptionCacheService::onInit()
{
    // Asked once so the platform creates its answer early; the path itself is not kept.
    Q_UNUSED(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    // Makes the function a coroutine; without it there would be no task to return.
    co_return;
}

QString SubscriptionCacheService::readText(const char *name) const
{
    // Missing (or of another type) reads as the empty text: nothing cached.
    return m_store.getString(key(name)).value_or(QString());
}

qint64 SubscriptionCacheService::now()
{
    // Milliseconds since 1970 in UTC, so the stored times do not depend on the time zone of the
    // machine.
    return QDateTime::currentMSecsSinceEpoch();
}

QCoro::Task<SubscriptionResult> SubscriptionCacheService::getSubscriptionConfig(QString url,
                                                                                std::function<bool()> stillWanted)
{
    // The address carries the subscription token: log lines show it masked.
    qCInfo(lcCache).noquote() << u"开始获取订阅配置: "_s + redactedUrl(QUrl(url));
    // Carries the error text out of the handler to the cache attempt at the end.
    QString failureText;
    try {
        SubscriptionResult fetched = co_await _fetchFromNetwork(url);
        // Asked after the download, because the answer can change while it runs, and before the
        // write, so that an unwanted text does not reach the store. The check also comes before
        // the success test: an unwanted download that failed does not fall back to the cache. An
        // empty function counts as still wanted.
        if (stillWanted && !stillWanted()) {
            qCInfo(lcCache).noquote() << u"订阅下载已不再需要，未缓存"_s;
            co_return SubscriptionResult::failure(u"已取消"_s);
        }
        if (fetched.isSuccess) {
            const QString content = fetched.content.value_or(QString());
            // A failed write changes the log line but not the result: the caller still gets the
            // downloaded text, and a later cache read may find older content.
            const bool saved = co_await _cacheSubscriptionContent(content, url);
            if (saved)
                qCInfo(lcCache).noquote() << u"网络获取订阅成功，已缓存"_s;
            else
                qCWarning(lcCache).noquote() << u"网络获取订阅成功，但缓存未能写入磁盘"_s;
            co_return fetched;
        }
        // Network first, cache second.
        const QString networkError = fetched.errorMessage.value_or(QString());
        qCWarning(lcCache).noquote() << u"网络获取失败: "_s + networkError + u"，尝试使用缓存"_s;
        SubscriptionResult cached = _getFromCache(url);
        if (cached.isSuccess) {
            qCInfo(lcCache).noquote() << u"使用缓存订阅成功"_s;
            co_return cached;
        }
        qCCritical(lcCache).noquote() << u"缓存也不可用: "_s + cached.errorMessage.value_or(QString());
        // The caller sees the network error, which is the cause; the reason the cache did not help
        // goes to the log alone.
        co_return SubscriptionResult::failure(u"网络获取失败且无可用缓存: "_s + networkError);
    } catch (...) {
        failureText = describeException(std::current_exception());
    }
    qCCritical(lcCache).noquote() << u"获取订阅配置异常: "_s + failureText;
    // Reached when a step above threw, for example the stillWanted callback. The cache gets the
    // same chance here as after an ordinary network failure.
    SubscriptionResult cached = _getFromCache(url);
    if (cached.isSuccess) {
        qCInfo(lcCache).noquote() << u"异常情况下使用缓存成功"_s;
        co_return cached;
    }
    co_return SubscriptionResult::failure(u"获取订阅失败: "_s + failureText);
}

QCoro::Task<SubscriptionResult> SubscriptionCacheService::_fetchFromNetwork(QString url)
{
    // A client of its own for this one download; neither the panel's nor discovery's.
    // The core refuses configurations over 16 MiB, so a larger answer is refused before it is
    // read; the whole download is bounded too, however steadily the server trickles.
    HttpClient client(HttpClientOptions{{{QByteArray("User-Agent"), QByteArray("clash")}},
                                        std::nullopt,
                                        m_timeouts.send,
                                        m_timeouts.receive,
                                        m_timeouts.total,
                                        kMaxSubscriptionBytes});
    HttpResult result;
    try {
        HttpRequest request{"GET", QUrl(url), {}, std::nullopt};
        // trySend() reports HTTP and connection faults in its result. The handler covers what is
        // thrown besides, so the caller gets a failure result in both cases.
        result = co_await client.trySend(std::move(request));
    } catch (...) {
        co_return SubscriptionResult::failure(u"网络获取异常: "_s + describeException(std::current_exception()));
    }

    if (result.response) {
        // Only 200 counts. Any other status, such as 204 or 404, becomes a failure with its number
        // in the message, and its body is not looked at.
        if (result.response->status == 200) {
            QString text = result.response->text();
            // Up to 16 MiB of YAML: checked on a worker.
            QFuture<QString> check = QtConcurrent::run([text] {
                QString why;
                return isUsableProfile(text, &why) ? QString() : why;
            });
            const QString unusable = co_await check;
            if (!unusable.isEmpty())
                co_return SubscriptionResult::failure(u"订阅内容不可用: "_s + unusable);
            co_return SubscriptionResult::success(std::move(text), false);
        }
        co_return SubscriptionResult::failure(u"网络请求失败: HTTP "_s +
                                              QString::number(result.response->status));
    }
    // Without a response the result holds an error, so it can be read here. There is no default
    // label, which lets the compiler warn about a kind that is not listed. The kinds that break
    // out share the general message below.
    switch (result.error->kind()) {
    case HttpError::Kind::connectionTimeout:
        co_return SubscriptionResult::failure(u"连接超时"_s);
    case HttpError::Kind::receiveTimeout:
        co_return SubscriptionResult::failure(u"接收超时"_s);
    case HttpError::Kind::connectionError:
        co_return SubscriptionResult::failure(u"网络连接失败"_s);
    case HttpError::Kind::badResponse:
    case HttpError::Kind::sendTimeout:
    case HttpError::Kind::cancel:
    case HttpError::Kind::unknown:
        break;
    }
    co_return SubscriptionResult::failure(u"网络请求错误"_s);
}

// Accepts a text whose top level is a YAML map with a non-empty "proxies" list. An HTML error page
// or a bare sentence fails, and so does "proxies: []", whose list has size 0. The entries
// themselves are not examined. The reason is written only if the caller passed a place for it.
bool SubscriptionCacheService::isUsableProfile(const QString &text, QString *why)
{
    auto refuse = [why](const char *reason) {
        if (why)
            *why = QString::fromLatin1(reason);
        return false;
    };
    if (text.trimmed().isEmpty())
        return refuse("empty");
    try {
        const QByteArray bytes = text.toUtf8();
        // The length is passed explicitly, so a zero byte inside the text does not cut it short.
        const YAML::Node root = YAML::Load(std::string(bytes.constData(), size_t(bytes.size())));
        if (!root.IsMap())
            return refuse("not a YAML map");
        const YAML::Node proxies = root["proxies"];
        // The test for a missing key must come first: asking an absent node for its type throws,
        // and the handler below would then report "not YAML" instead of "no proxies".
        if (!proxies || !proxies.IsSequence() || proxies.size() == 0)
            return refuse("no proxies");
        return true;
    } catch (const std::exception &) {
        return refuse("not YAML");
    }
}

SubscriptionResult SubscriptionCacheService::_getFromCache(const QString &url) const
{
    try {
        // The addresses are compared as plain text, so one that differs only in its token is a
        // mismatch, and content fetched for another account or plan is not handed out. An empty
        // address with nothing stored passes this test and is stopped by the empty content below.
        if (readText(kSubscribeUrl) != url)
            return SubscriptionResult::failure(u"缓存URL不匹配"_s);
        QString content = readText(kConfigContent);
        if (content.isEmpty())
            return SubscriptionResult::failure(u"缓存内容为空"_s);
        return SubscriptionResult::success(std::move(content), true);
    } catch (...) {
        return SubscriptionResult::failure(u"读取缓存失败: "_s + describeException(std::current_exception()));
    }
}

QCoro::Task<bool> SubscriptionCacheService::_cacheSubscriptionContent(QString content, QString url)
{
    // The three keys reach the disk together: a content never stands beside another address.
    bool saved = true;
    {
        SettingsStore::Batch batch(m_store);
        // The call stands before "&& saved" so that every write is attempted even after one has
        // failed. If the first returns false, the second still runs, and true && false keeps the
        // total at false.
        saved = m_store.setString(key(kConfigContent), content) && saved;
        saved = m_store.setString(key(kSubscribeUrl), url) && saved;
        // The inner scope ends after this write, so the batch is closed before the result is
        // logged and returned.
        saved = m_store.setInt(key(kLastUpdate), now()) && saved;
    }
    if (saved)
        qCInfo(lcCache).noquote() << u"订阅内容已缓存"_s;
    co_return saved;
}

// Unlike _getFromCache(), this does not compare the address: it returns whatever content was
// stored last, or nothing if the text is empty.
std::optional<QString> SubscriptionCacheService::getCachedConfigContent() const
{
    try {
        QString content = readText(kConfigContent);
        if (content.isEmpty())
            return std::nullopt;
        return content;
    } catch (...) {
        logError(u"读取缓存的配置内容失败"_s, std::current_exception());
        return std::nullopt;
    }
}

QCoro::Task<> SubscriptionCacheService::cacheProxiesData(nlohmann::ordered_json proxies)
{
    // Refused before writing, because getCachedProxiesData() would reject anything but an object
    // when reading it back.
    if (!proxies.is_object()) {
        logError(u"缓存代理节点数据失败"_s, std::make_exception_ptr(std::invalid_argument("node data is not a JSON object")));
        co_return;
    }
    co_await cacheProxiesText(toJsonQString(proxies));
}

// Takes text that is already serialized and stores it unchecked; a fault in it shows up when
// getCachedProxiesData() parses it.
QCoro::Task<> SubscriptionCacheService::cacheProxiesText(QString text)
{
    try {
        bool saved = true;
        {
            SettingsStore::Batch batch(m_store);
            saved = m_store.setString(key(kProxiesData), text) && saved;
            saved = m_store.setInt(key(kProxiesUpdate), now()) && saved;
        }
        if (!saved)
            throw std::runtime_error("settings file not written");
        qCInfo(lcCache).noquote() << u"代理节点数据已缓存"_s;
    } catch (...) {
        logError(u"缓存代理节点数据失败"_s, std::current_exception());
    }
    co_return;
}

QCoro::Task<std::optional<nlohmann::ordered_json>> SubscriptionCacheService::getCachedProxiesData() const
{
    try {
        // Read here, where the store's files are read; a document of thousands of nodes is
        // parsed on a worker, never on the GUI thread. Handed back by pointer: no copy of it.
        const QString text = readText(kProxiesData);
        // Nothing cached is an ordinary answer and is not logged, unlike text that fails to parse.
        if (text.isEmpty())
            co_return std::nullopt;
        using Parsed = std::shared_ptr<std::optional<nlohmann::ordered_json>>;
        QFuture<Parsed> parsing = QtConcurrent::run(
            [text] { return std::make_shared<std::optional<nlohmann::ordered_json>>(parseJson(text.toUtf8())); });
        const Parsed parsed = co_await parsing;
        // A reference into the shared result, not a copy. Moving from it at the end is fine
        // because nothing else reads that result afterwards.
        std::optional<nlohmann::ordered_json> &value = *parsed;
        if (!value)
            throw std::runtime_error("stored text is not JSON");
        if (!value->is_object())
            throw std::runtime_error("stored JSON is not an object");
        co_return std::move(*value);
    } catch (...) {
        logError(u"读取缓存的代理节点数据失败"_s, std::current_exception());
    }
    co_return std::nullopt;
}

QCoro::Task<> SubscriptionCacheService::cacheCurrentProxy(QString name)
{
    try {
        // A single key needs no batch, since there is no second value it has to agree with.
        if (!m_store.setString(key(kCurrentProxy), name))
            throw std::runtime_error("settings file not written");
        qCInfo(lcCache).noquote() << u"当前代理已缓存: "_s + name;
    } catch (...) {
        logError(u"缓存当前代理失败"_s, std::current_exception());
    }
    co_return;
}

std::optional<QString> SubscriptionCacheService::getCachedCurrentProxy() const
{
    try {
        // A missing name comes back as an empty text, not as an absent value. Absent here means
        // that the read itself threw, so callers have to test for both.
        return readText(kCurrentProxy);
    } catch (...) {
        logError(u"读取缓存的当前代理失败"_s, std::current_exception());
        return std::nullopt;
    }
}

// Nothing in here suspends, and a QCoro task starts at once, so the store has been given both
// values by the time the call returns. The record and its time are written in one batch to keep
// them in step.
QCoro::Task<> SubscriptionCacheService::cacheUserInfo(UserInfo info)
{
    try {
        bool saved = true;
        {
            SettingsStore::Batch batch(m_store);
            saved = m_store.setString(key(kUserInfo), toJsonQString(info.toJson())) && saved;
            saved = m_store.setInt(key(kUserInfoUpdate), now()) && saved;
        }
        if (!saved)
            throw std::runtime_error("settings file not written");
        qCInfo(lcCache).noquote() << u"用户信息已缓存"_s;
    } catch (...) {
        logError(u"缓存用户信息失败"_s, std::current_exception());
    }
    co_return;
}

QCoro::Task<std::optional<UserInfo>> SubscriptionCacheService::getCachedUserInfo() const
{
    try {
        const QString text = readText(kUserInfo);
        if (text.isEmpty())
            co_return std::nullopt;
        // A record that no longer decodes throws inside the try block, so it is logged and
        // reported as absent, just like a failed read.
        co_return decodeRecord<UserInfo>(text);
    } catch (...) {
        logError(u"读取缓存的用户信息失败"_s, std::current_exception());
    }
    co_return std::nullopt;
}

bool SubscriptionCacheService::isUserInfoCacheValid() const
{
    try {
        // Valid means no more than that some text is stored. Neither its age nor its form is
        // checked, so getCachedUserInfo() can still come back empty after a true here.
        return !readText(kUserInfo).isEmpty();
    } catch (...) {
        return false;
    }
}

QCoro::Task<> SubscriptionCacheService::cacheSubscribeInfo(Subscribe subscribe)
{
    try {
        // No time is stored with this record, so its age cannot be told later from this key.
        if (!m_store.setString(key(kSubscribe), toJsonQString(subscribe.toJson())))
            throw std::runtime_error("settings file not written");
        qCInfo(lcCache).noquote() << u"订阅信息已缓存"_s;
    } catch (...) {
        logError(u"缓存订阅信息失败"_s, std::current_exception());
    }
    co_return;
}

QCoro::Task<std::optional<Subscribe>> SubscriptionCacheService::getCachedSubscribeInfo() const
{
    try {
        const QString text = readText(kSubscribe);
        if (text.isEmpty())
            co_return std::nullopt;
        // Decoded as strictly as the user record: text such as "[]" is JSON but not an object, so
        // it is logged and the result is absent.
        co_return decodeRecord<Subscribe>(text);
    } catch (...) {
        logError(u"读取缓存的订阅信息失败"_s, std::current_exception());
    }
    co_return std::nullopt;
}

} // namespace tavren
