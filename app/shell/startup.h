#pragma once

#include <QCoroTask>

namespace tavren {

class ClashService;

// Starts the long-lived services in their fixed order; answers whether a user is signed in.
// Never fails: a failure answers false.
QCoro::Task<bool> initAppService();

// The proxy core service for the signed-in user: built on the registry's subscription cache
// service and registered at the first call of the process, started again (init()) at every
// later one. Throws when it cannot be built or started; nothing is registered then.
QCoro::Task<ClashService *> startClashService();

} // namespace tavren
