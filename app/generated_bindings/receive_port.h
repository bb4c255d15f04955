#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

namespace tavren {

// A numbered mailbox the core posts to from its own threads (through the table given to
// init_native_api_bridge). Every post is delivered queued on the thread that owns the port (the
// GUI thread) as messageReceived. Posts to a closed or unknown port are dropped.
class ReceivePort : public QObject {
    Q_OBJECT
public:
    explicit ReceivePort(QObject *parent = nullptr);
    ~ReceivePort() override;

    // The native number the core is given; unique for the life of the process.
    std::int64_t nativePort() const { return m_port; }
    // Stops delivery; later posts are dropped. Also done by the destructor.
    void close();
    bool isOpen() const;

    // The table for init_native_api_bridge (a ClashBridgeApi, valid for the whole process).
    static void *bridgeApi();
    // Open ports right now (tests check that ports are freed).
    static int openPorts();

signals:
    void messageReceived(const QString &text);

private:
    static int postText(std::int64_t port, const char *text);

    std::int64_t m_port;
};

} // namespace tavren
