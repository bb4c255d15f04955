// Rewrites the settings until killed; the test kills it mid-write. Each round changes a small
// value and a large one together, so a reader can tell whether the two files match.
#include "runtime/settings_store.h"

#include <QCoreApplication>
#include <QJsonValue>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tavren::SettingsStore store;
    store.open(QString::fromLocal8Bit(argv[1]));
    store.setCommitDelay(std::chrono::milliseconds(0));
    const QString big(200000, QLatin1Char('x'));
    for (qint64 i = 0;; ++i) {
        store.apply({{QStringLiteral("counter"), QJsonValue(i)},
                     {QStringLiteral("big"), QJsonValue(big + QString::number(i))}});
        if (i % 3 == 0)
            store.flush();
    }
}
