#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QVariant>

namespace tavren {

class ClashService;
Q_MOC_INCLUDE("service/clash_service.h")

// What the connect page draws from the core service's state, and what its controls ask of it.
// The page keeps nothing: every value is read again from the service on each draw.
class ConnectPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    // The switch is on exactly for the mode "global"; no record or no mode counts as "rule".
    Q_INVOKABLE static bool isGlobal(const QVariant &configEntity);
    Q_INVOKABLE static QString modeLabel(bool global);
    Q_INVOKABLE static QString nodeLabel(const QString &nowProxyName);

    // Mode switch moved to `global`: the core decides, the switch follows its record.
    Q_INVOKABLE void changeMode(tavren::ClashService *clashService, bool global);
    // Written when a power press has been handled, whatever its outcome.
    Q_INVOKABLE void logPowerDone(bool wasEnabled);
};

} // namespace tavren
