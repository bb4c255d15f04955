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
}

void NodeSelection::setProxies(nlohmann::ordered_json proxies)
{
    ++m_documents;
    m_proxies = std::make_shared<const nlohmann::ordered_json>(proxies.is_object() ? std::move(proxies)
                                                                                  : nlohmann::ordered_json::object());
    emit proxiesChanged();
    refreshGroups();
}

QCoro::Task<> NodeSelection::setProxiesAsync(nlohmann::ordered_json proxies)
{
    const RunFence fence = m_runs.fence();
    const quint64 document = ++m_documents;
    const QString mode = m_mode;
    auto taken = std::make_shared<const nlohmann::ordered_json>(proxies.is_object() ? std::move(proxies)
                                                                                   : nlohmann::ordered_json::object());
    struct Built {
        std::vector<ProxyGroupModel::GroupRows> rows;
        QString error;
    };
    // Thousands of nodes take seconds to read out of the document in a Debug build: not on the
    // GUI thread. The model takes the finished rows in one step below.
    QFuture<std::shared_ptr<Built>> job = QtConcurrent::run([taken, global = mode == u"global"_s] {
        auto built = std::make_shared<Built>();
        QStringList names;
        try {
            names = selectorsOf(*taken, global);
        } catch (const std::exception &e) {
            built->error = QString::fromUtf8(e.what());
        }
        const auto found = taken->find("proxies");
        if (found != taken->end() && found->is_object())
            built->rows = ProxyGroupModel::rowsOf(*found, names);
        return built;
    });
    QPointer<NodeSelection> self(this);
    std::shared_ptr<Built> built = co_await job;
    // After sign-out, or with a newer document taken meanwhile, this one never lands.
    if (!fence || !self || self->m_documents != document)
        co_return;
    if (!built->error.isEmpty())
        qCWarning(lcClash).noquote() << u"groups not shown: "_s + built->error;
    m_proxies = std::move(taken);
    emit proxiesChanged();
    if (m_mode != mode) {
        refreshGroups(); // the mode changed during the wait: other groups are shown
        co_return;
    }
    m_groups->apply(std::move(built->rows), m_delays);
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
