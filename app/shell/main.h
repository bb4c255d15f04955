#pragma once

#include "shell/app_export.h"

#include <QCoroTask>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <vector>

class QQmlApplicationEngine;
class QUrl;

namespace tavren {

// Host hand-over: runs the entry and the event loop; the application object already exists.
TAVREN_APP_EXPORT int runModule(const QStringList &arguments);

// The entry. True when it handed over to a web view window's title bar instead of starting.
QCoro::Task<bool> appMain(QStringList arguments);
QCoro::Task<> initBasicServices();
QCoro::Task<> initWindow();
QCoro::Task<> initAppTray();

// Desktop web view windows run as a second process of this executable, started with
// "--webview-window" and the window's own arguments. Such a process shows only that window.
inline constexpr auto kWebViewArgument = "--webview-window";
bool isWebViewWindowArguments(const QStringList &arguments);
using WebViewWindowHandler = std::function<void(const QStringList &arguments)>;
void setWebViewWindowHandler(WebViewWindowHandler handler);
// The title-bar check: true (and the handler ran) when the arguments are a web view window's.
bool webViewTitleBarCheck(const QStringList &arguments);

// Plug-in registration hook: each implementation in its own guard; a failure is reported on
// the console and the next one is registered.
struct PluginRegistration {
    const char *name;
    std::function<void()> registerWith;
};
std::vector<PluginRegistration> platformPlugins();
void registerPlugins(const std::vector<PluginRegistration> &plugins);

// The engine that shows the root; null until the root is shown (and in tests that skip it).
QQmlApplicationEngine *rootEngine();
// Tears the root down before the application object goes, then the registered services (close
// hooks newest first) and the settings store (flushed).
void shutdownRoot();
} // namespace tavren
