#include "startup.h"

namespace tavren {

// Temporary: the account and proxy services are not part of the module yet, so nobody can be
// signed in and start-up always goes on to the login screen. Replace with the ordered start
// of the services once they exist.
QCoro::Task<bool> initAppService() { co_return false; }

} // namespace tavren
