#pragma once

#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavren {

class HttpClient;
struct Subscribe;

// Where the panel is: discovery of its API bases, the panel's web page addresses, the version
// check and the user's subscription address. Process-wide state only; no instances. None of the
// waiting operations raises: a failure gives absent.
class Constant {
public:
    Constant() = delete;

    // Build-time values.
    static QString clientKey();
    static QString discoveryToken();
    // The running system's name in lower case, as discovery and the version document use it.
    static QString platformName();

    // Discovery addresses, one per discovery base, in the order they are tried.
    static QStringList urls();
    // The shared discovery client: "X-CLI" header, connect 8 s, send and receive 15 s.
    static HttpClient &httpClient();

    static QCoro::Task<std::optional<QString>> getApiUrl();
    static QCoro::Task<std::optional<QString>> getInnerApiUrl();
    // Asks the discovery addresses on every call: the public site is not remembered.
    static QCoro::Task<std::optional<QString>> getWebUrl();

    static QCoro::Task<std::optional<QString>> getApiUrlFromUrl(QString url);
    static QCoro::Task<std::optional<QString>> getInnerApiUrlFromUrl(QString url);
    static QCoro::Task<std::optional<QString>> getWebUrlFromUrl(QString url);
    // True when the candidate base answers 200, through a client of its own (3 s send/receive).
    static QCoro::Task<bool> _validateApiUrl(QString candidate);

    // Panel web pages under the API base; absent when there is no API base.
    static QCoro::Task<std::optional<QString>> getTrafficUrl();
    static QCoro::Task<std::optional<QString>> getInviteUrl();
    static QCoro::Task<std::optional<QString>> getWalletUrl();
    static QCoro::Task<std::optional<QString>> getTicketUrl();
    static QCoro::Task<std::optional<QString>> getOrderUrl();
    static QCoro::Task<std::optional<QString>> getPlanUrl(qint64 planId);

    // Version check. The table maps version texts to download addresses, newest first.
    using VersionTable = QList<QPair<QString, QString>>;
    static QStringList versionUrls();
    static QCoro::Task<std::optional<VersionTable>> getVersionInfo();
    static QCoro::Task<std::optional<VersionTable>> getVersionInfoFromUrl(QString url);
    static QCoro::Task<std::optional<QString>> getNewestVersion();
    // The newest version's address with "?v=" and a fresh random number, so no cache serves it.
    static QCoro::Task<std::optional<QString>> getDownloadUrl();

    // The user's subscription address, remembered once seen until forgetSubUrl().
    static std::optional<QString> getSubUrl();
    static void forgetSubUrl();

    // Where getSubUrl() reads the current subscription record: the account service installs
    // itself here (a function, so this layer does not depend on the service).
    using SubscribeSource = std::function<std::optional<Subscribe>()>;
    static void setSubscribeSource(const void *owner, SubscribeSource source);
    // Removes the source only when `owner` is the one installed.
    static void clearSubscribeSource(const void *owner);

    // Points discovery and the version check at other bases (tests use loopback servers) and
    // forgets everything remembered. Empty lists restore the build's bases.
    static void setBases(const QStringList &discoveryBases, const QStringList &versionBases);
    // Forgets the remembered bases, version table and subscription address.
    static void reset();

private:
    static QCoro::Task<std::optional<QString>> walk(const char *what);
    // getApiUrl / getInnerApiUrl: the remembered base, else the walk in flight, else a new walk.
    static QCoro::Task<std::optional<QString>> sharedWalk(const char *what);
};

} // namespace tavren
