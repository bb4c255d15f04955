#pragma once

#include "platform/tray.h"
#include "platform/window_manager.h"

#include <QStringList>

namespace tavren {

// Records every call as one line ("setSize 800x500"), for tests of what the client asks of
// the desktop.
class FakeWindowManager : public WindowManager {
public:
    QStringList calls;
    bool visible = false;
    bool preventClose = false;

    QCoro::Task<> ensureInitialized() override;
    QCoro::Task<> setPreventClose(bool prevent) override;
    bool isPreventClose() const override { return preventClose; }
    void waitUntilReadyToShow(const WindowOptions &options, std::function<QCoro::Task<>()> callback) override;
    QCoro::Task<> show() override;
    QCoro::Task<> hide() override;
    QCoro::Task<> focus() override;
    QCoro::Task<> close() override;
    QCoro::Task<> setSize(QSize size) override;
    QCoro::Task<> setMinimumSize(QSize size) override;
    QCoro::Task<> center() override;
    QCoro::Task<> startDragging() override;
    bool isVisible() const override { return visible; }

    // What the close button does: closes unless prevent-close is on, which reports instead.
    void pressCloseButton();
};

class FakeTray : public Tray {
public:
    QStringList calls;
    QString icon;
    std::vector<TrayMenuItem> menu;
    QString toolTipTitle;
    QString toolTipText;

    QCoro::Task<> setIcon(const QString &asset) override;
    QCoro::Task<> setContextMenu(const std::vector<TrayMenuItem> &items) override;
    QCoro::Task<> setToolTip(const QString &title, const QString &text) override;
    QCoro::Task<> popUpContextMenu() override;
    void destroy() override;
};

} // namespace tavren
