#pragma once

#include <QLoggingCategory>

// One logger per module. Their lines pass only in development builds (see installLogFilter);
// console lines that must always show go through consoleLine().
Q_DECLARE_LOGGING_CATEGORY(lcConstant)    // endpoint constants and discovery
Q_DECLARE_LOGGING_CATEGORY(lcClash)       // proxy core service
Q_DECLARE_LOGGING_CATEGORY(lcConnect)     // connect page
Q_DECLARE_LOGGING_CATEGORY(lcCache)       // local cache store
Q_DECLARE_LOGGING_CATEGORY(lcProxyPage)   // proxy page
Q_DECLARE_LOGGING_CATEGORY(lcPanelProxy)  // panel API client
Q_DECLARE_LOGGING_CATEGORY(lcUserService) // account service
Q_DECLARE_LOGGING_CATEGORY(lcLogin)       // login page
Q_DECLARE_LOGGING_CATEGORY(lcRuntime)     // registry, settings, platform glue

class QString;

namespace tavren {

// Development builds pass every module logger; release builds pass none of them.
#ifdef TAVREN_RELEASE_BUILD
inline constexpr bool kDevelopmentBuild = false;
#else
inline constexpr bool kDevelopmentBuild = true;
#endif

// Installs the filter for the module loggers; `development` defaults to the build's kind.
void installLogFilter(bool development = kDevelopmentBuild);

// A plain console line on standard output, written in every build ("init tray..").
void consoleLine(const QString &line);

// A value that must never reach a log (a token, a node's UUID, a password): once remembered, it
// shows as "***" wherever it appears in a later log or console line, also inside another value
// such as an address. Values shorter than 6 characters are not remembered (too common to mask).
void rememberLogSecret(const QString &value);
// The text with every remembered value masked.
QString maskLogSecrets(QString text);

} // namespace tavren
