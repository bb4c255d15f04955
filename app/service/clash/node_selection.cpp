#include "service/clash/node_selection.h"

#include "bean/json_text.h"
#include "generated_bindings/native_library.h"
#include "generated_bindings/receive_port.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "service/subscription_cache_service.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <QTimer>

#include <memory>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

NodeSelection::NodeSelection(NativeLibrary &ffi, SubscriptionCacheService &cache, RunCounter runs,
                             QString delayTestUrl, std::chrono::milliseconds delayGuard, QObject *parent)
    : QObject(parent), m_ffi(ffi), m_cache(cache), m_runs(std::move(runs)), m_delayTestUrl(std::move(delayTestUrl)),
      m_delayGuard(delayGuard),
      m_proxies(std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object())),
      m_groups(new ProxyGroupModel(this))
{
    connect(this, &NodeSelection::delayUpdated, m_groups, &ProxyGroupModel::setDelay);
    m_coreReads.setMaxThreadCount(1);
    m_coreReads.setExpiryTimeout(2000);
}

NodeSelection::~NodeSelection()
{
    // Whoever waits in settled() wakes and finds this object gone.
    if (m_settled)
        m_settled->finish(true, {});
}

quint64 NodeSelection::takeDocument()
{
    m_latest->store(++m_documents);
    return m_documents;
}

void NodeSelection::beginPending()
{
    if (m_pending++ == 0)
        m_settled = std::make_shared<JoinedStep>();
}

void NodeSelection::endPending()
{
    if (--m_pending > 0 || !m_settled)
        return;
    std::shared_ptr<JoinedStep> settled = std::move(m_settled);
    settled->finish(true, {});
}

QCoro::Task<> NodeSelection::settled()
{
    QPointer<NodeSelection> self(this);
    while (self && self->m_pending > 0) {
        std::shared_ptr<JoinedStep> step = self->m_settled;
        auto waiting = joinStep(std::move(step));
        co_await std::move(waiting);
    }
}

void NodeSelection::keepShownMembers(nlohmann::ordered_json &document)
{
    if (!document.is_object())
        return;
    const auto found = document.find("proxies");
    if (found == document.end() || !found->is_object())
        return;
    // Each node's delay history and flags cost about as much as the rest of the document and are
    // never read here: rebuilt, not erased from, so the entries' room shrinks too.
    static constexpr const char *kKept[] = {"type", "name", "now", "all"};
    for (auto &[name, entry] : found->items()) {
        if (!entry.is_object())
            continue;
        nlohmann::ordered_json kept = nlohmann::ordered_json::object();
        for (const char *key : kKept) {
            const auto member = entry.find(key);
            if (member != entry.end())
                kept.emplace(key, std::move(*member));
        }
        entry = std::move(kept);
    }
}

void NodeSelection::setProxies(nlohmann::ordered_json proxies)
{
    takeDocument();
    keepShownMembers(proxies);
    m_proxies = std::make_shared<const nlohmann::ordered_json>(proxies.is_object() ? std::move(proxies)
                                                                                  : nlohmann::ordered_json::object());
    emit proxiesChanged();
    refreshGroups();
}

struct NodeSelection::Built {
    std::shared_ptr<const nlohmann::ordered_json> document;
    std::vector<ProxyGroupModel::GroupRows> rows;
    QString groupsError;
    QString readError;
    QString text;
    bool skipped = false; // a later document was taken before the work was done
};

void NodeSelection::buildRows(Built &built, const nlohmann::ordered_json &document, bool global)
{
    QStringList names;
    try {
        names = selectorsOf(document, global);
    } catch (const std::exception &e) {
        built.groupsError = QString::fromUtf8(e.what());
    }
    const auto found = document.find("proxies");
    if (found != document.end() && found->is_object())
        built.rows = ProxyGroupModel::rowsOf(*found, names);
}

bool NodeSelection::land(Built &built, quint64 document, const QString &mode)
{
    if (m_documents != document)
        return false;
    if (!built.groupsError.isEmpty())
        qCWarning(lcClash).noquote() << u"groups not shown: "_s + built.groupsError;
    m_proxies = std::move(built.document);
    emit proxiesChanged();
    if (m_mode != mode) {
        refreshGroups(); // the mode changed during the wait: other groups are shown
        return true;
    }
    m_groups->apply(std::move(built.rows), m_delays);
    return true;
}

QCoro::Task<> NodeSelection::setProxiesAsync(nlohmann::ordered_json proxies)
{
    const quint64 document = takeDocument();
    auto taken = std::make_shared<nlohmann::ordered_json>(proxies.is_object() ? std::move(proxies)
                                                                             : nlohmann::ordered_json::object());
    auto landing = buildAndLand(std::move(taken), document);
    co_await std::move(landing);
}

QCoro::Task<> NodeSelection::setProxiesAsyncAfter(nlohmann::ordered_json proxies, quint64 failedRead)
{
    // Anything taken after the failed read is newer than the cached document.
    if (m_documents != failedRead)
        co_return;
    co_await setProxiesAsync(std::move(proxies));
}

QCoro::Task<bool> NodeSelection::buildAndLand(std::shared_ptr<nlohmann::ordered_json> taken, quint64 document)
{
    const RunFence fence = m_runs.fence();
    const QString mode = m_mode;
    beginPending();
    // Thousands of nodes take seconds to read out of the document in a Debug build: not on the
    // GUI thread. The model takes the finished rows in one step below.
    QFuture<std::shared_ptr<Built>> job = QtConcurrent::run([taken, global = mode == u"global"_s] {
        auto built = std::make_shared<Built>();
        keepShownMembers(*taken);
        buildRows(*built, *taken, global);
        built->document = taken;
        return built;
    });
    QPointer<NodeSelection> self(this);
    std::shared_ptr<Built> built = co_await job;
    if (!self)
        co_return false;
    // After sign-out, or with a newer document taken meanwhile, this one never lands.
    const bool landed = fence && land(*built, document, mode);
    endPending();
    co_return landed;
}

QCoro::Task<NodeSelection::CoreRead> NodeSelection::readProxies()
{
    const RunFence fence = m_runs.fence();
    const quint64 document = takeDocument();
    const QString mode = m_mode;
    beginPending();
    // The document of thousands of nodes is megabytes of text: read, decoded and its rows built
    // on a worker. The core's exports may be called from any thread.
    QFuture<std::shared_ptr<Built>> job =
        QtConcurrent::run(&m_coreReads, [ffi = &m_ffi, latest = m_latest, document, global = mode == u"global"_s] {
            auto built = std::make_shared<Built>();
            try {
                if (latest->load() != document) {
                    built->skipped = true;
                    return built;
                }
                const QString text = ffi->get_proxies();
                auto decoded = parseJson(text.toUtf8());
                if (!decoded || !decoded->is_object()) {
                    built->readError = u"get_proxies: not a JSON object"_s;
                    return built;
                }
                if (latest->load() != document) {
                    built->skipped = true;
                    return built;
                }
                keepShownMembers(*decoded);
                auto taken = std::make_shared<const nlohmann::ordered_json>(std::move(*decoded));
                buildRows(*built, *taken, global);
                // The cache keeps the core's own text: checked above, no need to write it again.
                built->text = text;
                built->document = std::move(taken);
            } catch (...) {
                built->readError = describeException(std::current_exception());
            }
            return built;
        });
    QPointer<NodeSelection> self(this);
    std::shared_ptr<Built> built = co_await job;
    CoreRead read;
    read.document = document;
    if (!self) {
        read.status = CoreRead::Dropped;
        co_return read;
    }
    if (!built->readError.isEmpty()) {
        read.status = CoreRead::Failed;
        read.error = built->readError;
    } else if (!built->skipped && fence && land(*built, document, mode)) {
        read.status = CoreRead::Landed;
        read.text = std::move(built->text);
    } else {
        read.status = CoreRead::Dropped;
    }
    endPending();
    co_return read;
}

void NodeSelection::setNowProxyName(const QString &name)
{
    if (m_nowProxyName == name)
        return;
    m_nowProxyName = name;
    emit nowProxyNameChanged();
}

void NodeSelection::setDelay(const QString &name, int value)
{
    m_delays.insert(name, value);
    emit delaysChanged();
    emit delayUpdated(name, value);
}

void NodeSelection::setMode(const QString &mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    refreshGroups();
}

void NodeSelection::refreshGroups()
{
    QStringList names;
    try {
        names = getSelectors();
    } catch (const std::exception &e) {
        qCWarning(lcClash).noquote() << u"groups not shown: "_s + QString::fromUtf8(e.what());
    }
    static const nlohmann::ordered_json none = nlohmann::ordered_json::object();
    const auto found = m_proxies->find("proxies");
    m_groups->update(found != m_proxies->end() && found->is_object() ? *found : none, names, m_delays);
}

QStringList NodeSelection::getSelectors() const
{
    return selectorsOf(*m_proxies, m_mode == u"global"_s);
}

QStringList NodeSelection::selectorsOf(const nlohmann::ordered_json &document, bool global)
{
    static const nlohmann::ordered_json none = nlohmann::ordered_json::object();
    const auto found = document.find("proxies");
    // Read in place: a copy of thousands of entries costs a frame.
    const nlohmann::ordered_json &table = found != document.end() && !found->is_null() ? *found : none;
    qCDebug(lcClash).noquote() << u"maps: "_s + toJsonQString(table);
    if (!table.is_object())
        throw std::runtime_error("group table is not a map");
    QStringList selectors;
    QStringList chosen;
    for (const auto &[key, entry] : table.items()) {
        if (!entry.is_object() || !entry.contains("type") || !entry.contains("name"))
            throw std::runtime_error("group entry without type or name: " + key);
        if (!entry["type"].is_string() || entry["type"].get_ref<const std::string &>() != "Selector")
            continue;
        const QString name = QString::fromStdString(key);
        selectors << name;
        const QString groupName = entry["name"].is_string() ? qStringFromJson(entry["name"]) : QString();
        if ((groupName.toLower() == u"global"_s) == global)
            chosen << name;
    }
    qCDebug(lcClash).noquote() << u"selectors: "_s + selectors.join(u", "_s);
    return chosen;
}

bool NodeSelection::changeProxy(const QString &group, const QString &node)
{
    try {
        if (m_proxies->empty()) {
            qCCritical(lcClash).noquote() << u"changeProxy failed: proxies is empty"_s;
            return false;
        }
        qCInfo(lcClash).noquote() << u"尝试切换代理: "_s + group + u" -> "_s + node;
        const long code = m_ffi.change_proxy(group, node);
        qCDebug(lcClash).noquote() << u"change proxy ret: "_s + QString::number(code) +
                                          u", selector name: "_s + group + u", proxyName: "_s + node;
        if (code == 0) {
            startDetached(m_cache.cacheCurrentProxy(node), "cache current proxy");
            qCInfo(lcClash).noquote() << u"代理切换成功: "_s + node;
            emit switched();
            return true;
        }
        qCCritical(lcClash).noquote()
            << u"代理切换失败: "_s + group + u" -> "_s + node + u", ret="_s + QString::number(code);
        return false;
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"changeProxy exception: "_s + describeException(std::current_exception());
        return false;
    }
}

QCoro::Task<> NodeSelection::updateNowProxyName()
{
    // The name follows the newest document: one still on its way (a switch's read) lands first.
    if (m_pending > 0) {
        const RunFence fence = m_runs.fence();
        QPointer<NodeSelection> self(this);
        co_await settled();
        if (!self || !fence)
            co_return;
    }
    bool fallBack = false;
    if (m_proxies->empty()) {
        fallBack = true;
    } else {
        try {
            const QStringList selectors = getSelectors();
            if (!selectors.isEmpty()) {
                const auto &entry = m_proxies->at("proxies").at(selectors.last().toStdString());
                const QString name = entry.contains("now") && entry["now"].is_string()
                                         ? qStringFromJson(entry["now"])
                                         : QString();
                setNowProxyName(name);
                // Nothing of this object is read after the wait.
                co_await m_cache.cacheCurrentProxy(name);
                qCDebug(lcClash).noquote() << u"当前代理已更新并缓存: "_s + name;
            }
            co_return;
        } catch (...) {
            qCCritical(lcClash).noquote()
                << u"更新当前代理名称失败: "_s + describeException(std::current_exception());
            fallBack = true;
        }
    }
    if (!fallBack)
        co_return;
    try {
        const std::optional<QString> cached = m_cache.getCachedCurrentProxy();
        if (!cached)
            throw std::runtime_error("cache store could not be read");
        if (!cached->isEmpty()) {
            setNowProxyName(*cached);
            qCInfo(lcClash).noquote() << u"使用缓存的当前代理: "_s + *cached;
        }
    } catch (...) {
        if (!m_proxies->empty())
            qCCritical(lcClash).noquote()
                << u"从缓存获取当前代理也失败: "_s + describeException(std::current_exception());
    }
}

QCoro::Task<> NodeSelection::testAllProxies(QStringList names)
{
    if (names.isEmpty())
        co_return;
    const RunFence fence = m_runs.fence();
    // Every test starts at once; each result lands in `delays` as it arrives.
    auto remaining = std::make_shared<int>(int(names.size()));
    auto allDone = std::make_shared<QTimer>();
    allDone->setSingleShot(true);
    // Awaited as a running timer that the last result restarts at 0; awaiting the private
    // timeout signal itself is undefined behaviour inside QCoro.
    allDone->start(std::chrono::hours(24));
    QPointer<NodeSelection> self(this);
    int started = 0;
    for (const QString &name : std::as_const(names)) {
        auto test = [](QPointer<NodeSelection> self, QString name, std::shared_ptr<int> remaining,
                       std::shared_ptr<QTimer> allDone, RunFence fence) -> QCoro::Task<> {
            int value = -1;
            if (self && fence) {
                auto measured = self->delay(name);
                value = co_await std::move(measured);
            }
            // A result that arrives after sign-out belongs to nobody.
            if (self && fence)
                self->setDelay(name, value);
            if (--*remaining == 0)
                allDone->start(0);
        }(self, name, remaining, allDone, fence);
        startDetached(std::move(test), "delay test");
        // Starting hundreds of tests in one go would hold the GUI thread for a whole frame.
        if (++started % 50 == 0) {
            co_await tavren::delay(std::chrono::milliseconds(0));
            if (!fence)
                co_return; // the tests started finish on their own
        }
    }
    if (*remaining > 0)
        co_await *allDone;
}

QCoro::Task<int> NodeSelection::delay(QString name)
{
    std::unique_ptr<ReceivePort> port;
    try {
        port = std::make_unique<ReceivePort>();
        m_ffi.async_test_delay(name, m_delayTestUrl, 5000, port->nativePort());
    } catch (...) {
        qCCritical(lcClash).noquote()
            << u"delay test of "_s + name + u" not started: "_s + describeException(std::current_exception());
        co_return -1;
    }
    struct Pending {
        std::optional<int> result;
        QTimer guard;
        QTimer finished; // fires once: the answer came or the guard ran out
    };
    auto pending = std::make_shared<Pending>();
    pending->guard.setSingleShot(true);
    pending->finished.setSingleShot(true);
    QObject::connect(
        port.get(), &ReceivePort::messageReceived, port.get(), [pending, name](const QString &text) {
            if (pending->result || !pending->guard.isActive())
                return; // a later message, or one after the guard: ignored
            auto decoded = parseJson(text.toUtf8());
            if (!decoded || !decoded->is_object() || !decoded->contains("delay") ||
                !(*decoded)["delay"].is_number_integer()) {
                qCCritical(lcClash).noquote() << u"delay answer for "_s + name + u" dropped: not a delay"_s;
                // The core answers once per test: a malformed answer is the answer.
                pending->result = -1;
                pending->finished.start(0);
                return;
            }
            pending->result = (*decoded)["delay"].get<int>();
            pending->finished.start(0);
        });
    Pending *raw = pending.get(); // the connection lives inside *pending: no shared owner here
    QObject::connect(&pending->guard, &QTimer::timeout, &pending->finished,
                     [raw] { raw->finished.start(0); });
    pending->guard.start(m_delayGuard);
    // Running until the guard's end at the latest; an answer restarts it at 0.
    pending->finished.start(m_delayGuard);
    co_await pending->finished;
    // Nothing of this object is read after the wait.
    const int value = pending->result.value_or(-1);
    // The port stays open until the guard's end, so a late post still finds it and is ignored.
    if (pending->guard.isActive()) {
        ReceivePort *open = port.release();
        QTimer::singleShot(pending->guard.remainingTimeAsDuration(), open,
                           [open, pending] { open->deleteLater(); });
    }
    co_return value;
}

} // namespace tavren
