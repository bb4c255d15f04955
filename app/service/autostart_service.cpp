/*
 * Finds out whether the system is set to start this executable at login. init() asks
 * isEnabledFor() on desktops only and publishes the answer through setEnabled(). The check is
 * chosen at compile time: a desktop entry on Linux, a Run value on Windows, a launch agent on
 * macOS, and plain false elsewhere. A missing entry counts as disabled, while an unreadable one
 * throws.
 */
#include "service/autostart_service.h"

#include "platform/desktop.h"
#include "platform/package_info.h"
#include "runtime/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <stdexcept>

#ifdef Q_OS_WIN
#include "platform/autostart_win.h"
#endif
#ifdef Q_OS_MACOS
#include <QSettings>
#endif

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
// Splits an Exec value the way the desktop entry format quotes arguments.
QStringList splitExec(const QString &exec)
{
    // inToken is kept apart from current so that an empty quoted argument "" still counts as one.
    // For example, "/opt/my app/x" in quotes gives one part, and without quotes it gives /opt/my
    // and app/x.
    QStringList parts;
    QString current;
    bool quoted = false;
    bool inToken = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            // Inside quotes a backslash makes the next character literal, so \" does not end the
            // quoting. Outside quotes it is an ordinary character.
            if (c == u'\\' && i + 1 < exec.size()) {
                current += exec.at(++i);
            } else if (c == u'"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            quoted = true;
            inToken = true;
        } else if (c == u' ' || c == u'\t') {
            // Runs of blanks produce no empty parts, because inToken is already false after the
            // first one.
            if (inToken)
                parts << current;
            current.clear();
            inToken = false;
        } else {
            current += c;
            inToken = true;
        }
    }
    // The last argument has no blank after it to close it.
    if (inToken)
        parts << current;
    return parts;
}

bool linuxEntryEnabled(const QString &packageName, const QString &executable)
{
    // An unset or empty variable falls back to the .config folder in the home directory.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + u"/.config"_s;
    QFile file(config + u"/autostart/"_s + packageName + u".desktop"_s);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the autostart entry: " + file.errorString().toStdString());
    bool inEntry = false;
    QString exec;
    bool hidden = false;
    bool gnomeDisabled = false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'[')) {
            // Each header switches the flag, so an Exec line under another group, such as a
            // desktop action, is not taken for the entry's own.
            inEntry = line == u"[Desktop Entry]"_s;
            continue;
        }
        if (!inEntry || line.startsWith(u'#'))
            continue;
        // Splitting at the first equals sign leaves later ones in the value: Exec=app a=b gives
        // "app a=b".
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        // When a key is repeated, the last line wins.
        if (key == u"Exec"_s)
            exec = value;
        else if (key == u"Hidden"_s)
            hidden = value == u"true"_s;
        else if (key == u"X-GNOME-Autostart-enabled"_s)
            gnomeDisabled = value == u"false"_s;
    }
    // The list must hold the executable and nothing else: an extra argument makes two parts and
    // gives false, and a missing Exec gives an empty list and false too.
    return !hidden && !gnomeDisabled && splitExec(exec) == QStringList{executable};
}
#endif

#ifdef Q_OS_MACOS
bool launchAgentEnabled(const QString &appName, const QString &executable)
{
    const QString path = QDir::homePath() + u"/Library/LaunchAgents/"_s + appName + u".plist"_s;
    if (!QFile::exists(path))
        return false;
    QSettings plist(path, QSettings::NativeFormat);
    if (plist.status() != QSettings::NoError)
        throw std::runtime_error("cannot read the launch agent " + path.toStdString());
    const QStringList arguments = plist.value(u"ProgramArguments"_s).toStringList();
    const QString program = plist.value(u"Program"_s).toString();
    // Program is consulted only when ProgramArguments is empty; otherwise the arguments alone
    // decide.
    const bool runs = arguments == QStringList{executable} || (arguments.isEmpty() && program == executable);
    // A missing key reads as false, so RunAtLoad has to be present and true, while Disabled may be
    // absent.
    return runs && plist.value(u"RunAtLoad"_s).toBool() && !plist.value(u"Disabled"_s).toBool();
}
#endif

} // namespace

AutostartService::AutostartService(QObject *parent) : QObject(parent) {}

bool AutostartService::isEnabledFor(const QString &appName, const QString &packageName,
                                    const QString &executable)
{
#if defined(Q_OS_WIN)
    Q_UNUSED(packageName);
    int enabled = 0;
    const std::wstring name = appName.toStdWString();
    // Qt writes paths with forward slashes, so they are turned into backslashes before the
    // comparison.
    const std::wstring path = QDir::toNativeSeparators(executable).toStdWString();
    const long error = tavren_autostart_run_value_matches(name.c_str(), path.c_str(), &enabled);
    // An error is kept apart from "not enabled": enabled is looked at only when the call returned
    // 0.
    if (error != 0)
        throw std::runtime_error("cannot open the Run registry key (error " + std::to_string(error) + ")");
    return enabled != 0;
#elif defined(Q_OS_MACOS)
    Q_UNUSED(packageName);
    return launchAgentEnabled(appName, executable);
#elif defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
    Q_UNUSED(appName);
    return linuxEntryEnabled(packageName, executable);
#else
    Q_UNUSED(appName);
    Q_UNUSED(packageName);
    Q_UNUSED(executable);
    return false;
#endif
}

QCoro::Task<AutostartService *> AutostartService::init()
{
    const PackageInfo info = PackageInfo::current();
    // An exception from the check leaves through the awaited task, and m_enabled keeps its earlier
    // value.
    if (isDesktop())
        setEnabled(isEnabledFor(info.appName, info.packageName, QCoreApplication::applicationFilePath()));
    co_return this;
}

void AutostartService::setEnabled(bool value)
{
    m_enabled = value;
    // Emitted even when the value is unchanged, so listeners hear of each completed check.
    emit enabledChanged();
}

} // namespace tavren
