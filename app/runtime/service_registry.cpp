/*
 * Keeps one entry per type and governs how entries leave. The class's templates stamp each entry
 * with the current scope and a rising order number; closeScope() and reset() sort by that number
 * to take the newest down first, so an object goes before older ones it may rely on. removeKey()
 * spares services, reset() does not. There is no locking, so calls must not overlap between
 * threads.
 */
#include "runtime/service_registry.h"

#include <algorithm>

namespace tavren {

ServiceRegistry &ServiceRegistry::instance()
{
    static ServiceRegistry registry;
    return registry;
}

const ServiceRegistry::Entry *ServiceRegistry::lookup(std::type_index key) const
{
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second;
}

bool ServiceRegistry::removeKey(std::type_index key)
{
    const auto it = m_entries.find(key);
    if (it == m_entries.end() || it->second.kind == Kind::Service)
        return false;
    // The entry leaves the map before onClose() and the destructor run, so code they call already
    // finds the type unregistered. hooks points into the object, hence onClose() before the reset.
    Entry entry = std::move(it->second);
    m_entries.erase(it);
    if (entry.kind == Kind::Controller && entry.hooks)
        entry.hooks->onClose();
    entry.object.reset();
    notifyObservers();
    return true;
}

int ServiceRegistry::addObserver(Observer observer)
{
    const int id = m_nextObserver++;
    m_observers.emplace_back(id, std::move(observer));
    return id;
}

void ServiceRegistry::removeObserver(int id)
{
    m_observers.erase(std::remove_if(m_observers.begin(), m_observers.end(),
                                     [id](const auto &item) { return item.first == id; }),
                      m_observers.end());
}

void ServiceRegistry::notifyObservers()
{
    // An observer may remove itself (or another) while being told.
    const auto snapshot = m_observers;
    // The copy keeps a callback alive while it runs, even if it removes itself; one added during
    // the round is first told in the next.
    for (const auto &[id, observer] : snapshot) {
        const bool live = std::any_of(m_observers.begin(), m_observers.end(),
                                      [id = id](const auto &item) { return item.first == id; });
        if (live)
            observer();
    }
}

int ServiceRegistry::openScope()
{
    m_currentScope = m_nextScope++;
    return m_currentScope;
}

void ServiceRegistry::closeScope(int scope)
{
    if (scope <= 0)
        return;
    // Keys are collected first because removeKey() erases from the map being walked.
    std::vector<std::pair<quint64, std::type_index>> owned;
    for (const auto &[key, entry] : m_entries) {
        if (entry.scope == scope)
            owned.emplace_back(entry.order, key);
    }
    std::sort(owned.begin(), owned.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &item : owned)
        removeKey(item.second);
}

void ServiceRegistry::reset()
{
    std::vector<std::pair<quint64, std::type_index>> all;
    for (const auto &[key, entry] : m_entries)
        all.emplace_back(entry.order, key);
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &item : all) {
        auto it = m_entries.find(item.second);
        Entry entry = std::move(it->second);
        m_entries.erase(it);
        if (entry.kind != Kind::Plain && entry.hooks)
            entry.hooks->onClose();
    }
    m_currentScope = 0;
    notifyObservers();
}

} // namespace tavren
