/*
 * Rewrites a proxy core's configuration so that it listens on loopback and answers its control
 * interface only for one per-run secret, and builds the HTTP client that presents that secret. The
 * text is first edited line by line, then parsed to prove the result; if the proof fails it is
 * rebuilt from the parsed YAML. Configuration and client agree only when the caller passes
 * controlSecret() as the secret. Two further helpers write files and make directories with
 * owner-only permissions.
 */
#include "service/clash/local_core_access.h"

#include "runtime/logging.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QRegularExpression>
#include <QStringList>

#include <yaml-cpp/yaml.h>

#include <array>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace tavren {

namespace {

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool controlKey(const std::string &key)
{
    // rfind with position 0 can match only at the start, so it is a prefix test:
    // "external-controller-tls" and "external-ui-url" count too.
    return key == "secret" || key.rfind("external-controller", 0) == 0 || key.rfind("external-ui", 0) == 0;
}

bool replacedKey(const std::string &key)
{
    // Wider than controlKey() because restricted() must still accept allow-lan and bind-address,
    // which the local lines put back.
    return controlKey(key) || key == "allow-lan" || key == "bind-address";
}

// Whether the parsed text says what the core must run with.
bool restricted(const YAML::Node &root, const std::string &secret)
{
    if (!root.IsMap())
        return false;
    int secrets = 0;
    for (const auto &entry : root) {
        const std::string key = entry.first.as<std::string>();
        if (key == "secret")
            ++secrets;
        else if (controlKey(key))
            return false;
    }
    // Compares the scalar's text, so only the exact spelling "false" passes. A missing key makes
    // IsScalar() throw a YAML::Exception, which restrictToLocalUse() catches.
    return secrets == 1 && root["secret"].IsScalar() && root["secret"].Scalar() == secret &&
           root["allow-lan"].IsScalar() && root["allow-lan"].Scalar() == "false" &&
           root["bind-address"].IsScalar() && root["bind-address"].Scalar() == "127.0.0.1";
}

QString localLines(const QByteArray &secret)
{
    return u"allow-lan: false\nbind-address: 127.0.0.1\nsecret: "_s + QString::fromLatin1(secret) + u"\n"_s;
}

// Line edit: drops each top-level line of a replaced key with the lines that continue its value,
// and puts the local lines after the top-level mixed port (or first).
QString editLines(const QString &text, const QByteArray &secret)
{
    static const QRegularExpression topKey(u"^(?:\"([^\"]*)\"|'([^']*)'|([^\\s#:'\"][^:]*?))\\s*:(?:\\s|$)"_s);
    const QStringList lines = text.split(u'\n');
    QStringList kept;
    bool dropping = false;
    int portLine = -1;
    for (const QString &line : lines) {
        // Indented, a comment, or a list item at the key's own indentation.
        const bool continuation = !line.isEmpty() && (line.at(0).isSpace() || line.startsWith(u'#') ||
                                                      line == u"-"_s || line.startsWith(u"- "_s));
        // Blank and comment lines after a dropped key go with it, up to the next top-level line.
        if (dropping && (line.isEmpty() || continuation))
            continue;
        dropping = false;
        const auto match = topKey.match(line);
        if (match.hasMatch()) {
            // One group fills per spelling of the key: double-quoted, single-quoted or plain.
            QString key = match.captured(1);
            if (key.isEmpty())
                key = match.captured(2);
            if (key.isEmpty())
                key = match.captured(3).trimmed();
            if (replacedKey(key.toStdString())) {
                dropping = true;
                continue;
            }
            // The first mixed port wins. The index counts kept lines, since dropped ones shift the
            // positions.
            if (key == u"mixed-port"_s && portLine < 0)
                portLine = int(kept.size());
        }
        kept.append(line);
    }
    QString local = localLines(secret);
    // join() adds the newline after this element again.
    local.chop(1);
    // With "mixed-port: 7890", "allow-lan: true", "mode: rule", two lines are kept and portLine is
    // 0, so the local lines go in at 1, before "mode: rule".
    kept.insert(portLine < 0 ? 0 : portLine + 1, local);
    return kept.join(u'\n');
}

} // namespace

QByteArray controlSecret()
{
    // Initialised once, even with concurrent first calls. Eight 32-bit words give 32 bytes, so 64
    // hex characters, and the logging code gets the value before any caller does.
    static const QByteArray secret = [] {
        std::array<quint32, 8> words{};
        QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
        const QByteArray value =
            QByteArray(reinterpret_cast<const char *>(words.data()), qsizetype(sizeof words)).toHex();
        rememberLogSecret(QString::fromLatin1(value));
        return value;
    }();
    return secret;
}

HttpHeaders controlHeaders()
{
    return {{QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + controlSecret()}};
}

HttpClientOptions controlClientOptions(std::chrono::milliseconds connect, std::chrono::milliseconds request)
{
    HttpClientOptions options;
    options.headers = controlHeaders();
    options.connectTimeout = connect;
    options.totalTimeout = request;
    return options;
}

HttpClient &controlClient()
{
    static HttpClient client(controlClientOptions(std::chrono::seconds(3), std::chrono::seconds(10)));
    return client;
}

QString restrictToLocalUse(const QString &text, const QByteArray &secret)
{
    const std::string wanted = secret.toStdString();
    const QString edited = editLines(text, secret);
    try {
        const QByteArray bytes = edited.toUtf8();
        // The parsed result decides, not the edit: a leftover control key or a syntax error leads
        // to the rewrite from the original text.
        if (restricted(YAML::Load(std::string(bytes.constData(), size_t(bytes.size()))), wanted))
            return edited;
    } catch (const YAML::Exception &) {
        // a text the line edit cannot handle: rewritten below
    }
    try {
        const QByteArray bytes = text.toUtf8();
        YAML::Node root = YAML::Load(std::string(bytes.constData(), size_t(bytes.size())));
        if (root.IsNull())
            root = YAML::Node(YAML::NodeType::Map);
        if (root.IsMap()) {
            YAML::Node result(YAML::NodeType::Map);
            for (const auto &entry : root) {
                const std::string key = entry.first.as<std::string>();
                if (replacedKey(key))
                    continue;
                result[key] = entry.second;
                if (key == "mixed-port") {
                    result["allow-lan"] = false;
                    result["bind-address"] = "127.0.0.1";
                    result["secret"] = wanted;
                }
            }
            // Without a mixed port the loop never added the settings, so they go last.
            if (!result["secret"]) {
                result["allow-lan"] = false;
                result["bind-address"] = "127.0.0.1";
                result["secret"] = wanted;
            }
            YAML::Emitter out;
            out << result;
            if (out.good())
                return QString::fromUtf8(out.c_str(), qsizetype(out.size())) + u"\n"_s;
        }
    } catch (const YAML::Exception &) {
        // not a configuration: see below
    }
    // Not a map: the core refuses it, and with these lines in front it cannot read it as one.
    return localLines(secret) + text;
}

void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    // Written beside it and renamed over it: a reader (the core, a profile switch) meets the old
    // file or the new one, never half of one.
    QSaveFile file(path);
    // Permissions are set before the first byte is written, so the content is never in a file open
    // to others. A short write counts as failure, and without commit() the old file stays.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kPrivateFile) ||
        file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error((u"cannot write "_s + path + u": "_s + file.errorString()).toStdString());
}

bool makePrivateDirectory(const QString &path)
{
    // mkpath() also succeeds for an existing directory, which is then narrowed too. Parents keep
    // their own permissions.
    return QDir().mkpath(path) &&
           QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace tavren
