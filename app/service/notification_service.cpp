#include "service/notification_service.h"

#include "platform/package_info.h"
#include "runtime/logging.h"

#include <QHash>
#include <QVariantMap>

#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
#include <QCoroDBusPendingReply>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#endif

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

constexpr auto kTitle = "Vantle";

#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
// org.freedesktop.Notifications on the session bus. The server's own identifiers are kept per
// identifier of ours, so showing an identifier again replaces that notification.
class FreedesktopNotifications final : public NotificationFacility {
public:
    QCoro::Task<> initialize() override
    {
        // The Linux setting: the default action is named "act". A missing notification server
        // is not an error here: the desktop may start one later, and a show reports it.
        m_defaultActionName = u"act"_s;
        co_return;
    }

    QCoro::Task<> show(NotificationRequest request) override
    {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            throw std::runtime_error("no D-Bus session bus for notifications");
        QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.Notifications"_s,
                                                           u"/org/freedesktop/Notifications"_s,
                                                           u"org.freedesktop.Notifications"_s, u"Notify"_s);
        const QStringList actions{u"default"_s, m_defaultActionName};
        QVariantMap hints;
        hints.insert(u"urgency"_s, QVariant::fromValue(uchar(1))); // normal
        call << PackageInfo::current().appName << uint(m_serverIds.value(request.id, 0)) << QString()
             << request.title << request.body << actions << hints << int(-1); // the server's default time-out
        const QDBusPendingReply<uint> pending = bus.asyncCall(call);
        QDBusPendingReply<uint> reply = co_await pending;
        if (reply.isError())
            throw std::runtime_error(
                (u"notification refused: "_s + reply.error().name() + u": "_s + reply.error().message())
                    .toStdString());
        m_serverIds.insert(request.id, reply.value());
    }

private:
    QString m_defaultActionName;
    QHash<int, uint> m_serverIds;
};
using PlatformNotifications = FreedesktopNotifications;
#else
// Windows never shows one (the only caller skips it there); other desktops have no backend yet,
// so the request is accepted and dropped.
class GenericNotifications final : public NotificationFacility {
public:
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<> show(NotificationRequest request) override
    {
        qCInfo(lcRuntime).noquote() << u"notification "_s + QString::number(request.id) + u": "_s +
                                           request.body;
        co_return;
    }
};
using PlatformNotifications = GenericNotifications;
#endif

NotificationFacility *g_facility = nullptr;

} // namespace

NotificationFacility &NotificationFacility::instance()
{
    if (g_facility)
        return *g_facility;
    static PlatformNotifications platform;
    return platform;
}

void NotificationFacility::setInstance(NotificationFacility *facility)
{
    g_facility = facility;
}

NotificationService::NotificationService(NotificationFacility &facility, QObject *parent)
    : QObject(parent), m_facility(facility)
{
}

QCoro::Task<NotificationService *> NotificationService::init()
{
    co_await m_facility.initialize();
    co_return this;
}

QCoro::Task<> NotificationService::showNotification(QString body)
{
    NotificationRequest request;
    request.id = m_notificationCounter++;
    request.title = QString::fromLatin1(kTitle);
    request.body = body;
    co_await m_facility.show(request);
}

} // namespace tavren
