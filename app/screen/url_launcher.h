#pragma once

#include <QCoroTask>
#include <QUrl>

#include <functional>

namespace tavren {

// Opens an address with the system's default handler (the browser for web addresses).
QCoro::Task<bool> launchUrl(QUrl url);
// Tests record the addresses instead of opening them.
void overrideUrlLauncher(std::function<bool(const QUrl &)> launcher);

} // namespace tavren
