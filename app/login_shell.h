#pragma once

#include "platform/tray.h"
#include "platform/window_manager.h"

#include <QObject>
#include <QQmlEngine>

namespace tavren {

// Shell behaviour of the screens shown before sign-in: the close button hides the window and
// the tray's exit item ends the process at once.
class LoginShell : public QObject, public WindowListener, public TrayListener {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit LoginShell(QObject *parent = nullptr);
    ~LoginShell() override;

    void onWindowClose() override;
    void onTrayIconMouseDown() override;
    void onTrayIconRightMouseDown() override;
    void onTrayMenuItemClick(const QString &key) override;
};

} // namespace tavren
