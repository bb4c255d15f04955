#pragma once

#include "runtime/service_registry.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

namespace tavren {

// What a platform's notification facility is asked to show.
struct NotificationRequest {
    int id = 0;
    QString title;
    QString body;
};

// The platform's notification facility (one per process). Linux: freedesktop Notifications on
// the session bus; elsewhere the tray's message or nothing.
class NotificationFacility {
public:
    virtual ~NotificationFacility() = default;
    static NotificationFacility &instance();
    static void setInstance(NotificationFacility *facility); // null goes back to the real one

    virtual QCoro::Task<> initialize() = 0;
    // Completes when the facility accepted the request; throws std::runtime_error otherwise.
    virtual QCoro::Task<> show(NotificationRequest request) = 0;
};

// Desktop notifications ("Is running" after the core started).
class NotificationService : public QObject, public ServiceBase {
    Q_OBJECT

public:
    explicit NotificationService(NotificationFacility &facility = NotificationFacility::instance(),
                                 QObject *parent = nullptr);

    QCoro::Task<NotificationService *> init();
    // Takes the next identifier (the counter grows even when the facility then fails).
    QCoro::Task<> showNotification(QString body);

    // The identifier the next notification gets.
    int notificationCounter() const { return m_notificationCounter; }

private:
    int m_notificationCounter = 0;
    NotificationFacility &m_facility;
};

} // namespace tavren
