#include "runtime/app_environment.h"

#include "runtime/service_registry.h"

#include <QCoreApplication>

namespace tavren {

const AppEnvironment &AppEnvironment::current()
{
    auto &registry = ServiceRegistry::instance();
    if (registry.isRegistered<AppEnvironment>())
        return registry.find<AppEnvironment>();
    static const AppEnvironment real;
    return real;
}

void AppEnvironment::exitProcess(int code) const
{
    if (exit)
        exit(code);
    else
        QCoreApplication::exit(code);
}

} // namespace tavren
