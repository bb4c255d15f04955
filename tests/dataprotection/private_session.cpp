/*
 * Moves a test program into a throwaway D-Bus session and runs a keyring daemon there. The first
 * process builds a temporary folder, points the environment at it and starts the program again
 * under dbus-run-session; the copy finds the marker variable set and carries on with its tests.
 * That variable and the bus address are all the two processes share, and the readiness check
 * compares them. The daemon inherits the same environment, so it has to be started after the
 * session has been entered.
 */
#include "private_session.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace tavren::test {

namespace {
// Holds the path of the temporary folder. Being set marks the copy, and its value is what
// privateSessionReady() looks for in the bus address.
constexpr const char *kDirVariable = "TAVREN_PRIVATE_SESSION_DIR";

// Tries the PATH folders from left to right. With "/usr/bin:/bin" the colon is at 8, so "/usr/bin"
// is tried, nine characters are erased and "/bin" is left; with no further colon the loop ends.
// Empty entries are skipped.
bool onPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        rest.erase(0, colon + 1);
    }
    return false;
}

bool writeFile(const std::string &path, const std::string &text)
{
    FILE *file = std::fopen(path.c_str(), "w");
    if (!file)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose() comes first so that the file is closed even after a short write. Its result counts
    // too, because buffered text may fail to reach the disk only at this point.
    return std::fclose(file) == 0 && ok;
}
} // namespace

void enterPrivateSession(int argc, char **argv)
{
    if (std::getenv(kDirVariable))
        return; // already the private copy

    // mkdtemp() replaces the X characters in place, so this must be a writable array.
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
    const bool written =
        writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                          "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:dir=" +
                              dir + "</listen><servicedir>" + dir +
                              "/services</servicedir><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    if (!written)
        return;

    // Set before the fork, so that the bus, the copy and any daemon it starts inherit these
    // values.
    setenv(kDirVariable, dir.c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);

    // args keeps only pointers, so this string has to live until execvp() has run.
    const std::string configArg = "--config-file=" + config;
    std::vector<char *> args;
    args.push_back(const_cast<char *>("dbus-run-session"));
    args.push_back(const_cast<char *>(configArg.c_str()));
    // Ends the options of dbus-run-session; what follows is this program with its original
    // arguments.
    args.push_back(const_cast<char *>("--"));
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);

    if (!onPath("dbus-run-session")) {
        // Stay here, outside any bus of ours, and let the tests skip.
        std::fprintf(stderr, "dbus-run-session not available\n");
        std::filesystem::remove_all(dir);
        // Without the marker privateSessionReady() is false.
        unsetenv(kDirVariable);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        return;
    }
    // The copy runs as a child so that its folders can be removed once the bus is gone.
    std::fflush(stdout);
    // Text still buffered here has to come out before the output of the copy.
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        execvp(args[0], args.data());
        // Reached only when execvp() fails. _exit() leaves out the exit handlers and stdio buffers
        // inherited from the parent; 127 is the shell's code for a command that was not found.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, which then starts again. After a failed fork the loop is
    // skipped.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A keyring daemon that is still closing down may write its files once more: sweep again.
    for (int pass = 0; pass < 5; ++pass) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        // The pause gives late files time to show up before the folder is looked for again. Five
        // passes wait about half a second at most.
        usleep(100 * 1000);
        if (!std::filesystem::exists(dir, ignored))
            break;
    }
    if (child < 0)
        std::exit(1);
    // A normal exit code is passed on, so 3 stays 3. Death by a signal becomes 128 plus its
    // number, as in a shell: signal 11 gives 139.
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The private bus listens inside the temporary folder, so its address contains that path. A marker
// combined with some other bus address therefore does not count. Setting
// TAVREN_PRIVATE_SESSION_MISSING, even to nothing, forces false.
bool privateSessionReady()
{
    const QByteArray dir = qgetenv(kDirVariable);
    return !dir.isEmpty() && !qEnvironmentVariableIsSet("TAVREN_PRIVATE_SESSION_MISSING") &&
           qgetenv("DBUS_SESSION_BUS_ADDRESS").contains(dir);
}

QString SecretServiceDaemon::keyringFolder()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + u"/keyrings"_s;
}

// Checks the session before launching anything, so the daemon is never started on the user's own
// bus. Each failure fills in the reason, which must not be null.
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
    m_process.waitForBytesWritten(2000);
    // The password is sent without a newline; closing the channel marks its end.
    m_process.closeWriteChannel();

    auto *bus = QDBusConnection::sessionBus().interface();
    // A started process does not own its bus name yet, so the name is polled about every 50 ms for
    // up to ten seconds, or until the daemon exits.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (bus && bus->isServiceRegistered(u"org.freedesktop.secrets"_s))
            return true;
        if (m_process.state() != QProcess::Running)
            break;
        // Lets QProcess notice that the daemon has exited; the state test above depends on it.
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    *reason = u"the Secret Service did not appear on the private bus (daemon "_s +
              (m_process.state() == QProcess::Running
                   ? u"running)"_s
                   : u"exited with "_s + QString::number(m_process.exitCode()) + u")"_s);
    // Comes after the reason is built, which would otherwise report a running daemon as exited.
    stop();
    return false;
}

// Asks the daemon to terminate and kills it if it is still there after five seconds. Does nothing
// when no daemon runs, so the destructor may call it again.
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
