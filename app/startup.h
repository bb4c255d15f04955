#pragma once

#include <QCoroTask>

namespace tavren {

// Starts the long-lived services in their fixed order; answers whether a user is signed in.
// Never fails: a failure answers false.
QCoro::Task<bool> initAppService();

} // namespace tavren
