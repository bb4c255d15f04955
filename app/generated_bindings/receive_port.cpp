#include "generated_bindings/receive_port.h"

#include "clash_bridge.h"

#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace tavren {

namespace {
struct PortTable {
    QMutex mutex;
    QHash<std::int64_t, ReceivePort *> ports;
};

PortTable &table()
{
    static PortTable instance;
    return instance;
}

std::atomic<std::int64_t> nextPort{1};
} // namespace

ReceivePort::ReceivePort(QObject *parent) : QObject(parent), m_port(nextPort.fetch_add(1))
{
    QMutexLocker lock(&table().mutex);
    table().ports.insert(m_port, this);
}

ReceivePort::~ReceivePort()
{
    // Out of the table before QObject's destructor discards any queued deliveries.
    close();
}

void ReceivePort::close()
{
    QMutexLocker lock(&table().mutex);
    table().ports.remove(m_port);
}

bool ReceivePort::isOpen() const
{
    QMutexLocker lock(&table().mutex);
    return table().ports.contains(m_port);
}

int ReceivePort::openPorts()
{
    QMutexLocker lock(&table().mutex);
    return int(table().ports.size());
}

int ReceivePort::postText(std::int64_t port, const char *text)
{
    if (!text)
        return 0;
    const QString message = QString::fromUtf8(text);
    // Held while queueing, so the port cannot be destroyed between the look-up and the post.
    QMutexLocker lock(&table().mutex);
    ReceivePort *target = table().ports.value(port, nullptr);
    if (!target)
        return 0;
    // The receiver is the context: a port destroyed before delivery drops the message.
    QMetaObject::invokeMethod(
        target,
        [target, port, message] {
            QMutexLocker check(&table().mutex);
            const bool open = table().ports.value(port, nullptr) == target;
            check.unlock();
            if (open)
                emit target->messageReceived(message);
        },
        Qt::QueuedConnection);
    return 1;
}

void *ReceivePort::bridgeApi()
{
    static ClashBridgeApi api{CLASH_BRIDGE_VERSION, [](int64_t port, const char *text) {
                                  return ReceivePort::postText(port, text);
                              }};
    return &api;
}

} // namespace tavren
