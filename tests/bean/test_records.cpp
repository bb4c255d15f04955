/*
 * Checks how JSON from the core and the panel turns into records and back. Two rule sets are held
 * apart: the configuration entity coerces odd values or reads them as null, while Plan, UserInfo
 * and Subscribe refuse the whole record on a wrong type. Slots ending in _data fill a table, and
 * Qt Test then runs the slot of the same name once for each row. The JSON type keeps members in
 * insertion order, so many checks compare dumped text or key lists exactly. The last tests push
 * difficult outside input through parseJson before it reaches the records.
 */
#include "bean/clash_config_entity.h"
#include "bean/clash_log_entity.h"
#include "bean/generated/json/base/json_convert_content.h"
#include "bean/json_text.h"
#include "bean/sub_plan.h"
#include "bean/subscribe.h"
#include "bean/user_info.h"
#include "support/hostile_input.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;
using namespace tavren;

namespace {
// Throws on malformed text, so it suits the fixed literals here; outside input goes through
// parseJson instead.
json parsed(const char *text)
{
    return json::parse(text);
}

// The order of the result matters, since callers compare it with the order in which toJson writes.
std::vector<std::string> keysOf(const json &object)
{
    std::vector<std::string> keys;
    for (const auto &item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Collects the debug lines written while it lives.
class LogCapture {
public:
    // Qt takes a plain function pointer as handler, so the lambda can capture nothing and the
    // lines have to be static. Captures therefore share one list, emptied at each start, and must
    // not overlap.
    LogCapture()
    {
        s_lines.clear();
        m_previous =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
                // Messages of other types are neither kept nor passed on while a capture lives.
                if (type == QtDebugMsg)
                    s_lines.append(text);
            });
    }
    // Restoring the earlier handler lets Qt Test report messages again, which is why captures sit
    // in small blocks.
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    const QStringList &lines() const { return s_lines; }

private:
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};

// Has a type name but no entry in the registry, which is the case that asT must turn down.
struct NotRegistered {
    static constexpr const char *kTypeName = "NotRegistered";
};
} // namespace

class RecordsTest : public QObject {
    Q_OBJECT

private slots:
    // ---- core configuration: lenient conversion ----

    void configMemberConversion_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");    // JSON text of the member's value
        QTest::addColumn<QString>("expected"); // JSON text that toJson writes for the member
        // Numbers are read from text as well, and a fraction is cut off, not rounded: "7896.9"
        // gives 7896. Text that is no number, or one too large for 64 bits, gives null and does
        // not fail the record.
        QTest::newRow("port as text") << u"mixed-port"_s << u"\"7896\""_s << u"7896"_s;
        QTest::newRow("port as text with fraction") << u"mixed-port"_s << u"\"7896.9\""_s << u"7896"_s;
        QTest::newRow("port as junk text") << u"mixed-port"_s << u"\"junk\""_s << u"null"_s;
        QTest::newRow("port as number") << u"mixed-port"_s << u"7896"_s << u"7896"_s;
        QTest::newRow("port as real") << u"port"_s << u"7890.5"_s << u"7890"_s;
        QTest::newRow("port with blanks") << u"socks-port"_s << u"\" 42 \""_s << u"42"_s;
        QTest::newRow("port in exponent form") << u"redir-port"_s << u"\"1e3\""_s << u"1000"_s;
        QTest::newRow("port past 64 bits")
            << u"tproxy-port"_s << u"\"99999999999999999999999\""_s << u"null"_s;
        QTest::newRow("port as true") << u"port"_s << u"true"_s << u"null"_s;
        QTest::newRow("port as object") << u"port"_s << u"{\"a\":1}"_s << u"null"_s;
        QTest::newRow("port null") << u"port"_s << u"null"_s << u"null"_s;
        // Flags have a narrow idea of true: the number 1, the texts "1" and "true", and true
        // itself. Other values here read as false, not null, even "True" and the real number 1.0.
        QTest::newRow("allow-lan 1") << u"allow-lan"_s << u"1"_s << u"true"_s;
        QTest::newRow("allow-lan \"1\"") << u"allow-lan"_s << u"\"1\""_s << u"true"_s;
        QTest::newRow("allow-lan yes") << u"allow-lan"_s << u"\"yes\""_s << u"false"_s;
        QTest::newRow("allow-lan true") << u"allow-lan"_s << u"true"_s << u"true"_s;
        QTest::newRow("allow-lan \"true\"") << u"allow-lan"_s << u"\"true\""_s << u"true"_s;
        QTest::newRow("allow-lan \"True\"") << u"allow-lan"_s << u"\"True\""_s << u"false"_s;
        QTest::newRow("allow-lan 0") << u"allow-lan"_s << u"0"_s << u"false"_s;
        QTest::newRow("allow-lan 1.0") << u"allow-lan"_s << u"1.0"_s << u"false"_s;
        // A text member takes other types as their JSON text, so 5 becomes "5" and the list [1]
        // becomes "[1]".
        QTest::newRow("mode 5") << u"mode"_s << u"5"_s << u"\"5\""_s;
        QTest::newRow("mode rule") << u"mode"_s << u"\"rule\""_s << u"\"rule\""_s;
        QTest::newRow("mode as list") << u"mode"_s << u"[1]"_s << u"\"[1]\""_s;
        // One null among the entries empties the whole list, and a value that is no list also
        // gives an empty one. A null in place of the list stays null, so absent and empty remain
        // distinct.
        QTest::newRow("authentication with null") << u"authentication"_s << u"[\"u:p\",null]"_s << u"[]"_s;
        QTest::newRow("authentication as text") << u"authentication"_s << u"\"u:p\""_s << u"[]"_s;
        QTest::newRow("authentication mixed")
            << u"authentication"_s << u"[\"u:p\",1,{\"a\":2}]"_s << u"[\"u:p\",1,{\"a\":2}]"_s;
        QTest::newRow("authentication empty") << u"authentication"_s << u"[]"_s << u"[]"_s;
        QTest::newRow("authentication null") << u"authentication"_s << u"null"_s << u"null"_s;
        QTest::newRow("ipv6 \"1\"") << u"ipv6"_s << u"\"1\""_s << u"true"_s;
        QTest::newRow("log-level number") << u"log-level"_s << u"2.5"_s << u"\"2.5\""_s;
    }
    void configMemberConversion()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        json object = json::object();
        // The value is parsed as JSON, so the quotes in a row matter: 7896 is a number and "7896"
        // with its quotes a text.
        object[key.toStdString()] = json::parse(value.toStdString());
        const ClashConfigEntity entity = ClashConfigEntity::fromJson(object);
        QCOMPARE(QString::fromStdString(entity.toJson()[key.toStdString()].dump()), expected);
    }

    void configEmptyObjectWritesAllKeysAsNull()
    {
        const ClashConfigEntity entity = ClashConfigEntity::fromJson(json::object());
        QVERIFY(entity == ClashConfigEntity{});
        const json written = entity.toJson();
        // The order is part of the check: a member added to the entity or moved in toJson must be
        // changed here too.
        const std::vector<std::string> expectedKeys{
            "port",      "socks-port",   "redir-port", "tproxy-port", "mixed-port", "authentication",
            "allow-lan", "bind-address", "mode",       "log-level",   "ipv6"};
        QVERIFY(keysOf(written) == expectedKeys);
        // Absent members are written as null and not left out.
        for (const auto &item : written.items())
            QVERIFY2(item.value().is_null(), item.key().c_str());
    }

    void configRoundTripAndUnknownKeys()
    {
        // "tun" and "extra" are not members of the entity; they must be ignored on reading and do
        // not come back on writing.
        const json input = parsed(R"({"port":7890,"socks-port":7891,"redir-port":0,"tproxy-port":0,
            "mixed-port":7896,"authentication":["u:p"],"allow-lan":false,"bind-address":"*","mode":"rule",
            "log-level":"info","ipv6":true,"tun":{"enable":false},"extra":1})");
        const ClashConfigEntity entity = ClashConfigEntity::fromJson(input);
        QCOMPARE(entity.mixedPort, 7896);
        QCOMPARE(entity.bindAddress, u"*"_s);
        QVERIFY(!entity.toJson().contains("tun"));
        // The second reading is compared with the entity and not with the input, because the
        // unknown keys are lost on the way.
        QVERIFY(ClashConfigEntity::fromJson(entity.toJson()) == entity);
    }

    void logEntity()
    {
        const ClashLogEntity entity =
            ClashLogEntity::fromJson(parsed(R"({"payload":"dial tcp","type":"warning"})"));
        QCOMPARE(entity.type, u"warning"_s);
        QCOMPARE(entity.payload, u"dial tcp"_s);
        // The input names payload first, yet type is written first: the order comes from toJson,
        // not from what was read.
        QCOMPARE(entity.toJson().dump(), R"({"type":"warning","payload":"dial tcp"})");
        QCOMPARE(ClashLogEntity::fromJson(json::object()).toJson().dump(), R"({"type":null,"payload":null})");
    }

    void registryBuildsRegisteredRecordsOnly()
    {
        const JsonConvert &convert = jsonConvert();
        // The count is exact, so registering another record type means changing this line.
        QCOMPARE(convert.convertFuncMap.size(), size_t(2));
        QVERIFY(convert.convertFuncMap.count("ClashConfigEntity") &&
                convert.convertFuncMap.count("ClashLogEntity"));

        const json log = parsed(R"({"type":"info","payload":"p"})");
        QCOMPARE(convert.asT<ClashLogEntity>(log)->payload, u"p"_s);
        const json config = parsed(R"({"mixed-port":"7896"})");
        // The registry leads to the same lenient conversion as fromJson, so the text "7896"
        // arrives as a number.
        QCOMPARE(convert.asT<ClashConfigEntity>(config)->mixedPort, 7896);

        {
            LogCapture capture;
            QVERIFY(!convert.asT<NotRegistered>(log));
            QCOMPARE(capture.lines().size(), 1);
            QVERIFY(capture.lines().first().contains(u" unimplemented"_s));
            QVERIFY(capture.lines().first().startsWith(u"asT<NotRegistered> "_s));
        }
        {
            LogCapture capture;
            // A registered type given the wrong shape also yields nothing and writes a single
            // debug line.
            QVERIFY(!convert.asT<ClashLogEntity>(json("not an object")));
            QCOMPARE(capture.lines().size(), 1);
        }
        {
            // Coercions that fail quietly write nothing; real-number and date parse errors do.
            LogCapture capture;
            QVERIFY(!convert.asT<qint64>(json("junk")));
            QVERIFY(capture.lines().isEmpty());
            QVERIFY(!convert.asT<double>(json("junk")));
            QVERIFY(!convert.asT<QDateTime>(json("yesterday")));
            // Two lines for two failures, the real number and the date; the whole-number attempt
            // before them added none.
            QCOMPARE(capture.lines().size(), 2);
        }
        QCOMPARE(convert.asT<double>(json("2.5")), 2.5);
        // The trailing Z fixes the time to UTC, so the expected seconds do not depend on the
        // machine's time zone.
        QCOMPARE(convert.asT<QDateTime>(json("2024-05-01T10:00:00Z"))->toSecsSinceEpoch(), 1714557600);
        QVERIFY(!convert.convert<QString>(nullptr));
        QVERIFY(!convert.convertListNotNull<QString>(nullptr));
    }

    // ---- panel records: strict type rules ----

    void wholeNumberRules_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("20") << u"20"_s << true;
        QTest::newRow("-5") << u"-5"_s << true;
        QTest::newRow("0") << u"0"_s << true;
        // The two ends of the signed 64-bit range are accepted, and the value one past the upper
        // end is refused, not wrapped to a negative.
        QTest::newRow("int64 max") << u"9223372036854775807"_s << true;
        QTest::newRow("int64 min") << u"-9223372036854775808"_s << true;
        QTest::newRow("past int64") << u"9223372036854775808"_s << false;
        QTest::newRow("19.9") << u"19.9"_s << false;
        // 20.0 and 1e3 are whole in value, but the parser stores them as real numbers, and the
        // rule goes by the stored type.
        QTest::newRow("20.0") << u"20.0"_s << false;
        QTest::newRow("1e3") << u"1e3"_s << false;
        QTest::newRow("text of digits") << u"\"20\""_s << false;
        QTest::newRow("true") << u"true"_s << false;
        QTest::newRow("list") << u"[20]"_s << false;
        QTest::newRow("object") << u"{}"_s << false;
        // Null is accepted as an absent member, so the row counts as accepted although there is no
        // price to compare.
        QTest::newRow("null reads absent") << u"null"_s << true;
    }
    void wholeNumberRules()
    {
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        // The row's text is pasted in unquoted; the row 20 gives
        // {"name":"Basic","month_price":20}.
        const std::string text = R"({"name":"Basic","month_price":)" + value.toStdString() + "}";
        QString error;
        const auto plan = Plan::fromJson(json::parse(text), &error);
        QCOMPARE(plan.has_value(), accepted);
        if (accepted) {
            QCOMPARE(plan->name, u"Basic"_s); // no partial record: the other members are there too
            // Comparing the dumped number with the row's own text shows that no digit was lost,
            // even at the ends of the range.
            if (value != u"null"_s)
                QCOMPARE(json(*plan->month_price).dump(), value.toStdString());
            else
                QVERIFY(!plan->month_price);
        } else {
            // The error must name the member at fault, not just report a failure.
            QVERIFY(error.contains(u"month_price"_s));
        }
    }

    void textRules_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("string") << u"\"a@b.c\""_s << true;
        QTest::newRow("empty string") << u"\"\""_s << true;
        QTest::newRow("number") << u"5"_s << false;
        QTest::newRow("bool") << u"false"_s << false;
        QTest::newRow("list") << u"[\"a\"]"_s << false;
    }
    void textRules()
    {
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        // Both records have email and plan_id, so one text serves the two. The plan_id is valid in
        // each row, which leaves email alone to decide the outcome.
        const std::string text = R"({"email":)" + value.toStdString() + R"(,"plan_id":1})";
        QCOMPARE(UserInfo::fromJson(json::parse(text)).has_value(), accepted);
        QCOMPARE(Subscribe::fromJson(json::parse(text)).has_value(), accepted);
    }

    void subscribeKeepsPlanAndNullExpiry_data()
    {
        QTest::addColumn<QString>("plan");
        // "plan" may hold any kind of JSON and is kept as it came, unlike the typed members around
        // it.
        QTest::newRow("object") << uR"({"name":"Pro","id":3,"nested":{"x":[1,2.5,"y"]}})"_s;
        QTest::newRow("list") << u"[1,\"two\",null]"_s;
        QTest::newRow("text") << u"\"Pro\""_s;
        QTest::newRow("real number") << u"2.5"_s;
        QTest::newRow("null") << u"null"_s;
    }
    void subscribeKeepsPlanAndNullExpiry()
    {
        QFETCH(QString, plan);
        const std::string text = R"({"d":1,"u":2,"email":"a@b.c","expired_at":null,"plan":)" +
                                 plan.toStdString() +
                                 R"(,"plan_id":3,"reset_day":null,"subscribe_url":"https://s/x?token=t"})";
        const auto subscribe = Subscribe::fromJson(json::parse(text));
        QVERIFY(subscribe);
        QVERIFY(!subscribe->expired_at);
        // A null plan reads as absent and not as a stored JSON null.
        QCOMPARE(subscribe->plan.has_value(), plan != u"null"_s);
        // Dumping both sides also compares the order of nested members, which a reader that sorted
        // keys would change.
        if (subscribe->plan)
            QCOMPARE(subscribe->plan->dump(), json::parse(plan.toStdString()).dump());
        // Written and read back: the same record, including "plan" and the absent members.
        const auto again = Subscribe::fromJson(json::parse(subscribe->toJson().dump()));
        QVERIFY(again);
        QVERIFY(*again == *subscribe);
    }

    void roundTripFullRecords()
    {
        Plan plan;
        plan.capacity_limit = 10;
        plan.content = u"<b>fast</b><br/>line"_s;
        plan.id = 7;
        plan.month_price = 1990;
        plan.name = u"月付"_s;
        // The largest 64-bit value would not survive a detour through a double, so it shows that
        // the number stays an integer both ways.
        plan.year_price = std::numeric_limits<qint64>::max();
        plan.show = 1;
        const auto planBack = Plan::fromJson(json::parse(plan.toJson().dump()));
        QVERIFY(planBack && *planBack == plan);

        UserInfo user;
        user.email = u"ü@example.com"_s;
        // This does not fit in 32 bits, so a narrower integer anywhere on the way would show up as
        // a difference.
        user.transfer_enable = 107374182400;
        user.commission_balance = -1;
        user.avatar_url = u""_s;
        const auto userBack = UserInfo::fromJson(json::parse(user.toJson().dump()));
        QVERIFY(userBack && *userBack == user);
        QCOMPARE(user.toString(), QString::fromStdString(toJsonText(user.toJson())));
        // Pins three things at once: the member order, no spaces between tokens, and ü written as
        // itself and not as an escape.
        QVERIFY(
            user.toString().startsWith(u"{\"email\":\"ü@example.com\",\"transfer_enable\":107374182400,"_s));
    }

    void emptyObjectReadsAllAbsent()
    {
        const auto plan = Plan::fromJson(json::object());
        const auto subscribe = Subscribe::fromJson(json::object());
        const auto user = UserInfo::fromJson(json::object());
        // Missing members are no error even under the strict rules; they leave the record equal to
        // a default one.
        QVERIFY(plan && *plan == Plan{});
        QVERIFY(subscribe && *subscribe == Subscribe{});
        QVERIFY(user && *user == UserInfo{});

        // This is also true for an object without members, so the size and key checks beside it
        // are needed to show that the nulls are really written.
        const auto allNull = [](const json &object) {
            return std::all_of(object.begin(), object.end(), [](const json &v) { return v.is_null(); });
        };
        const json planJson = plan->toJson();
        // For the plan, the number of members and the first and last key stand in for the full
        // list that the other two records get.
        QCOMPARE(planJson.size(), size_t(21));
        QVERIFY(allNull(planJson));
        QCOMPARE(keysOf(planJson).front(), "capacity_limit");
        QCOMPARE(keysOf(planJson).back(), "year_price");
        const std::vector<std::string> subscribeKeys{
            "d",       "u",         "email",         "expired_at", "plan",
            "plan_id", "reset_day", "subscribe_url", "token",      "transfer_enable",
            "uuid"};
        QVERIFY(keysOf(subscribe->toJson()) == subscribeKeys);
        QVERIFY(allNull(subscribe->toJson()));
        const std::vector<std::string> userKeys{"email",      "transfer_enable",    "created_at",
                                                "expired_at", "commission_balance", "plan_id",
                                                "uuid",       "avatar_url",         "last_login_at"};
        QVERIFY(keysOf(user->toJson()) == userKeys);
        QVERIFY(allNull(user->toJson()));
    }

    void planListIsAllOrNothing()
    {
        // An empty array is a valid list with no plans, which differs from the failures below that
        // return nothing.
        QCOMPARE(Plan::listFromJson(json::array())->size(), 0);
        const auto two = Plan::listFromJson(parsed(R"([{"id":2,"name":"b"},{"id":1,"name":"a"}])"));
        QVERIFY(two);
        QCOMPARE(two->at(0).id, 2); // panel order kept
        // The second id is a real number, so the good first plan is dropped with it; callers never
        // see a shortened list.
        QVERIFY(!Plan::listFromJson(parsed(R"([{"id":1},{"id":1.5}])")));
        QVERIFY(!Plan::listFromJson(parsed(R"([{"id":1},3])")));
        // A single plan outside an array is refused and not treated as a list of one.
        QVERIFY(!Plan::listFromJson(parsed(R"({"id":1})")));
    }

    // ---- outside JSON: the hostile-input table ----

    void hostileInput_data()
    {
        QTest::addColumn<int>("index");
        const auto &inputs = test::hostileJsonInputs();
        // Rows carry an index instead of the input, so large texts are not copied into the test
        // table.
        for (int i = 0; i < inputs.size(); ++i)
            QTest::newRow(inputs[i].name) << i;
    }
    void hostileInput()
    {
        QFETCH(int, index);
        const test::HostileInput &input = test::hostileJsonInputs().at(index);
        const auto value = parseJson(input.text);
        switch (input.kind) {
        case test::HostileInput::Kind::invalid:
            QVERIFY(!value);
            return;
        case test::HostileInput::Kind::notObject:
            // Text such as a bare list can be valid JSON and still be no record. The strict
            // readers refuse it, while the lenient one returns a default entity.
            QVERIFY(value && !value->is_object());
            QVERIFY(!UserInfo::fromJson(*value));
            QVERIFY(!Subscribe::fromJson(*value));
            QVERIFY(!Plan::fromJson(*value));
            QVERIFY(ClashConfigEntity::fromJson(*value) == ClashConfigEntity{});
            return;
        case test::HostileInput::Kind::object:
            break;
        }
        QVERIFY(value && value->is_object());
        const auto user = UserInfo::fromJson(*value);
        const auto subscribe = Subscribe::fromJson(*value);
        ClashConfigEntity::fromJson(*value); // lenient: must simply not fail
        // The branch is chosen by the start of the row's name, so renaming that row changes what
        // is expected of it. It is well formed apart from its size and must be read whole, with an
        // email of 50 << 20 = 52428800 characters; the other object rows must be refused by both
        // records.
        if (QByteArray(input.name).startsWith("50 MB")) {
            QVERIFY(user && subscribe);
            QCOMPARE(user->email->size(), qsizetype(50 << 20));
        } else {
            QVERIFY(!user);
            QVERIFY(!subscribe);
        }
    }

    void depthCapBoundary()
    {
        // Builds lists nested to the given depth: 2 gives [[]].
        const auto nested = [](int depth) {
            return std::string(size_t(depth), '[') + std::string(size_t(depth), ']');
        };
        // The limit itself is still accepted and one level more is refused, so an off-by-one in
        // the depth count fails one of these two lines.
        QVERIFY(parseJson(nested(kMaxJsonDepth)));
        QVERIFY(!parseJson(nested(kMaxJsonDepth + 1)));
        QVERIFY(parseJson(std::string_view("{\"a\":1}")));
    }
};

// The GUI-less main is enough because no test needs a window. The moc output is included below
// because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(RecordsTest)
#include "test_records.moc"
