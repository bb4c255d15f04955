#pragma once

#include "runtime/service_registry.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace tavren {

// Whether the application starts with the system. It only reads: nothing in the client turns
// starting with the system on or off.
class AutostartService : public QObject, public ServiceBase {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)

public:
    explicit AutostartService(QObject *parent = nullptr);

    QCoro::Task<AutostartService *> init();

    bool enabled() const { return m_enabled; }

    // The start-with-system facility's answer for an application name and executable.
    // Linux: the XDG autostart entry "<package name>.desktop" in the user's config folder whose
    // Exec is the executable alone and that is not hidden. Windows: the current user's Run value
    // of that name holding exactly the path. macOS: the LaunchAgent of that name.
    // Throws std::runtime_error when the store cannot be read.
    static bool isEnabledFor(const QString &appName, const QString &packageName, const QString &executable);

signals:
    void enabledChanged();

private:
    void setEnabled(bool value);
    bool m_enabled = false;
};

} // namespace tavren
