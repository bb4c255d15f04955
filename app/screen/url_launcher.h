#pragma once

#include <QCoroTask>
#include <QUrl>

#include <functional>

namespace tavren {

// Opens an address with the system's default handler (the browser for web addresses), or with
// the environment's launcher (tests record the addresses instead).
QCoro::Task<bool> launchUrl(QUrl url);

} // namespace tavren
