#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>

namespace tavren {

class SettingsStore;

// Where a signed-in user leaves data of their own on this machine.
struct SignOutCleanupPlaces {
    // The proxy core's folder: its profile holds the user's node passwords and UUIDs. Empty:
    // nothing to remove there.
    QString clashDirectory;
    // The web view windows' profile folder: the panel's pages keep the access token
    // ("authorization") and their cookies there.
    QString webViewProfileFolder;
    // How long open web view windows get to close before their processes are ended.
    std::chrono::milliseconds windowCloseLimit{5000};
};

// The settings keys that belong to the signed-in user: the token, every cached copy (the
// subscription and its address, the proxies, the current node, the user and subscription
// records), the subscription address of the profile and the name of the profile run last.
const QStringList &signedInUserSettingsKeys();

// The files of the core folder that are no user's: written by the core service's start.
const QStringList &startUpCoreFiles();

// Sign-out's last step: nothing of the user who signed out stays for the next one. Closes the
// web view windows and waits for their processes, removes the user's settings keys (waiting
// until the settings file no longer holds them), the damaged settings files set aside beside
// the store, every file of the core folder except the start-up ones, and the web view profile
// folder. Never fails; what could not be removed is
// logged.
QCoro::Task<> removeSignedOutUserData(SettingsStore &settings, SignOutCleanupPlaces places);

// The places of this process: the registered core service's folder (else the default one under
// the application data folder) and the shared web view profile folder.
SignOutCleanupPlaces defaultSignOutCleanupPlaces();

} // namespace tavren
