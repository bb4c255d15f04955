/*
 * Tracks the desktop's colour preference and signals when it changes. start() subscribes to the
 * portal's change signal and sends one asynchronous read; both answers pass through
 * fromPortalValue into setScheme, which alone updates the stored scheme. Where the portal code is
 * not built, start() only marks itself as done.
 */
#include "platform/color_scheme.h"

#ifdef Q_OS_LINUX
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
DesktopColorScheme *g_installed = nullptr;

#ifdef Q_OS_LINUX
const QString kPortalService = u"org.freedesktop.portal.Desktop"_s;
const QString kPortalPath = u"/org/freedesktop/portal/desktop"_s;
const QString kSettingsInterface = u"org.freedesktop.portal.Settings"_s;
const QString kAppearance = u"org.freedesktop.appearance"_s;
const QString kColorScheme = u"color-scheme"_s;
#endif
} // namespace

#ifdef Q_OS_LINUX
DesktopColorScheme::DesktopColorScheme(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {}
#else
DesktopColorScheme::DesktopColorScheme(QObject *parent) : QObject(parent) {}
#endif

DesktopColorScheme::~DesktopColorScheme()
{
    // Clears only its own registration, so destroying another instance leaves the installed one in
    // place.
    if (g_installed == this)
        g_installed = nullptr;
}

DesktopColorScheme &DesktopColorScheme::instance()
{
    if (g_installed)
        return *g_installed;
    static DesktopColorScheme *process = new DesktopColorScheme; // lives until the process ends
    return *process;
}

void DesktopColorScheme::setInstance(DesktopColorScheme *scheme)
{
    // Not owned: the caller keeps the object alive, and null brings back the process-wide
    // instance.
    g_installed = scheme;
}

DesktopColorScheme::Scheme DesktopColorScheme::fromPortalValue(const QVariant &value)
{
    // A doubly wrapped 1 is unwrapped twice and gives Dark; a value that does not convert to a
    // number gives NoPreference.
    QVariant inner = value;
    // Read() of the first portal version wraps the value in one more variant.
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = inner.toUInt(&ok);
    if (!ok)
        return Scheme::NoPreference;
    return number == 1 ? Scheme::Dark : number == 2 ? Scheme::Light : Scheme::NoPreference;
}

void DesktopColorScheme::setScheme(Scheme scheme)
{
    if (scheme == m_scheme)
        return;
    // Stored before the signal, so a slot that reads scheme() sees the new value.
    m_scheme = scheme;
    emit schemeChanged();
}

void DesktopColorScheme::start()
{
    if (m_started)
        return;
    // Set before the bus check, so a start() without a bus connection is not retried by later
    // calls.
    m_started = true;
#ifdef Q_OS_LINUX
    if (!m_bus.isConnected())
        return;
    // Subscribed before the read is sent, so a change made in between is not missed.
    m_bus.connect(kPortalService, kPortalPath, kSettingsInterface, u"SettingChanged"_s, this,
                  SLOT(onSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, u"Read"_s);
    read << kAppearance << kColorScheme;
    // No portal: the call fails and the preference stays "none".
    auto *pending = new QDBusPendingCallWatcher(m_bus.asyncCall(read, 2000), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isError())
            setScheme(fromPortalValue(QVariant::fromValue(reply.value())));
        call->deleteLater();
    });
#endif
}

#ifdef Q_OS_LINUX
void DesktopColorScheme::onSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // The signal reports changes of other settings too; they are ignored here.
    if (group == kAppearance && key == kColorScheme)
        setScheme(fromPortalValue(QVariant::fromValue(value)));
}
#endif

} // namespace tavren
