/*
 * Checks how PanelService fills its plan model from the panel: when it asks, how a new answer
 * replaces the old plans and what happens when an answer is bad or no base exists. The service is
 * built on a real UserService, whose token decides whether a request is made, and a FakePanel
 * gives the replies. A model tester watches the plan model during the tests. A Secret Service
 * daemon runs for the whole class, because the token is stored protected.
 */
#include "fake_panel.h"
#include "platform/data_protection.h"
#include "private_session.h"
#include "runtime/settings_store.h"
#include "service/panel/panel_service.h"
#include "service/panel/user_service.h"
#include "service/subscription_cache_service.h"
#include "support/coro_test.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace tavren;
using tavren::test::awaitTask;
using tavren::test::FakePanel;
using tavren::test::Reply;

namespace {
// The price follows the id, so plan 3 costs 3000 and a mixed-up row would be noticed.
Json plans(std::initializer_list<int> ids)
{
    Json list = Json::array();
    for (int id : ids)
        list.push_back({{"id", id}, {"name", "Plan " + std::to_string(id)}, {"month_price", id * 1000}});
    return list;
}

// Reduces the plans to their ids in list order; a plan without an id shows up as -1.
QList<qint64> idsOf(const QList<Plan> &list)
{
    QList<qint64> ids;
    for (const Plan &plan : list)
        ids.append(plan.id.value_or(-1));
    return ids;
}
} // namespace

class PanelServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TAVREN_REQUIRE_PRIVATE_SESSION();
        QString reason;
        // A skip in initTestCase skips the whole class.
        if (!m_daemon.start(&reason))
            QSKIP(qPrintable(reason)); // the token is only kept protected
    }

    void init()
    {
        QVERIFY(m_dir.isValid());
        m_settings = std::make_unique<SettingsStore>();
        m_settings->open(m_dir.filePath(u"settings.json"_s));
        m_cache = std::make_unique<SubscriptionCacheService>(*m_settings);
        m_users = std::make_unique<UserService>(*m_cache, *m_settings, m_protection);
        m_fake = std::make_unique<FakePanel>();
        m_service = std::make_unique<PanelService>(*m_users);
        // In QtTest mode a breach of the item model contract, such as a wrong insert or remove
        // signal, becomes a test failure.
        m_tester = std::make_unique<QAbstractItemModelTester>(
            m_service->planModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    }
    // Taken down from the user to the used: the tester watches the service's model, and the
    // service works on m_users. The settings file is shared by the tests, so the stored token is
    // cleared before the next one opens it.
    void cleanup()
    {
        m_tester.reset();
        m_service.reset();
        m_users->clearToken();
        m_users.reset();
        m_fake.reset();
    }

    void noTokenNoRequest()
    {
        awaitTask(m_service->updatePlans());
        QCOMPARE(m_fake->count(test::kPlansPath), 0);
        QVERIFY(m_service->plans().isEmpty());
    }

    void initSchedulesAnUpdate()
    {
        m_users->setToken(u"tok-1"_s);
        m_fake->answerData(test::kPlansPath, plans({3, 1, 2}));
        QSignalSpy changed(m_service.get(), &PanelService::plansChanged);
        // init returns the service itself and leaves the update to the event loop, so no request
        // has gone out when awaitTask comes back.
        QCOMPARE(awaitTask(m_service->init()), m_service.get());
        QCOMPARE(m_fake->count(test::kPlansPath), 0); // not yet: right after the current step
        QTRY_COMPARE(idsOf(m_service->plans()), (QList<qint64>{3, 1, 2}));
        // Three plans give three signals, because the model grows one row at a time.
        QCOMPARE(changed.count(), 3); // after each insertion
        QCOMPARE(m_fake->panel.requests(QString::fromLatin1(test::kPlansPath))
                     .constFirst()
                     .header("Authorization"),
                 "tok-1");
        const QModelIndex first = m_service->planModel()->index(0, 0);
        QCOMPARE(first.data(PlanListModel::NameRole).toString(), u"Plan 3"_s);
        QCOMPARE(first.data(PlanListModel::MonthPriceRole).toLongLong(), 3000);
        // The panel sent no one-time price, and the role gives an invalid variant, not 0.
        QVERIFY(!first.data(PlanListModel::OnetimePriceRole).isValid());
    }

    // A later sign-in in the same run updates again: the plans are replaced, never doubled.
    void laterUpdatesReplace_data()
    {
        QTest::addColumn<QString>("second"); // the panel's second answer
        QTest::addColumn<QList<qint64>>("expected");
        QTest::newRow("same plans") << QString::fromStdString(plans({3, 1}).dump()) << QList<qint64>{3, 1};
        QTest::newRow("changed plans") << QString::fromStdString(plans({4}).dump()) << QList<qint64>{4};
        QTest::newRow("empty list empties") << u"[]"_s << QList<qint64>{};
        // The price 19.9 spoils the answer, which then counts as absent and leaves plans 3 and 1
        // in place. The empty list in the row above is a valid answer and does clear them.
        QTest::newRow("bad answer keeps the old")
            << QString::fromStdString(Json::array({{{"id", 9}, {"month_price", 19.9}}}).dump())
            << QList<qint64>{3, 1};
    }
    void laterUpdatesReplace()
    {
        QFETCH(QString, second);
        QFETCH(QList<qint64>, expected);
        m_users->setToken(u"tok-1"_s);
        m_fake->answerData(test::kPlansPath, plans({3, 1}));
        awaitTask(m_service->updatePlans());
        QCOMPARE(idsOf(m_service->plans()), (QList<qint64>{3, 1}));

        // The row's text goes into the body as it is, so a row can hold a list the plans helper
        // would not make.
        m_fake->answer(test::kPlansPath,
                       Reply::text(200, "{\"data\":" + second.toUtf8() + "}", "application/json"));
        awaitTask(m_service->updatePlans());
        QCOMPARE(idsOf(m_service->plans()), expected);
    }

    void noBaseRaises()
    {
        m_users->setToken(u"tok-1"_s);
        m_fake->withoutBase();
        // updatePlans lets the missing base reach its caller, unlike a bad answer, which it
        // absorbs.
        QVERIFY_THROWS_EXCEPTION(PanelUrlError, awaitTask(m_service->updatePlans()));
        QVERIFY(m_service->plans().isEmpty());
    }

    void cleanupTestCase() { m_daemon.stop(); }

private:
    QTemporaryDir m_dir;
    DataProtection m_protection;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<SubscriptionCacheService> m_cache;
    std::unique_ptr<UserService> m_users;
    std::unique_ptr<FakePanel> m_fake;
    std::unique_ptr<PanelService> m_service;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    tavren::test::SecretServiceDaemon m_daemon;
};

TAVREN_PRIVATE_SESSION_TEST_MAIN(PanelServiceTest)
#include "test_panel_service.moc"
