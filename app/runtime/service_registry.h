#pragma once

#include <QCoroTask>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace tavren {

// Objects with start and close hooks. The registry never deletes a ServiceBase on request:
// long-lived services survive sign-out and are started again at the next sign-in.
class Lifecycle {
public:
    virtual ~Lifecycle() = default;
    virtual void onStart() {}
    virtual void onClose() {}
};
class ServiceBase : public Lifecycle {};
class ControllerBase : public Lifecycle {};

class ServiceNotFound : public std::runtime_error {
public:
    explicit ServiceNotFound(const std::string &type)
        : std::runtime_error("no instance registered for " + type)
    {
    }
};

// One per process: at most one live instance per type, owned here until deleted.
class ServiceRegistry {
public:
    enum class Kind { Service, Controller, Plain };

    static ServiceRegistry &instance();

    // Keeps an already live instance of the type and discards the new one. Returns the live one.
    template <class T> T *put(std::unique_ptr<T> object)
    {
        const std::type_index key(typeid(T));
        if (auto *existing = lookup(key))
            return static_cast<T *>(existing->object.get());
        Entry entry;
        entry.kind = kindOf<T>();
        entry.scope = m_currentScope;
        entry.name = typeid(T).name();
        T *raw = object.get();
        if constexpr (std::is_base_of_v<Lifecycle, T>)
            entry.hooks = raw;
        entry.object = std::shared_ptr<void>(object.release(), [](void *p) { delete static_cast<T *>(p); });
        entry.order = m_nextOrder++;
        m_entries.emplace(key, std::move(entry));
        if (auto *hooks = m_entries.at(key).hooks; hooks && kindOf<T>() != Kind::Plain)
            hooks->onStart();
        notifyObservers();
        return raw;
    }

    // Runs the creator (which builds the instance and runs its own init) and registers what it
    // gives. An error of the creator reaches the caller and nothing is registered.
    template <class T> QCoro::Task<T *> putAsync(std::function<QCoro::Task<std::unique_ptr<T>>()> creator)
    {
        std::unique_ptr<T> object = co_await creator();
        co_return put<T>(std::move(object));
    }

    // The start-up's and the sign-in's way to add a service: awaits the new instance's init()
    // and registers it. An error of init reaches the caller and nothing is registered.
    template <class T> QCoro::Task<T *> putStarted(std::unique_ptr<T> object)
    {
        co_await object->init();
        co_return put<T>(std::move(object));
    }

    template <class T> T &find() const
    {
        auto *entry = lookup(std::type_index(typeid(T)));
        if (!entry)
            throw ServiceNotFound(typeid(T).name());
        return *static_cast<T *>(entry->object.get());
    }

    template <class T> bool isRegistered() const { return lookup(std::type_index(typeid(T))) != nullptr; }

    // False for an unregistered type and, changing nothing, for the service kind.
    template <class T> bool remove() { return removeKey(std::type_index(typeid(T))); }

    // Pages opened through the navigator's page routes open a scope; when the page goes away,
    // what was first registered while it was current is deleted as by remove().
    int openScope();
    void closeScope(int scope);
    int currentScope() const { return m_currentScope; }
    void setCurrentScope(int scope) { m_currentScope = scope; }

    // Deletes everything, services included, newest first (end of process and tests).
    void reset();

    // Called after every registration and removal, so screens can follow what is registered.
    using Observer = std::function<void()>;
    int addObserver(Observer observer);
    void removeObserver(int id);

private:
    struct Entry {
        Kind kind = Kind::Plain;
        int scope = 0;
        quint64 order = 0;
        std::string name;
        Lifecycle *hooks = nullptr;
        std::shared_ptr<void> object;
    };

    template <class T> static constexpr Kind kindOf()
    {
        if constexpr (std::is_base_of_v<ServiceBase, T>)
            return Kind::Service;
        else if constexpr (std::is_base_of_v<ControllerBase, T>)
            return Kind::Controller;
        else
            return Kind::Plain;
    }

    const Entry *lookup(std::type_index key) const;
    bool removeKey(std::type_index key);
    void notifyObservers();

    std::unordered_map<std::type_index, Entry> m_entries;
    int m_currentScope = 0;
    int m_nextScope = 1;
    quint64 m_nextOrder = 0;
    std::vector<std::pair<int, Observer>> m_observers;
    int m_nextObserver = 1;
};

} // namespace tavren
