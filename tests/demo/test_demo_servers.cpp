// scripts/demo-servers.sh, as `./tavren run` uses it: Debian's ss-server, trojan and v2ray come up on
// loopback with the nodes that describe them, a missing program only leaves its own nodes out
// (and says why), and stop leaves neither a process nor the private folder behind.

#include <yaml-cpp/yaml.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Ports of scripts/demo-servers.sh, by node type.
const QList<int> kAllPorts = {17910, 17911, 17912, 17913, 17914, 17915, 17916};

bool accepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(u"127.0.0.1"_s, quint16(port));
    return socket.waitForConnected(1000);
}

} // namespace

class DemoServersTest : public QObject {
    Q_OBJECT

private:
    QString script() const { return qEnvironmentVariable("TAVREN_SOURCE_DIR") + u"/scripts/demo-servers.sh"_s; }

    // A PATH where every program of /usr/bin and /bin is found except `hidden`.
    QString pathWithout(const QStringList &hidden)
    {
        if (hidden.isEmpty())
            return qEnvironmentVariable("PATH");
        const QString bin = m_bins.path() + u'/' + hidden.join(u'-');
        QDir().mkpath(bin);
        for (const QString &dir : {u"/usr/bin"_s, u"/bin"_s, u"/usr/sbin"_s, u"/sbin"_s}) {
            const auto entries = QDir(dir).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
            for (const QString &name : entries) {
                if (!hidden.contains(name))
                    QFile::link(dir + u'/' + name, bin + u'/' + name);
            }
        }
        return bin;
    }

    QString run(const QStringList &arguments, const QString &path, int &exitCode)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"PATH"_s, path);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(u"/bin/sh"_s, QStringList{script()} + arguments);
        if (!process.waitForFinished(60000))
            process.kill();
        exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return QString::fromUtf8(process.readAll());
    }

    QTemporaryDir m_bins;

private slots:
    void initTestCase()
    {
        for (const char *program : {"ss-server", "trojan", "v2ray", "openssl"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                QSKIP("the demo's servers are not installed (scripts/install-deps.sh)");
        }
        for (const int port : kAllPorts) {
            if (accepts(port))
                QSKIP("a demo's servers already run here");
        }
    }

    void startAndStop_data()
    {
        QTest::addColumn<QStringList>("hidden");    // programs that are not installed
        QTest::addColumn<QStringList>("types");     // the nodes listed, in order
        QTest::addColumn<QStringList>("reasons");   // what the script says about the missing ones
        const QStringList all = {u"ss"_s, u"ss"_s, u"trojan"_s, u"vmess"_s, u"vmess"_s, u"vless"_s, u"vless"_s};
        QTest::newRow("every server") << QStringList() << all << QStringList();
        QTest::newRow("no ss-server") << QStringList{u"ss-server"_s}
                                      << QStringList{u"trojan"_s, u"vmess"_s, u"vmess"_s, u"vless"_s, u"vless"_s}
                                      << QStringList{u"ss-server is not installed"_s};
        QTest::newRow("none of them") << QStringList{u"ss-server"_s, u"trojan"_s, u"v2ray"_s} << QStringList()
                                      << QStringList{u"ss-server is not installed"_s, u"trojan is not installed"_s,
                                                     u"v2ray is not installed"_s};
    }

    void startAndStop()
    {
        QFETCH(QStringList, hidden);
        QFETCH(QStringList, types);
        QFETCH(QStringList, reasons);
        QTemporaryDir parent;
        // The servers run as nobody when this runs as root: they must be able to pass through.
        QFile::setPermissions(parent.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                 QFileDevice::ExeOther);
        const QString dir = parent.path() + u"/servers"_s;
        QVERIFY(QDir().mkpath(dir));
        const QString path = pathWithout(hidden);
        int exitCode = -1;
        const QString output = run({u"start"_s, dir}, path, exitCode);
        QCOMPARE(exitCode, 0);
        for (const QString &reason : reasons)
            QVERIFY2(output.contains(reason), qPrintable(output));

        QFile list(dir + u"/proxies.yaml"_s);
        QVERIFY(list.open(QIODevice::ReadOnly));
        const YAML::Node nodes = YAML::Load(list.readAll().toStdString());
        QStringList listed;
        QSet<int> ports;
        for (const auto &node : nodes) {
            listed << QString::fromStdString(node["type"].as<std::string>());
            QCOMPARE(QString::fromStdString(node["server"].as<std::string>()), u"127.0.0.1"_s);
            ports.insert(node["port"].as<int>());
            if (node["tls"].IsDefined() || node["sni"].IsDefined())
                QVERIFY(node["skip-cert-verify"].as<bool>());
        }
        QVERIFY2(listed == types, qPrintable(output));
        // Every listed node has its server listening on loopback.
        for (const int port : ports)
            QVERIFY2(accepts(port), qPrintable(QString::number(port)));
        // The folder with the passwords and the key is for its owner only.
        QCOMPARE(QFile::permissions(dir) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

        const QString stopped = run({u"stop"_s, dir}, path, exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(!QFileInfo::exists(dir), qPrintable(stopped));
        for (const int port : kAllPorts)
            QVERIFY2(!accepts(port), qPrintable(QString::number(port)));
    }
};

QTEST_GUILESS_MAIN(DemoServersTest)
#include "test_demo_servers.moc"
