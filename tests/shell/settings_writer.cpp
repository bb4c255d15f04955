// Rewrites the settings file in a loop until killed; the test kills it mid-write.
#include "runtime/settings_store.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tavren::SettingsStore store;
    store.open(QString::fromLocal8Bit(argv[1]));
    const QString big(200000, QLatin1Char('x'));
    for (qint64 i = 0;; ++i) {
        store.setInt(QStringLiteral("counter"), i);
        store.setString(QStringLiteral("big"), big + QString::number(i));
    }
}
