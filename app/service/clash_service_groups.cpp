// ClashService: selector groups, node selection and delay tests (the work is NodeSelection's).
#include "service/clash_service.h"

#include "runtime/logging.h"

using namespace Qt::StringLiterals;

namespace tavren {

QStringList ClashService::getSelectors() const
{
    return m_nodes->getSelectors();
}

bool ClashService::changeProxy(const QString &group, const QString &node)
{
    if (!m_configEntity) {
        qCCritical(lcClash).noquote() << u"changeProxy failed: configEntity is null"_s;
        return false;
    }
    return m_nodes->changeProxy(group, node);
}

QCoro::Task<> ClashService::updateNowProxyName()
{
    // The node name stays empty after sign-out, whoever asks.
    if (m_closed)
        return []() -> QCoro::Task<> { co_return; }();
    return m_nodes->updateNowProxyName();
}

QCoro::Task<> ClashService::testAllProxies(QStringList names)
{
    return m_nodes->testAllProxies(std::move(names));
}

QCoro::Task<int> ClashService::delay(QString name)
{
    return m_nodes->delay(std::move(name));
}

} // namespace tavren
