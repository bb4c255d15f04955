// Stands in for the client around the system-proxy facility: it is started by the tests, turns
// the proxy on and off on command, and is killed. Started with the guardian's arguments it is
// the guardian, exactly as the client's executable would be.
#include "platform/system_proxy.h"
#include "platform/system_proxy_backend.h"

#include <QCoreApplication>

#include <iostream>
#include <string>

using namespace Qt::StringLiterals;
using namespace tavren;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The client's names, so the journal lands where the client keeps it.
    QCoreApplication::setOrganizationName(u"com.morvent"_s);
    QCoreApplication::setApplicationName(u"tavrenpro"_s);
    systemProxyGuardianCheck(app.arguments().mid(1));

    auto &proxy = static_cast<JournaledSystemProxy &>(proxyManager());
    std::string line;
    // Commands: "set KIND HOST PORT", "clear", "guardian", "journal", "exit".
    while (std::getline(std::cin, line)) {
        const QStringList words = QString::fromStdString(line).split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        try {
            if (words[0] == u"set"_s && words.size() == 4) {
                const ProxyKind kind = words[1] == u"http"_s    ? ProxyKind::http
                                       : words[1] == u"https"_s ? ProxyKind::https
                                                                : ProxyKind::socks;
                proxy.setProxyNow(kind, words[2], words[3].toInt());
                std::cout << "ok" << std::endl;
            } else if (words[0] == u"clear"_s) {
                proxy.clearProxyNow();
                std::cout << "ok" << std::endl;
            } else if (words[0] == u"guardian"_s) {
                std::cout << proxy.guardianProcessId() << std::endl;
            } else if (words[0] == u"journal"_s) {
                std::cout << proxy.journalPath().toStdString() << std::endl;
            } else if (words[0] == u"exit"_s) {
                return 0;
            } else {
                std::cout << "error unknown command" << std::endl;
            }
        } catch (const std::exception &error) {
            std::cout << "error " << error.what() << std::endl;
        }
    }
    return 0;
}
