#pragma once

// The environment a test gives the client, kept in the service registry: registered at the first
// use after a reset of the registry (a reset brings the real values back).

#include "runtime/app_environment.h"
#include "runtime/service_registry.h"

#include <memory>

namespace tavren::test {

inline AppEnvironment &environment()
{
    auto &registry = ServiceRegistry::instance();
    if (!registry.isRegistered<AppEnvironment>()) {
        // Outside any page's scope, so no page takes it along.
        const int scope = registry.currentScope();
        registry.setCurrentScope(0);
        registry.put(std::make_unique<AppEnvironment>());
        registry.setCurrentScope(scope);
    }
    return registry.find<AppEnvironment>();
}

} // namespace tavren::test
