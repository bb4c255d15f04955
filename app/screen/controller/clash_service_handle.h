#pragma once

#include "service/clash_service.h"

#include <QObject>
#include <QPointer>

namespace tavren {

// How the screens reach the proxy core service, which exists only after the first sign-in of the
// process: the QML singleton "ClashServiceHandle" with the property `service` (null until the
// service is registered; then the registry's instance for the rest of the process).
class ClashServiceHandle : public QObject {
    Q_OBJECT
    Q_PROPERTY(tavren::ClashService *service READ service NOTIFY serviceChanged)
public:
    static ClashServiceHandle &instance();

    ClashService *service() const { return m_service; }
    // Called where the service gets registered (start-up, sign-in).
    void setService(ClashService *service);

signals:
    void serviceChanged();

private:
    QPointer<ClashService> m_service;
};

} // namespace tavren
