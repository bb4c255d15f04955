#pragma once

// Tests that reach the Secret Service run in a D-Bus session of their own, with their own home
// and XDG folders, so they never read or write the developer's keyring.

#include <QProcess>
#include <QString>
#include <QtTest>

namespace tavren::test {

// Runs this program again, as a child, inside a private session bus (dbus-run-session with a
// bus that can start no services) and with fresh HOME and XDG folders; returns only in that
// copy, while the parent waits, removes the folders and exits with the copy's status. When no
// session can be made the program goes on where it is, and privateSessionReady() says false.
void enterPrivateSession(int argc, char **argv);
bool privateSessionReady();

// A Secret Service (gnome-keyring-daemon) on the private bus, with a fresh keyring unlocked.
class SecretServiceDaemon {
public:
    ~SecretServiceDaemon() { stop(); }
    // False (with the reason) when the daemon is not installed or did not come up.
    bool start(QString *reason);
    void stop();
    // Where its keyrings live: the private data folder, never the user's.
    static QString keyringFolder();

private:
    QProcess m_process;
};

} // namespace tavren::test

#define TAVREN_REQUIRE_PRIVATE_SESSION()                                                                     \
    do {                                                                                                     \
        if (!tavren::test::privateSessionReady())                                                            \
            QSKIP("no private D-Bus session (dbus-run-session missing): the keyring is not touched");        \
    } while (false)

// main() for a test class that must run in the private session.
#define TAVREN_PRIVATE_SESSION_TEST_MAIN(TestClass)                                                          \
    int main(int argc, char **argv)                                                                          \
    {                                                                                                        \
        tavren::test::enterPrivateSession(argc, argv);                                                       \
        int rc = 0;                                                                                          \
        {                                                                                                    \
            QCoreApplication app(argc, argv);                                                                \
            TestClass test;                                                                                  \
            QTEST_SET_MAIN_SOURCE_PATH                                                                       \
            rc = QTest::qExec(&test, argc, argv);                                                            \
        }                                                                                                    \
        return rc;                                                                                           \
    }
