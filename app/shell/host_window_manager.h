// The window facility when the Windows host owns the top-level window: every request goes to
// the host through its services, and the host's close message comes back here.
#pragma once

#include "shell/host_interface.h"
#include "platform/window_manager.h"

namespace tavren {

class HostWindowManager : public WindowManager {
public:
    explicit HostWindowManager(const TavrenHostServices &services) : m_services(services) {}

    QCoro::Task<> ensureInitialized() override { co_return; }
    QCoro::Task<> setPreventClose(bool prevent) override;
    bool isPreventClose() const override { return m_preventClose; }
    void waitUntilReadyToShow(const WindowOptions &options, std::function<QCoro::Task<>()> callback) override;
    QCoro::Task<> show() override;
    QCoro::Task<> hide() override;
    QCoro::Task<> focus() override;
    // Hides: the process ends through the host's exit, which destroys the window.
    QCoro::Task<> close() override;
    QCoro::Task<> setSize(QSize size) override;
    QCoro::Task<> setMinimumSize(QSize size) override;
    QCoro::Task<> center() override;
    QCoro::Task<> startDragging() override { co_return; } // the host's own title bar
    bool isVisible() const override;

    // The host's close message (WM_CLOSE) for its window: true when it is refused here, the
    // listeners then hear of it (after this returns, so the host is not re-entered).
    bool closeRequested();
    // Ends the process through the host with `code`.
    void exitProcess(int code);

private:
    TavrenHostServices m_services;
    bool m_preventClose = false;
};

} // namespace tavren
