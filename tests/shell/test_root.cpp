/*
 * Checks the log filter, the theme controller and the application's language against a real
 * settings file in a temporary folder. Each test opens the store anew and leaves it empty on disk,
 * so a key is absent unless the test sets it. The MyApp instance lives on between tests, so the
 * language tests store their setting first and then call build() to load it. Most cases come from
 * data tables, with the expected outcome beside the input.
 */
#include "shell/my_app.h"
#include "runtime/logging.h"
#include "runtime/service_registry.h"
#include "runtime/settings_store.h"
#include "screen/controller/theme_controller.h"
#include "translation/clash_translation.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tavren;
using namespace Qt::StringLiterals;

namespace {
QStringList g_lines;
// A message handler is a plain function without captures, hence the list at file level.
void capture(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    g_lines << QString::fromLatin1(context.category) + u": "_s + message;
}
} // namespace

class TestRoot : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

private slots:
    void init() { SettingsStore::instance().open(m_dir.filePath(u"settings.json"_s)); }
    void cleanup()
    {
        // Clearing changes the store and flush() writes that at once; otherwise the next init()
        // could read this test's keys back from the file.
        SettingsStore::instance().clear();
        SettingsStore::instance().flush();
    }

    void loggersPassOnlyInDevelopment_data()
    {
        QTest::addColumn<bool>("development");
        QTest::newRow("release") << false;
        QTest::newRow("development") << true;
    }
    void loggersPassOnlyInDevelopment()
    {
        QFETCH(bool, development);
        installLogFilter(development);
        g_lines.clear();
        // The handler is swapped just for the four messages and restored before the comparison, so
        // a failure is printed and not captured.
        auto previous = qInstallMessageHandler(capture);
        qCDebug(lcCache) << "debug";
        qCInfo(lcPanelProxy) << "info";
        qCWarning(lcUserService) << "warning";
        qCCritical(lcConstant) << "error";
        qInstallMessageHandler(previous);
        // One message for each of four levels, in four categories: development passes 4, release
        // passes 0, critical included.
        QCOMPARE(g_lines.size(), development ? 4 : 0);
        // Back to the build's own default, as the filter applies to the whole process.
        installLogFilter();
    }

    void buildKindDecidesLoggers()
    {
#ifdef TAVREN_EXPECT_RELEASE
        QVERIFY(!kDevelopmentBuild);
#else
        QVERIFY(kDevelopmentBuild);
#endif
    }

    void themeFollowsStoredChoice_data()
    {
        // Optional, because a missing key and a stored false are separate cases, though both lead
        // to the light theme.
        QTest::addColumn<std::optional<bool>>("stored");
        QTest::addColumn<bool>("dark");
        QTest::newRow("absent") << std::optional<bool>() << false;
        QTest::newRow("false") << std::optional<bool>(false) << false;
        QTest::newRow("true") << std::optional<bool>(true) << true;
    }
    void themeFollowsStoredChoice()
    {
        QFETCH(std::optional<bool>, stored);
        QFETCH(bool, dark);
        if (stored)
            SettingsStore::instance().setBool(u"dark_theme"_s, *stored);
        // Created after the value is stored, so that its first state already reflects it.
        ThemeController controller;
        QCOMPARE(controller.isDark(), dark);
        QCOMPARE(controller.getThemeMode(),
                 dark ? ThemeController::ThemeMode::dark : ThemeController::ThemeMode::light);
    }

    void changeThemeSwitchesAndStores()
    {
        ThemeController controller;
        QSignalSpy changed(&controller, &ThemeController::themeModeChanged);
        controller.changeTheme(ThemeController::ThemeType::dark);
        QVERIFY(controller.isDark());
        QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s), std::optional<bool>(true));
        controller.changeTheme(ThemeController::ThemeType::light);
        QCOMPARE(controller.getThemeMode(), ThemeController::ThemeMode::light);
        QCOMPARE(SettingsStore::instance().getBool(u"dark_theme"_s), std::optional<bool>(false));
        // One signal for each real switch: light to dark, then dark to light.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(ThemeController::typeName(ThemeController::ThemeType::dark), u"ThemeType.dark"_s);
    }

    void localeFromSetting_data()
    {
        QTest::addColumn<QString>("lan");
        QTest::addColumn<QString>("noProxies");
        QTest::addColumn<QString>("home");
        QTest::newRow("zh_CN") << u"zh_CN"_s << u"没有代理"_s << u"首页"_s;
        QTest::newRow("en_US") << u"en_US"_s << u"No Proxies"_s << u"Home"_s;
        // The two texts are keys in different languages, and a key without a translation comes
        // back unchanged. French has neither, so both stay as they are; zh_TW translates the
        // English key and keeps the Chinese one.
        QTest::newRow("fr_FR") << u"fr_FR"_s << u"No Proxies"_s << u"首页"_s;
        QTest::newRow("zh_TW") << u"zh_TW"_s << u"没有代理"_s << u"首页"_s;
    }
    void localeFromSetting()
    {
        QFETCH(QString, lan);
        QFETCH(QString, noProxies);
        QFETCH(QString, home);
        SettingsStore::instance().setString(u"lan"_s, lan);
        MyApp::instance().build();
        // The name stays as stored even for a language without texts of its own, such as fr_FR.
        QCOMPARE(MyApp::instance().localeName(), lan);
        QCOMPARE(translate(u"No Proxies"_s), noProxies);
        QCOMPARE(translate(u"首页"_s), home);
    }

    void languageChangesWithoutANewRoot_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("home");
        QTest::addColumn<int>("emitted");
        QTest::newRow("to English") << u"zh_CN"_s << u"en_US"_s << u"Home"_s << 1;
        QTest::newRow("to Chinese") << u"en_US"_s << u"zh_CN"_s << u"首页"_s << 1;
        QTest::newRow("the same") << u"zh_CN"_s << u"zh_CN"_s << u"首页"_s << 0;
        QTest::newRow("unsupported is ignored") << u"zh_CN"_s << u"fr_FR"_s << u"首页"_s << 0;
    }
    void languageChangesWithoutANewRoot()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, home);
        QFETCH(int, emitted);
        SettingsStore::instance().setString(u"lan"_s, from);
        MyApp::instance().build();
        // Attached after build(), so that only what setLanguage() emits is counted.
        QSignalSpy changed(&MyApp::instance(), &MyApp::localeChanged);
        MyApp::instance().setLanguage(to);
        QCOMPARE(changed.count(), emitted);
        QCOMPARE(translate(u"首页"_s), home);
        // The signal count doubles as a flag: with 1 the new language is stored, with 0 the old
        // one remains. From zh_CN to fr_FR nothing is emitted and zh_CN stays in the store.
        QCOMPARE(SettingsStore::instance().getString(u"lan"_s), std::optional<QString>(emitted ? to : from));
    }

    void systemLocaleWhenUnset()
    {
        // The default locale is set apart from the system's, so on a system that is not zh_CN the
        // comparison fails if an empty setting yields the default instead.
        QLocale::setDefault(QLocale(u"zh_CN"_s));
        QCOMPARE(MyApp::localeFromSetting(QString()).name(), QLocale::system().name());
    }
};

QTEST_GUILESS_MAIN(TestRoot)
#include "test_root.moc"
