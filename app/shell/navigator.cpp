/*
 * Turns navigation calls into signals for the view and ties a registry scope to each pushed page:
 * push() opens it and pageRemoved() closes it, so pop() leaves the scope list alone.
 */
#include "shell/navigator.h"

#include "runtime/service_registry.h"

using namespace Qt::StringLiterals;

namespace tavren {

Navigator &Navigator::instance()
{
    static Navigator *navigator = new Navigator; // lives until the process ends
    return *navigator;
}

void Navigator::push(const QString &page, const QVariantMap &properties)
{
    m_lastRequest = u"push "_s + page;
    const int scope = ServiceRegistry::instance().openScope();
    m_scopes.append(scope);
    emit pushRequested(page, properties, scope);
}

void Navigator::pop()
{
    m_lastRequest = u"pop"_s;
    emit popRequested();
}

void Navigator::replaceAll(const QString &page, const QVariantMap &properties)
{
    m_lastRequest = u"replaceAll "_s + page;
    emit replaceAllRequested(page, properties);
}

void Navigator::prepare(const QString &page)
{
    emit prepareRequested(page);
}

void Navigator::pageRemoved(int scope)
{
    if (!m_scopes.removeOne(scope))
        return;
    auto &registry = ServiceRegistry::instance();
    // With scopes 3 and 5 open, removing 5 makes 3 current, while removing 3 keeps 5; 0 applies
    // once none remain.
    registry.setCurrentScope(m_scopes.isEmpty() ? 0 : m_scopes.last());
    registry.closeScope(scope);
}

} // namespace tavren
