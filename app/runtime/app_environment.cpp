/*
 * Looks up the AppEnvironment in the ServiceRegistry and ends the event loop through it. current()
 * falls back to a shared static object and registers nothing, while registered() puts one in
 * first.
 */
#include "runtime/app_environment.h"

#include "runtime/service_registry.h"

#include <QCoreApplication>

#include <memory>

namespace tavren {

const AppEnvironment &AppEnvironment::current()
{
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<AppEnvironment>())
        return registry.find<AppEnvironment>();
    static const AppEnvironment real;
    return real;
}

AppEnvironment &AppEnvironment::registered()
{
    auto &registry = ServiceRegistry::instance();
    if (!registry.isRegistered<AppEnvironment>()) {
        const int scope = registry.currentScope();
        registry.setCurrentScope(0);
        registry.put(std::make_unique<AppEnvironment>());
        // Without this the caller's later registrations would land in scope 0 as well.
        registry.setCurrentScope(scope);
    }
    return registry.find<AppEnvironment>();
}

void AppEnvironment::exitProcess(int code) const
{
    if (exit)
        exit(code);
    else
        QCoreApplication::exit(code);
}

} // namespace tavren
