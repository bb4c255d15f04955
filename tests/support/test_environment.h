#pragma once

// The environment a test gives the client, kept in the service registry: registered at the first
// use after a reset of the registry (a reset brings the real values back).

#include "runtime/app_environment.h"
#include "runtime/service_registry.h"

#include <memory>

namespace tavren::test {

inline AppEnvironment &environment()
{
    return AppEnvironment::registered();
}

} // namespace tavren::test
