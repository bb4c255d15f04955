// ClashService: the subscription turned into the configuration the core runs (the work is
// ProfileManager's; the refresh that follows it with the core's state is here).
#include "service/clash_service.h"

#include "constant/constant.h"
#include "runtime/logging.h"
#include "service/subscription_cache_service.h"

using namespace Qt::StringLiterals;

namespace tavren {

// Passes profile and conversion calls on to ProfileManager and runs the refresh built on them.
// reloadProxies lets overlapping callers share one JoinedStep, runRefresh carries that step to its
// end, and runReloadProxies downloads the subscription before the nodes are read from the core.
QString ClashService::forcePort7896(const QString &text)
{
    return ProfileManager::forcePort7896(text);
}

QString ClashService::convertConfigText(const QString &text, QString *error)
{
    return ProfileManager::convertConfigText(text, error);
}

QCoro::Task<QString> ClashService::convertConfig(QString text)
{
    return m_profiles->convertConfig(std::move(text));
}

QCoro::Task<> ClashService::rewriteProfile(QString file)
{
    return m_profiles->rewriteProfile(std::move(file));
}

QCoro::Task<bool> ClashService::addProfileWithCache(QString address, SubscriptionCacheService &cache)
{
    return m_profiles->addProfileWithCache(std::move(address), cache);
}

QCoro::Task<bool> ClashService::changeYaml(QString file)
{
    return m_profiles->changeYaml(std::move(file));
}

QCoro::Task<bool> ClashService::changeYamlByName(QString name)
{
    return m_profiles->changeYamlByName(std::move(name));
}

QCoro::Task<bool> ClashService::changeConfig(QString file)
{
    return m_profiles->changeConfig(std::move(file));
}

QCoro::Task<bool> ClashService::reloadProxies()
{
    // This function is not a coroutine itself, so the closed case returns a small one that
    // finishes at once with false.
    if (m_closed)
        return []() -> QCoro::Task<bool> { co_return false; }();
    // The update button twice, or beside the background refresh: one download, one switch.
    if (m_refresh && !m_refresh->done && m_refresh->fence)
        return joinStep(m_refresh);
    auto step = std::make_shared<JoinedStep>();
    step->fence = m_runs.fence();
    // Stored before runRefresh starts, so a call arriving during its first wait already finds the
    // step and joins it.
    m_refresh = step;
    return runRefresh(std::move(step));
}

QCoro::Task<bool> ClashService::runRefresh(std::shared_ptr<JoinedStep> step)
{
    bool result = false;
    std::exception_ptr failure;
    try {
        result = co_await runReloadProxies(step->fence);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike, since the exception was caught above; otherwise
    // joined callers would be left waiting.
    step->finish(result, failure);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<bool> ClashService::runReloadProxies(RunFence fence)
{
    const std::optional<QString> address = Constant::getSubUrl();
    if (!address) {
        qCWarning(lcClash).noquote() << u"没有订阅链接"_s;
        co_await getProxiesWithCache();
        // Only the owner's life matters here: hasProxies() reads this object, but an ended run may
        // still report its nodes.
        if (!fence.ownerAlive())
            co_return false;
        co_return hasProxies();
    }
    const bool added = co_await addProfileWithCache(*address, m_cache);
    if (!fence)
        co_return false;
    qCDebug(lcClash).noquote() << u"add profile rv: "_s + (added ? u"true"_s : u"false"_s);
    co_await getProxiesWithCache();
    if (!fence.ownerAlive())
        co_return false;
    // A failed download still counts as success if nodes are held: added false with cached nodes
    // present gives true.
    co_return added || hasProxies();
}

} // namespace tavren
