/*
 * Turns text keys into the wording of a locale. The rows are split once into a Chinese and an
 * English map that are only read afterwards; Translator::tr searches them first, then ScreenTexts,
 * and hands back the key itself when both lack it. trParams fills the "@name" marks in whatever tr
 * returned. The current locale is one value behind a mutex, and the translate helpers copy it for
 * every lookup, so a change shows from the next lookup on.
 */
#include "translation/clash_translation.h"
#include "translation/screen_texts.h"

#include <mutex>

using namespace Qt::StringLiterals;

namespace tavren {

// Keeps the key list and the hash in step. The contains() test has to come before the hash insert:
// afterwards the key would be found every time and m_keys would never grow.
void TranslationMap::insert(const QString &key, const QString &value)
{
    if (!m_values.contains(key))
        m_keys.append(key);
    m_values.insert(key, value);
}

namespace {

// SameAsKey puts an entry into the English map whose text is the key itself. Absent leaves the key
// out of that map, so an English lookup goes on to ScreenTexts and ends with the key as written.
enum class EnUs { Absent, SameAsKey };

// One text key with its Chinese text and its English text, if English has the key at all.
struct Row {
    Row(QString k, QString z, QString e) : key(std::move(k)), zh(std::move(z)), en(std::move(e)) {}
    Row(QString k, QString z, EnUs e) : key(std::move(k)), zh(std::move(z)), inEn(e == EnUs::SameAsKey)
    {
        // Copies from the member, because the parameter k has already been moved from.
        if (inEn)
            en = key;
    }

    QString key;
    QString zh;
    QString en;
    bool inEn = true;
};

QMap<QString, TranslationMap> buildTable()
{
    constexpr auto Same = EnUs::SameAsKey;
    constexpr auto None = EnUs::Absent;
    // In the order of the Chinese map; English keeps the same relative order.
    const Row rows[] = {
        {u"http_port"_s, u"HTTP 端口"_s, u"HTTP Port"_s},
        {u"socks_port"_s, u"SOCKS5 端口"_s, u"SOCKS5 Port"_s},
        {u"allow_lan"_s, u"允许局域网连接"_s, u"Allow LAN"_s},
        {u"mode"_s, u"模式"_s, u"Mode"_s},
        {u"log_level"_s, u"日志等级"_s, u"Log Level"_s},
        {u"proxies"_s, u"代理"_s, u"Proxies"_s},
        {u"Settings"_s, u"设置"_s, Same},
        {u"Test Delay"_s, u"测试延迟"_s, Same},
        {u"Current using"_s, u"当前使用 @name"_s, u"Current using @name"_s},
        {u"clash is running as system proxy now. Enjoy."_s, u"clash 已作为系统代理运行，尽情使用吧。"_s,
         Same},
        {u"No Logs currently / Connecting to clash log daemon..."_s,
         u"暂无日志 / 正在连接 clash 日志服务..."_s, Same},
        {u"Log is running. Any logs will show below."_s, u"日志记录中，日志将显示在下方。"_s, Same},
        {u"Update and apply settings success!"_s, u"设置已更新并生效！"_s, Same},
        {u"Update failed, please retry!"_s, u"更新失败，请重试！"_s, Same},
        {u"Updating"_s, u"正在更新"_s, Same},
        {u"set clash as system proxy"_s, u"将 clash 设为系统代理"_s, Same},
        {u"No Proxies"_s, u"没有代理"_s, Same},
        {u"Select a profile to show proxies."_s, u"请选择一个配置以显示代理。"_s, Same},
        {u"switch to name success."_s, u"@name 设置成功"_s, u"switch to @name success."_s},
        {u"Proxy"_s, u"代理"_s, Same},
        {u"Profile"_s, u"配置"_s, Same},
        {u"Setting"_s, u"设置"_s, Same},
        {u"Log"_s, u"日志"_s, Same},
        {u"About"_s, u"关于"_s, Same},
        {u"Download"_s, u"下载"_s, Same},
        {u"Upload"_s, u"上传"_s, Same},
        {u"add a subcription link."_s, u"添加订阅链接。"_s, Same},
        {u"update subscription"_s, u"更新订阅"_s, Same},
        {u"Input a valid subscription link url"_s, u"请输入有效的订阅链接"_s, Same},
        {u"What is your config name"_s, u"请输入配置名称"_s, Same},
        {u"set to default profile"_s, u"设为默认配置"_s, None},
        {u"already default profile"_s, u"已是默认配置"_s, None},
        {u"delete this profile"_s, u"删除此配置"_s, None},
        {u"switch to this profile"_s, u"切换到此配置"_s, None},
        {u"DELETE"_s, u"删除"_s, None},
        {u"Cancel"_s, u"取消"_s, None},
        {u"Success"_s, u"成功"_s, Same},
        {u"update yaml config success!"_s, u"更新 yaml 配置成功！"_s, None},
        {u"update yaml config failed! Please check yaml file."_s, u"更新 yaml 配置失败！请检查 yaml 文件。"_s,
         None},
        {u"You can't delete a profile which is in use!"_s, u"不能删除正在使用的配置！"_s, None},
        {u"Please switch to another profile first"_s, u"请先切换到其他配置"_s, None},
        {u"No profile, please add profiles by ADD button below."_s,
         u"暂无配置，请点击下方的添加按钮添加配置。"_s, None},
        {u"version:"_s, u"版本：@version"_s, u"version: @version"_s},
        {u"Author:"_s, u"作者：@name"_s, u"Author: @name"_s},
        {u"check for update"_s, u"检查更新"_s, None},
        {u"Enable IPv6"_s, u"启用 IPv6"_s, None},
        {u"System"_s, u"系统"_s, None},
        {u"Set as system proxy"_s, u"设为系统代理"_s, None},
        {u"Start with system"_s, u"开机启动"_s, None},
        {u"Hide window when start clash"_s, u"启动时隐藏窗口"_s, None},
        {u"direct"_s, u"直连"_s, None},
        {u"rule"_s, u"规则"_s, None},
        {u"global"_s, u"全局"_s, None},
        {u"Mixed proxy port"_s, u"混合代理端口"_s, None},
        {u"Enter custom port for mixed proxy port"_s, u"输入自定义混合代理端口"_s, None},
        {u"Enter custom port for redir proxy port"_s, u"输入自定义透明代理端口"_s, None},
        {u"no a valid port"_s, u"不是有效的端口"_s, None},
        {u"Redir proxy port"_s, u"透明代理端口"_s, None},
        {u"HTTP proxy port"_s, u"HTTP 代理端口"_s, None},
        {u"Enter custom port for HTTP proxy port"_s, u"输入自定义 HTTP 代理端口"_s, None},
        {u"Socks5 proxy port"_s, u"Socks5 代理端口"_s, None},
        {u"Enter custom port for Socks5 proxy port"_s, u"输入自定义 Socks5 代理端口"_s, None},
        {u"Loading"_s, u"加载中"_s, None},
        {u"Proxy mode"_s, u"代理模式"_s, None},
        {u"Show clash"_s, u"显示 clash"_s, None},
        {u"Exit clash"_s, u"退出 clash"_s, None},
        {u"click to set clash as system proxy"_s, u"点击将 clash 设为系统代理"_s, None},
        {u"Not system proxy yet."_s, u"尚未设为系统代理。"_s, None},
        {u"Unset system proxy"_s, u"取消系统代理"_s, None},
        {u"click to reset system proxy"_s, u"点击重置系统代理"_s, None},
        {u"Download speed"_s, u"下载：@speed"_s, u"Download: @speed"_s},
        {u"Upload speed"_s, u"上传：@speed"_s, u"Upload: @speed"_s},
        {u"System proxy now."_s, u"已设为系统代理。"_s, None},
        {u"Already running."_s, u"clash 已在运行。"_s, u"clash is already running."_s},
        {u"clash is running or ports is in use"_s, u"正在退出。"_s, u"Exiting."_s},
        {u"Dark Theme"_s, u"深色主题"_s, None},
        {u"not a valid config file"_s, u"不是有效的配置文件，请输入有效的 clash yaml 链接。"_s,
         u"not a valid config file, please input a valid clash yaml link."_s},
        {u"Error"_s, u"错误"_s, Same},
        {u"Is running"_s, u"TavrenPro正在运行"_s, u"clash is now running."_s},
        {u"Copy link"_s, u"复制订阅链接"_s, u"Copy Subscribe Link"_s},
        {u"Connections"_s, u"连接"_s, Same},
        {u"No Connections"_s, u"暂无活动连接"_s, u"No Active Connections yet"_s},
        {u"Close all connections"_s, u"关闭所有连接"_s, Same},
        {u"Close"_s, u"关闭"_s, Same},
        {u"Cannot use this special name"_s, u"不能使用此特殊名称"_s, Same},
        {u"Open config folder"_s, u"打开配置文件夹"_s, Same},
        {u"Test complete."_s, u"测试完成。"_s, None},
        {u"Set update interval"_s, u"设置更新间隔"_s, None},
        {u"Your profile contains RULE-SET which needs to convert to the profile supported by open source clash"_s,
         u"您的配置包含 RULE-SET，需要转换为开源版 clash 支持的配置"_s, None},
        {u"Continue anyway"_s, u"仍然继续"_s, None},
        {u"OK"_s, u"好的"_s, None},
        {u"Convert profile"_s, u"转换配置"_s, None},
        {u"Converting"_s, u"正在转换"_s, None},
        {u"Payment success, please logout and login again"_s, u"支付成功，请重新登录以使用最新的订阅"_s,
         u"Payment success, please logout and login again to use the latest subscription"_s},
        {u"Network connection issue, please try again after toggling proxy"_s,
         u"网络连接问题，请尝试开/关代理后重试"_s,
         u"Network connection issue, please try again after toggling proxy on/off"_s},
    };

    TranslationMap zh;
    TranslationMap en;
    // One pass fills both maps, which is what gives them the same relative order. "Settings" lands
    // in both, while "DELETE" is marked None and lands only in the Chinese one.
    for (const Row &row : rows) {
        zh.insert(row.key, row.zh);
        if (row.inEn)
            en.insert(row.key, row.en);
    }
    QMap<QString, TranslationMap> table;
    // These names must have the form that Translator::localeKey produces, or the exact match in
    // lookUp misses them.
    table.insert(u"en_US"_s, en);
    table.insert(u"zh_CN"_s, zh);
    return table;
}

// Works on its own copy of the text, one parameter after another: "Current using @name" with name
// = "A" becomes "Current using A".
QString applyParams(QString text, const TranslationParams &params)
{
    // Each round searches the result of the one before, so a value that itself contains a later
    // parameter's "@name" is filled in too. A name must not be the beginning of a later one:
    // "@day" would also match inside "@days".
    for (const auto &[name, value] : params)
        text.replace(u'@' + name, value);
    return text;
}

// Guards currentLocaleValue. Both accessors lock it, and the reader gets a copy, so no caller
// holds a reference to the value after the lock is released.
std::mutex currentLocaleMutex;
std::optional<QLocale> currentLocaleValue;

} // namespace

const QMap<QString, TranslationMap> &ClashTranslations::keys()
{
    // A local static is initialised once even when several threads arrive together, and the
    // returned reference stays valid until the program shuts down.
    static const QMap<QString, TranslationMap> table = buildTable();
    return table;
}

QString Translator::localeKey(const QLocale &locale)
{
    return QLocale::languageToCode(locale.language()) + u'_' + QLocale::territoryToCode(locale.territory());
}

namespace {
// The key's text in `table` for `locale`: its own country first, then another country of the
// same language (en_GB reads en_US, zh_TW reads zh_CN). Null when the table has none.
QString lookUp(const QMap<QString, TranslationMap> &table, const QLocale &locale, const QString &key)
{
    // The exact country wins only if it has this key; a country map lacking the key does not stop
    // the search among the language's other countries.
    const auto exact = table.constFind(Translator::localeKey(locale));
    if (exact != table.cend() && exact->contains(key))
        return exact->value(key);
    const QString language = QLocale::languageToCode(locale.language());
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        // For zh_TW the language is "zh" and the part of "zh_CN" before the underscore is also
        // "zh", so that map answers. The QMap is walked in key order, so with several countries of
        // one language the first in that order holding the key wins.
        if (it.key().section(u'_', 0, 0) == language && it->contains(key))
            return it->value(key);
    }
    // Null means "not found" to tr(), which tests isNull(); an entry with an empty but non-null
    // text would count as found.
    return QString();
}
} // namespace

// The order decides for a key present in both tables: ClashTranslations wins. A locale in neither
// table, such as fr_FR, shows every key as written, which is mostly English for the first table's
// keys and Chinese for those of ScreenTexts.
QString Translator::tr(const QString &key) const
{
    if (!m_locale)
        return key;
    if (const QString text = lookUp(ClashTranslations::keys(), *m_locale, key); !text.isNull())
        return text;
    if (const QString text = lookUp(ScreenTexts::keys(), *m_locale, key); !text.isNull())
        return text;
    return key;
}

// The marks are filled even when no entry was found. Chinese relies on this for ScreenTexts:
// "切换节点失败: @name" comes back as the key and still gets its name.
QString Translator::trParams(const QString &key, const TranslationParams &params) const
{
    return applyParams(tr(key), params);
}

void Translator::setCurrentLocale(std::optional<QLocale> locale)
{
    const std::lock_guard lock(currentLocaleMutex);
    currentLocaleValue = std::move(locale);
}

std::optional<QLocale> Translator::currentLocale()
{
    const std::lock_guard lock(currentLocaleMutex);
    return currentLocaleValue;
}

QString TranslationBridge::tr(const QString &key) const
{
    return translate(key);
}

QString TranslationBridge::trParams(const QString &key, const QVariantMap &params) const
{
    TranslationParams ordered;
    ordered.reserve(params.size());
    // A QVariantMap iterates sorted by name, so "total" is applied before "used" however QML wrote
    // them. Values go through toString(): the number 3 becomes "3", and a value that has no text
    // form becomes an empty string, which removes its mark.
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        ordered.append({it.key(), it.value().toString()});
    return translateParams(key, ordered);
}

} // namespace tavren
