#include "private_session.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace tavren::test {

namespace {
constexpr const char *kDirVariable = "TAVREN_PRIVATE_SESSION_DIR";

bool writeFile(const std::string &path, const std::string &text)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}
} // namespace

void enterPrivateSession(int argc, char **argv)
{
    if (std::getenv(kDirVariable))
        return; // already the private copy

    char pattern[] = "/tmp/tavren-session-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made)
        return;
    const std::string dir = made;
    for (const char *sub : {"/home", "/data", "/config", "/cache", "/runtime", "/services"})
        mkdir((dir + sub).c_str(), 0700);
    // A bus whose only service folder is empty: nothing can be started by activation, so a
    // Secret Service exists only when a test starts one.
    const std::string config = dir + "/bus.conf";
    const bool written = writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                           "<busconfig><type>session</type><listen>unix:dir=" +
                                               dir + "</listen><servicedir>" + dir +
                                               "/services</servicedir><policy context=\"default\">"
                                               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    if (!written)
        return;

    setenv(kDirVariable, dir.c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);

    const std::string configArg = "--config-file=" + config;
    std::vector<char *> args;
    args.push_back(const_cast<char *>("dbus-run-session"));
    args.push_back(const_cast<char *>(configArg.c_str()));
    args.push_back(const_cast<char *>("--"));
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(stdout);
    execvp(args[0], args.data());

    // No dbus-run-session: stay here, outside any bus of ours, and let the tests skip.
    std::fprintf(stderr, "dbus-run-session not available\n");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("TAVREN_PRIVATE_SESSION_MISSING", "1", 1);
}

bool privateSessionReady()
{
    const QByteArray dir = qgetenv(kDirVariable);
    return !dir.isEmpty() && !qEnvironmentVariableIsSet("TAVREN_PRIVATE_SESSION_MISSING") &&
           qgetenv("DBUS_SESSION_BUS_ADDRESS").contains(dir);
}

void leavePrivateSession()
{
    const QString dir = qEnvironmentVariable(kDirVariable);
    if (dir.startsWith(u"/tmp/tavren-session-"_s))
        QDir(dir).removeRecursively();
}

QString SecretServiceDaemon::keyringFolder()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + u"/keyrings"_s;
}

bool SecretServiceDaemon::start(QString *reason)
{
    if (!privateSessionReady()) {
        *reason = u"no private session"_s;
        return false;
    }
    const QString program = QStandardPaths::findExecutable(u"gnome-keyring-daemon"_s);
    if (program.isEmpty()) {
        *reason = u"gnome-keyring-daemon is not installed"_s;
        return false;
    }
    // --unlock reads the new keyring's password from standard input and makes it the default.
    m_process.setProgram(program);
    m_process.setArguments({u"--foreground"_s, u"--unlock"_s, u"--components=secrets"_s});
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        *reason = u"gnome-keyring-daemon did not start"_s;
        return false;
    }
    m_process.write("test-keyring-password");
    m_process.closeWriteChannel();

    auto *bus = QDBusConnection::sessionBus().interface();
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (bus && bus->isServiceRegistered(u"org.freedesktop.secrets"_s))
            return true;
        if (m_process.state() != QProcess::Running)
            break;
        QThread::msleep(50);
    }
    *reason = u"the Secret Service did not appear on the private bus (daemon "_s +
              (m_process.state() == QProcess::Running ? u"running)"_s
                                                      : u"exited with "_s + QString::number(m_process.exitCode()) + u")"_s);
    stop();
    return false;
}

void SecretServiceDaemon::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

} // namespace tavren::test
