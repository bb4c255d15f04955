// The module's side of the host interface, called the way the Windows host calls it.
#include "shell/host_interface.h"
#include "shell/main.h"

#include <QStandardPaths>
#include <QTest>

#include <string>
#include <vector>

using namespace tavren;
using namespace Qt::StringLiterals;

extern "C" {
TavrenEngine *tavren_engine_create(const TavrenEngineProject *project);
TavrenViewController *tavren_view_controller_create(int width, int height, TavrenEngine *engine);
TavrenEngine *tavren_view_controller_get_engine(TavrenViewController *controller);
TavrenView *tavren_view_controller_get_view(TavrenViewController *controller);
TavrenWindowHandle tavren_view_get_window(TavrenView *view);
TavrenPluginRegistrar *tavren_engine_get_registrar(TavrenEngine *engine, const char *plugin_name);
int tavren_view_controller_handle_message(TavrenViewController *controller, TavrenWindowHandle window,
                                          unsigned int message, uintptr_t wparam, intptr_t lparam,
                                          intptr_t *result);
unsigned int tavren_get_dpi_for_monitor(intptr_t monitor);
void tavren_view_controller_destroy(TavrenViewController *controller);
}

namespace {

TavrenEngine *createEngine(const std::vector<std::string> &arguments)
{
    std::vector<const char *> argv;
    for (const auto &argument : arguments)
        argv.push_back(argument.c_str());
    const TavrenEngineProject project{
        "data\\assets", "data\\icudtl.dat", "data\\app.so", "", static_cast<int>(argv.size()), argv.data()};
    return tavren_engine_create(&project);
}

} // namespace

class TestHostInterface : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // A web view window's arguments make the entry hand over at once, which shows what it got.
    void argumentsReachTheEntryAsUtf8()
    {
        QStringList handed;
        setWebViewWindowHandler([&handed](const QStringList &arguments) { handed = arguments; });
        const std::vector<std::string> arguments{kWebViewArgument, "7",
                                                 "\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9", ""};
        TavrenEngine *engine = createEngine(arguments);
        QVERIFY(engine);
        TavrenViewController *controller = tavren_view_controller_create(640, 480, engine);
        QVERIFY(controller);
        setWebViewWindowHandler(nullptr);
        QCOMPARE(handed, (QStringList{QLatin1String(kWebViewArgument), u"7"_s, u"中文 café"_s, QString()}));

        QCOMPARE(tavren_view_controller_get_engine(controller), engine);
        TavrenView *view = tavren_view_controller_get_view(controller);
        QVERIFY(view);
        QVERIFY(tavren_view_get_window(view) != 0);

        // One registrar per plug-in name, the same one when asked again.
        TavrenPluginRegistrar *tray = tavren_engine_get_registrar(engine, "TrayPlugin");
        QVERIFY(tray);
        QVERIFY(tavren_engine_get_registrar(engine, "WindowManagerPlugin") != tray);
        QCOMPARE(tavren_engine_get_registrar(engine, "TrayPlugin"), tray);

        intptr_t result = 7;
        QCOMPARE(tavren_view_controller_handle_message(controller, 0, 0x0010, 0, 0, &result), 0);
        QCOMPARE(result, intptr_t(7));
        QVERIFY(tavren_get_dpi_for_monitor(0) > 0);
        tavren_view_controller_destroy(controller);
    }

    void viewOfNoSizeFails()
    {
        TavrenEngine *engine = createEngine({});
        QVERIFY(engine);
        QVERIFY(!tavren_view_controller_create(0, 480, engine)); // takes the engine and frees it
        QVERIFY(!tavren_engine_create(nullptr));
        tavren_view_controller_destroy(nullptr);
    }
};

QTEST_MAIN(TestHostInterface)
#include "test_host_interface.moc"
