// The module's side of the host interface, called the way the Windows host calls it.
#include "platform/window_manager.h"
#include "shell/host_interface.h"
#include "shell/host_window_manager.h"
#include "shell/main.h"

#include "support/coro_test.h"

#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

using namespace tavren;
using tavren::test::awaitTask;
using namespace Qt::StringLiterals;

extern "C" {
// Declared by hand with C linkage, so the linker matches names only. A parameter list that drifts
// from the module's definition would still link and then misbehave at run time.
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
void tavren_engine_set_host(TavrenEngine *engine, const TavrenHostServices *services);
int tavren_engine_run_helper(TavrenEngine *engine);
}

namespace {

TavrenEngine *createEngine(const std::vector<std::string> &arguments)
{
    // These pointers borrow from the caller's strings, and both this array and the project struct
    // are gone once the function returns. Most callers pass a temporary list, yet the arguments
    // are read later, when the view or helper starts, so the create call has to keep its own
    // copies.
    std::vector<const char *> argv;
    for (const auto &argument : arguments)
        argv.push_back(argument.c_str());
    const TavrenEngineProject project{
        "data\\assets", "data\\icudtl.dat", "data\\app.so", "", static_cast<int>(argv.size()), argv.data()};
    return tavren_engine_create(&project);
}

// The host's side, recording what the module asks of it.
struct FakeHost {
    QStringList calls;
    bool visible = true;

    // Each entry is a lambda without captures, since only those convert to plain C function
    // pointers. All state travels through the context pointer, so this object must stay at the
    // same address for as long as the module may call back.
    TavrenHostServices services()
    {
        TavrenHostServices s{};
        s.size = sizeof s;
        s.context = this;
        s.set_prevent_close = [](void *c, int on) { self(c).calls << u"prevent-close %1"_s.arg(on); };
        // Updates the flag as well as the log, so that a later visibility query answers as a real
        // window would.
        s.show_window = [](void *c, int show) {
            self(c).visible = show != 0;
            self(c).calls << u"show %1"_s.arg(show);
        };
        s.focus_window = [](void *c) { self(c).calls << u"focus"_s; };
        // Not logged, so the expected call list does not depend on how often the module asks.
        s.is_window_visible = [](void *c) { return self(c).visible ? 1 : 0; };
        s.set_window_size = [](void *c, int w, int h) { self(c).calls << u"size %1 %2"_s.arg(w).arg(h); };
        s.set_minimum_size = [](void *c, int w, int h) { self(c).calls << u"minimum %1 %2"_s.arg(w).arg(h); };
        s.center_window = [](void *c) { self(c).calls << u"center"_s; };
        // Only records the code; the test process has to live on to check it.
        s.exit_process = [](void *c, int code) { self(c).calls << u"exit %1"_s.arg(code); };
        return s;
    }
    static FakeHost &self(void *context) { return *static_cast<FakeHost *>(context); }
};

class CloseListener : public WindowListener {
public:
    int closes = 0;
    void onWindowClose() override { ++closes; }
};

} // namespace

// The tests share process-wide state, namely the web view handler and the window manager instance.
// Each one installs its own handler before the engine starts and clears it afterwards. A failed
// check returns from the test function at once, so later steps may rely on earlier ones.
class TestHostInterface : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the first test and points the standard paths at test locations, away from
    // the user's own data.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    // A web view window's arguments make the entry hand over at once, which shows what it got.
    void argumentsReachTheEntryAsUtf8()
    {
        QStringList handed;
        setWebViewWindowHandler([&handed](const QStringList &arguments) { handed = arguments; });
        // The escapes spell the UTF-8 bytes of the expected text, whatever the source encoding: E4
        // B8 AD and E6 96 87 are the two Chinese characters, C3 A9 is the accented e. The empty
        // last argument must arrive too, not be dropped.
        const std::vector<std::string> arguments{kWebViewArgument, "7",
                                                 "\xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9", ""};
        TavrenEngine *engine = createEngine(arguments);
        QVERIFY(engine);
        TavrenViewController *controller = tavren_view_controller_create(640, 480, engine);
        QVERIFY(controller);
        // The handler refers to a local list, so it must not outlive this test. It can go already,
        // because the entry runs inside the create call.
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

        // A marker value: a message the module does not take returns 0 and must leave the result
        // as it was.
        intptr_t result = 7;
        QCOMPARE(tavren_view_controller_handle_message(controller, 0, 0x0010, 0, 0, &result), 0);
        QCOMPARE(result, intptr_t(7));
        QVERIFY(tavren_get_dpi_for_monitor(0) > 0);
        tavren_view_controller_destroy(controller);
    }

    // With the host's services the window facility acts on the host's window, the close button
    // comes back as a close request, and exit goes through the host.
    void theWindowFacilityActsOnTheHostsWindow()
    {
        setWebViewWindowHandler([](const QStringList &) {});
        FakeHost host;
        const TavrenHostServices services = host.services();
        TavrenEngine *engine = createEngine({kWebViewArgument, "1"});
        QVERIFY(engine);
        // Set before the view controller exists, so the services are in place when the entry runs.
        tavren_engine_set_host(engine, &services);
        TavrenViewController *controller = tavren_view_controller_create(640, 480, engine);
        QVERIFY(controller);
        setWebViewWindowHandler(nullptr);
        // The cast doubles as the check: it gives null if any other kind of window manager is
        // installed.
        auto *windows = dynamic_cast<HostWindowManager *>(&WindowManager::instance());
        QVERIFY(windows);

        awaitTask(windows->setPreventClose(true));
        CloseListener listener;
        windows->addListener(&listener);
        intptr_t result = 7;
        // With closing prevented, the same message now counts as handled: it returns 1 and
        // overwrites the 7 with 0.
        QCOMPARE(tavren_view_controller_handle_message(controller, 1, 0x0010, 0, 0, &result), 1);
        QCOMPARE(result, intptr_t(0));
        // Waits with the event loop running, so the listener may be told after the message call
        // has returned.
        QTRY_COMPARE(listener.closes, 1);
        awaitTask(windows->setPreventClose(false));
        QCOMPARE(tavren_view_controller_handle_message(controller, 1, 0x0010, 0, 0, &result), 0);
        // The listener lives on the stack and must be unregistered before it goes out of scope.
        windows->removeListener(&listener);

        WindowOptions options;
        options.size = QSize(800, 500);
        options.minimumSize = QSize(400, 300);
        options.center = true;
        bool ready = false;
        windows->waitUntilReadyToShow(options, [&ready]() -> QCoro::Task<> {
            ready = true;
            co_return;
        });
        // The call above is not awaited, so the loop has to turn until the callback has run.
        QTRY_VERIFY(ready);
        awaitTask(windows->hide());
        QVERIFY(!windows->isVisible());
        awaitTask(windows->show());
        awaitTask(windows->focus());
        QVERIFY(windows->isVisible());
        awaitTask(windows->close()); // hides; the process ends through the host
        QVERIFY(!windows->isVisible());
        windows->exitProcess(0);
        // Comparing the whole list checks order and the absence of extra calls. The options yield
        // minimum, size and center, in that order and without a show; close adds only "show 0",
        // and the exit comes from exitProcess alone.
        QCOMPARE(host.calls, (QStringList{u"prevent-close 1"_s, u"prevent-close 0"_s, u"minimum 400 300"_s,
                                          u"size 800 500"_s, u"center"_s, u"show 0"_s, u"show 1"_s, u"focus"_s,
                                          u"show 0"_s, u"exit 0"_s}));
        tavren_view_controller_destroy(controller);
    }

    // Incomplete services are not taken: the module keeps its own window facility.
    void incompleteServicesAreIgnored()
    {
        setWebViewWindowHandler([](const QStringList &) {});
        FakeHost host;
        TavrenHostServices services = host.services();
        // One missing entry is enough to have the whole table refused.
        services.exit_process = nullptr;
        TavrenEngine *engine = createEngine({kWebViewArgument, "2"});
        tavren_engine_set_host(engine, &services);
        TavrenViewController *controller = tavren_view_controller_create(640, 480, engine);
        QVERIFY(controller);
        setWebViewWindowHandler(nullptr);
        QVERIFY(!dynamic_cast<HostWindowManager *>(&WindowManager::instance()));
        tavren_view_controller_destroy(controller);
    }

    // A helper process runs in the module's own loop and gives its exit code back to the host.
    void helperRunsWithoutTheHostsWindow()
    {
        QStringList handed;
        setWebViewWindowHandler([&handed](const QStringList &arguments) {
            handed = arguments;
            // The exit is queued because calling it before the loop runs has no effect, and the
            // helper would then never return. Once the loop starts, the timer fires and 5 becomes
            // the helper's result.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(5); });
        });
        TavrenEngine *engine = createEngine({kWebViewArgument, "3"});
        QVERIFY(engine);
        QCOMPARE(tavren_engine_run_helper(engine), 5);
        setWebViewWindowHandler(nullptr);
        QCOMPARE(handed, (QStringList{QLatin1String(kWebViewArgument), u"3"_s}));
        // Without an engine there is nothing to run, and the result is 1.
        QCOMPARE(tavren_engine_run_helper(nullptr), 1);
    }

    void viewOfNoSizeFails()
    {
        TavrenEngine *engine = createEngine({});
        QVERIFY(engine);
        // A zero width alone is enough to fail, though the height is valid.
        QVERIFY(!tavren_view_controller_create(0, 480, engine)); // takes the engine and frees it
        QVERIFY(!tavren_engine_create(nullptr));
        tavren_view_controller_destroy(nullptr);
    }
};

// Supplies a main that creates the application object before running the tests, which the timer
// and the waiting checks need.
QTEST_MAIN(TestHostInterface)
#include "test_host_interface.moc"
