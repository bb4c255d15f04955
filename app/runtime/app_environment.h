#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace tavren {

// What the client takes from its surroundings and a test replaces: the kind of platform, how the
// process ends, the start-up steps, the sign-in's time limit and probe address, the URL launcher,
// the keyboard, its own version and the root document. An empty member means the real one.
//
// Production registers none and gets the real values. A test registers its own in the service
// registry (a plain object, so ServiceRegistry::reset() brings the real values back).
struct AppEnvironment {
    // isDesktop(): true on Windows, macOS and Linux.
    std::optional<bool> desktop;
    // Ends the event loop with a code (the process then ends).
    std::function<void(int)> exit;
    // The splash screen's service start; answers whether a user is signed in (initAppService).
    std::function<QCoro::Task<bool>()> startUp;
    // The sign-in hand-over's service start: the core service, then the panel service.
    std::function<QCoro::Task<>()> startServices;
    // The main screen's clean exit: closes the core daemon (ClashService::closeClashDaemon).
    std::function<QCoro::Task<>()> closeDaemon;
    // How long a sign-in waits for the panel's answer.
    std::chrono::milliseconds loginTimeLimit{15000};
    // The address the login page probes to decide on the offline entry (a build value).
    std::optional<QString> connectivityUrl;
    // Opens an address with the system's handler.
    std::function<bool(const QUrl &)> openUrl;
    // Whether a Control key is held right now.
    std::function<bool()> controlHeld;
    // The installed version (the package information's).
    std::optional<QString> ownVersion;
    // The root document, and what shows it instead of a QML engine.
    std::optional<QUrl> rootUrl;
    std::function<void()> rootShower;

    // The registered environment, else the real one.
    static const AppEnvironment &current();
    // The registered environment, registered with the real values first when there is none
    // (outside any page's scope, so no page takes it along).
    static AppEnvironment &registered();
    // Ends the event loop with `code`, or does what the environment says instead.
    void exitProcess(int code) const;
};

} // namespace tavren
