/*
 * Erases the data a signed-in user left on this machine. defaultSignOutCleanupPlaces() works out
 * the two folders concerned, and removeSignedOutUserData() then works through the web view
 * windows, the settings keys, the set-aside settings files, the core folder and the web view
 * profile, in that order. Two fixed lists steer it: one names the keys to delete, the other the
 * core files to keep. An empty path turns its step off, and a file that cannot be removed is
 * logged while the rest goes on.
 */
#include "service/sign_out_cleanup.h"

#include "platform/webview_window.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "runtime/settings_files.h"
#include "runtime/settings_store.h"
#include "service/clash_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace tavren {

const QStringList &signedInUserSettingsKeys()
{
    using Cache = SubscriptionCacheService;
    // Built on the first call and shared from then on, so the returned reference stays valid. A
    // new setting that holds user data has to be added here, or it survives the sign-out.
    static const QStringList keys{
        QString::fromLatin1(UserService::kTokenKey),
        QString::fromLatin1(Cache::kConfigContent),
        QString::fromLatin1(Cache::kSubscribeUrl),
        QString::fromLatin1(Cache::kLastUpdate),
        QString::fromLatin1(Cache::kProxiesData),
        QString::fromLatin1(Cache::kProxiesUpdate),
        QString::fromLatin1(Cache::kCurrentProxy),
        QString::fromLatin1(Cache::kUserInfo),
        QString::fromLatin1(Cache::kUserInfoUpdate),
        QString::fromLatin1(Cache::kSubscribe),
        u"profile_"_s + QString::fromLatin1(ClashService::kProfileName),
        u"yaml"_s,
    };
    return keys;
}

const QStringList &startUpCoreFiles()
{
    static const QStringList files{u"config.yaml"_s, u"Country.mmdb"_s, u"clash.lock"_s};
    return files;
}

SignOutCleanupPlaces defaultSignOutCleanupPlaces()
{
    SignOutCleanupPlaces places;
    const ServiceRegistry &registry = ServiceRegistry::instance();
    if (registry.isRegistered<ClashService>())
        places.clashDirectory = registry.find<ClashService>().clashDirectory();
    // Also reached when the service is registered but names no folder.
    if (places.clashDirectory.isEmpty()) {
        const QString support = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Without this check an empty location would turn into "/clash" at the root of the file
        // system. The path stays empty instead, and removeCoreProfiles() then does nothing.
        if (!support.isEmpty())
            places.clashDirectory = support + u"/clash"_s;
    }
    places.webViewProfileFolder = WebViewWindows::defaultProfileFolder();
    return places;
}

namespace {

void removeUserSettings(SettingsStore &settings)
{
    // An empty optional marks a key for removal. Only keys that are present are collected, and
    // they go to the store in one call rather than one change per key.
    QList<QPair<QString, std::optional<QJsonValue>>> removals;
    for (const QString &key : signedInUserSettingsKeys())
        if (settings.contains(key))
            removals.append({key, std::nullopt});
    if (!removals.isEmpty() && !settings.apply(removals))
        qCWarning(lcUserService).noquote()
            << u"sign-out: the settings refuse changes; the cached data stays on disk"_s;
    // The files of large values that are no longer named go with this save.
    if (!settings.flush())
        qCWarning(lcUserService).noquote() << u"sign-out: the settings could not be saved"_s;
}

// A settings file found damaged was set aside whole, with whatever of this user it held.
void removeSetAsideSettings(const SettingsStore &settings)
{
    if (settings.filePath().isEmpty())
        return;
    const QFileInfo store(settings.filePath());
    const QDir folder = store.absoluteDir();
    const QRegularExpression pattern = settings_files::quarantinedFilePattern(store.fileName());
    // Hidden and system files have to be asked for, since a plain file listing leaves them out.
    // The listing is a finished copy, so removing files during the loop does not disturb it.
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (!pattern.match(name).hasMatch())
            continue;
        if (!QFile::remove(folder.filePath(name)))
            qCWarning(lcUserService).noquote() << u"sign-out: cannot remove "_s + folder.filePath(name);
    }
}

void removeCoreProfiles(const QString &clashDirectory)
{
    // QDir reads an empty path as the working directory, so without this return the loop would
    // delete the files there.
    if (clashDirectory.isEmpty())
        return;
    const QDir folder(clashDirectory);
    const QStringList names = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        // The comparison is by exact name: "config.yaml" stays, while "config.yaml.bak" or
        // "Config.yaml" is removed. Subfolders are not listed and so stay untouched.
        if (startUpCoreFiles().contains(name))
            continue;
        if (!QFile::remove(folder.filePath(name)))
            qCWarning(lcUserService).noquote() << u"sign-out: cannot remove "_s + folder.filePath(name);
    }
}

void removeWebViewProfile(const QString &profileFolder)
{
    if (profileFolder.isEmpty() || !QFileInfo::exists(profileFolder))
        return;
    if (!QDir(profileFolder).removeRecursively())
        qCWarning(lcUserService).noquote() << u"sign-out: cannot remove all of "_s + profileFolder;
}

} // namespace

// The settings are held by reference across the wait for the windows, so the store must outlive
// this task; the places are a copy of its own.
QCoro::Task<> removeSignedOutUserData(SettingsStore &settings, SignOutCleanupPlaces places)
{
    try {
        // The pages' own storage is written by their processes until they end.
        co_await WebViewWindows::instance().closeAllAndWait(places.windowCloseLimit);
        removeUserSettings(settings);
        removeSetAsideSettings(settings);
        removeCoreProfiles(places.clashDirectory);
        removeWebViewProfile(places.webViewProfileFolder);
        qCInfo(lcUserService).noquote() << u"sign-out: the signed-out user's data removed"_s;
    } catch (...) {
        qCCritical(lcUserService).noquote()
            << u"sign-out: removing the user's data failed: "_s + describeException(std::current_exception());
    }
}

} // namespace tavren
