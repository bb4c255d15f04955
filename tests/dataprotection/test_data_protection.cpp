/*
 * Tests DataProtection first without a key store and then with a real Secret Service on the
 * private bus. Qt Test runs the slots in the order of their declaration, and the class relies on
 * it: the case without a service comes first, the next slot starts the daemon, and the later ones
 * skip unless that worked. Each test creates its own DataProtection objects, so what they share is
 * the daemon and the key it stores.
 */
#include "platform/data_protection.h"
#include "private_session.h"

#include <QDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using tavren::DataProtection;

// QSKIP returns from the function it is written in, so this must stay a macro.
#define REQUIRE_SERVICE()                                                                                    \
    do {                                                                                                     \
        if (!m_running)                                                                                      \
            QSKIP("no Secret Service on the private bus");                                                   \
    } while (false)

class DataProtectionTest : public QObject {
    Q_OBJECT

private slots:
    // A skip here skips all the tests of the class.
    void initTestCase() { TAVREN_REQUIRE_PRIVATE_SESSION(); }

    // Runs first, while the private bus has no Secret Service.
    void withoutSecretServiceNothingIsProtected()
    {
        DataProtection protection;
        // The warning is expected, and the test fails if it does not arrive.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"no key store answers"_s));
        // Without a key the result must be empty; handing back the plain text would hide the
        // failure.
        QVERIFY(!protection.protect(u"secret-token"_s));
        // Earlier plain values still read; protected ones cannot be opened without the key.
        QCOMPARE(protection.unprotect(u"legacy-token"_s), u"legacy-token"_s);
        // The failure is remembered: the key store is not asked (nor logged about) again.
        QVERIFY(protection.keyStoreFailed());
        // The prefix marks this value as protected, so it has to be refused and not passed through
        // like the plain token above.
        QVERIFY(!protection.unprotect(u"tavren-protected:1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s));
    }

    // A slot of its own, so that the daemon starts only after the test that needs it absent. If it
    // cannot start, m_running stays false and the tests below skip.
    void startSecretService()
    {
        QString reason;
        if (!m_daemon.start(&reason))
            QSKIP(qPrintable(reason));
        m_running = true;
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::newRow("token") << u"3f9a1c0e5b7d2468ace13579bdf02468"_s;
        QTest::newRow("unicode") << u"令牌-ключ-🔑"_s;
        // A null QString compares equal to an empty one, so either form may come back.
        QTest::newRow("empty") << QString();
        QTest::newRow("long") << QString(4096, u'x');
    }
    void roundTrip()
    {
        REQUIRE_SERVICE();
        QFETCH(QString, plain);
        DataProtection protection;
        const auto stored = protection.protect(plain);
        QVERIFY(stored);
        QVERIFY(DataProtection::isProtected(*stored));
        // Every string contains the empty string, so these two checks would fail for the empty
        // row.
        if (!plain.isEmpty()) {
            QVERIFY(!stored->contains(plain));
            // Catches a value that was merely encoded and not encrypted.
            QVERIFY(!stored->contains(QString::fromLatin1(plain.toUtf8().toBase64())));
        }
        QCOMPARE(protection.unprotect(*stored), plain);
    }

    void keyOutlivesTheProcessInTheKeyStore()
    {
        REQUIRE_SERVICE();
        QString stored;
        {
            DataProtection first;
            // The first object is gone at the end of this block, before the second is created. If
            // protect() fails, stored is empty and the failure shows in the comparison below.
            stored = first.protect(u"persisted"_s).value_or(QString());
        }
        DataProtection second; // no key in memory: it must come from the Secret Service
        QCOMPARE(second.unprotect(stored), u"persisted"_s);
        // Files in this folder show that the daemon wrote its keyring to the private data folder.
        QVERIFY(!QDir(tavren::test::SecretServiceDaemon::keyringFolder()).isEmpty());
    }

    void eachProtectionDiffers()
    {
        REQUIRE_SERVICE();
        DataProtection protection;
        // Equal results would show that the same text always gives the same stored value. Two
        // failed calls also compare equal, so they fail the test as well.
        QCOMPARE_NE(protection.protect(u"same"_s), protection.protect(u"same"_s));
    }

    void alteredValueDoesNotOpen_data()
    {
        // An index into the decoded bytes, not into the Base64 text; -1 stands for the last byte,
        // whatever the length.
        QTest::addColumn<int>("position");
        QTest::newRow("nonce") << 0;
        QTest::newRow("ciphertext") << 14;
        QTest::newRow("tag") << -1;
    }
    void alteredValueDoesNotOpen()
    {
        REQUIRE_SERVICE();
        QFETCH(int, position);
        DataProtection protection;
        const QString stored = protection.protect(u"0123456789abcdef"_s).value();
        const QString marker = u"tavren-protected:1:"_s;
        // The change is made to the decoded bytes, so the value remains valid Base64 and the
        // refusal has to come from opening it.
        QByteArray raw = QByteArray::fromBase64(stored.mid(marker.size()).toLatin1());
        // Flips a single bit, so the byte is certain to differ. In a value of 40 bytes, -1 would
        // pick index 39.
        raw[position < 0 ? raw.size() - 1 : position] ^= 0x01;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"does not open"_s));
        QVERIFY(!protection.unprotect(marker + QString::fromLatin1(raw.toBase64())));
        // Text that is not Base64 is a separate case with its own warning.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"damaged"_s));
        QVERIFY(!protection.unprotect(marker + u"!!not base64!!"_s));
    }

    void cleanupTestCase() { m_daemon.stop(); }

private:
    tavren::test::SecretServiceDaemon m_daemon;
    // Set only by startSecretService() and read by REQUIRE_SERVICE().
    bool m_running = false;
};

// The generated main() enters the private session before it creates QCoreApplication, so the
// environment is settled before Qt starts.
TAVREN_PRIVATE_SESSION_TEST_MAIN(DataProtectionTest)
#include "test_data_protection.moc"
