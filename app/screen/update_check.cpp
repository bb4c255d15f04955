/*
 * Compares the installed version with the newest known one and offers the download in a dialog.
 * start() and choose() detach the coroutines that do the work, so QML never waits. The dialog
 * appears only after both the version and the address have arrived; a missing one ends the check
 * quietly.
 */
#include "screen/update_check.h"

#include "constant/constant.h"
#include "platform/package_info.h"
#include "runtime/app_environment.h"
#include "runtime/async.h"
#include "runtime/logging.h"
#include "screen/url_launcher.h"
#include "tools/version_utils.h"
#include "translation/clash_translation.h"

using namespace Qt::StringLiterals;

namespace tavren {

UpdateCheck::UpdateCheck(QObject *parent) : QObject(parent) {}

QString UpdateCheck::title() const
{
    return translate(u"发现新版本"_s);
}

QString UpdateCheck::text() const
{
    return translate(u"为了您更好的使用体验，请及时更新"_s);
}

QStringList UpdateCheck::buttons() const
{
    return {translate(u"下次再说"_s), translate(u"立即更新"_s)};
}

const QLoggingCategory &UpdateCheck::log() const
{
    return m_loginPage ? lcLogin() : lcConnect();
}

void UpdateCheck::setDialogShown(bool shown)
{
    if (m_dialogShown == shown)
        return;
    m_dialogShown = shown;
    emit dialogShownChanged();
}

void UpdateCheck::start()
{
    startDetached(_checkUpdate(), "update check");
}

QCoro::Task<> UpdateCheck::_checkUpdate()
{
    QPointer<UpdateCheck> self(this);
    const std::optional<QString> newest = co_await Constant::getNewestVersion();
    // The page may have gone during the wait, so self is tested before any member is used.
    if (!self || !newest)
        co_return;
    // The installed version (a test's environment replaces the package information).
    const std::optional<QString> &given = AppEnvironment::current().ownVersion;
    const QString own = given ? *given : PackageInfo::current().version;
    if (m_loginPage)
        qCInfo(log()).noquote() << u"version: "_s + own;
    if (!VersionUtils::needsUpdate(own, *newest)) {
        qCInfo(log()).noquote() << u"version: "_s + own + u", newestVersion: "_s + *newest + u", no update needed"_s;
        co_return;
    }
    const std::optional<QString> url = co_await Constant::getDownloadUrl();
    if (!self || !url)
        co_return;
    // Stored before the dialog shows, since a press on its button reads this address.
    m_downloadUrl = *url;
    setDialogShown(true);
}

void UpdateCheck::choose(int index)
{
    startDetached(_choose(index), "update dialog");
}

QCoro::Task<> UpdateCheck::_choose(int index)
{
    QPointer<UpdateCheck> self(this);
    // Index 1 is the second button, which opens the download; any other index just closes the
    // dialog.
    if (index == 1) {
        const QUrl url(m_downloadUrl);
        co_await launchUrl(url);
    }
    // The dialog closes once the launch has finished, whatever its result.
    if (self)
        setDialogShown(false);
}

} // namespace tavren
