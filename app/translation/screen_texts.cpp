#include "translation/screen_texts.h"

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
QMap<QString, TranslationMap> buildTexts()
{
    // The account screens: sign-in, the user page and the shop.
    const QPair<QString, QString> english[] = {
        {u"邮箱格式不正确"_s, u"Invalid email!"_s},
        {u"密码太短"_s, u"Password is too short!"_s},
        {u"两次输入的密码不一致"_s, u"Passwords do not match!"_s},
        {u"密码长度不能小于8位"_s, u"The password must be at least 8 characters"_s},
        {u"登录过程中发生错误，请稍后重试"_s, u"Something went wrong while signing in, please try again later"_s},
        {u"注册过程中发生错误，请稍后重试"_s, u"Something went wrong while signing up, please try again later"_s},
        {u"无法获取官网地址，请稍后重试"_s, u"Could not get the website address, please try again later"_s},
        {u"开启系统代理失败"_s, u"Could not turn on the system proxy"_s},
        {u"关闭系统代理失败"_s, u"Could not turn off the system proxy"_s},
        {u"代理配置尚未加载"_s, u"the proxy configuration has not loaded yet"_s},
        {u"正在切换系统代理"_s, u"Switching the system proxy"_s},
        {u"正在加载订阅信息"_s, u"Loading the subscription"_s},
        {u"暂时无法获取订阅信息"_s, u"The subscription cannot be loaded right now"_s},
        {u"重试"_s, u"Retry"_s},
        {u"续费"_s, u"Renew"_s},
        {u"确定要退出登录吗？"_s, u"Sign out of this account?"_s},
        {u"取消"_s, u"Cancel"_s},
        {u"确认退出"_s, u"Sign out"_s},
        {u"退出登录"_s, u"Sign out"_s},
        {u"页面地址加载中，请稍候"_s, u"The page address is still loading"_s},
        {u"无法获取页面地址，请稍后重试"_s, u"The page address could not be found, please try again later"_s},
        {u"正在加载套餐"_s, u"Loading plans"_s},
        {u"暂无可购买的套餐"_s, u"No plans available"_s},
        {u"套餐加载失败"_s, u"The plans could not be loaded"_s},
        {u"请检查网络后重试"_s, u"Check the network and try again"_s},
        {u"当前套餐"_s, u"Current plan"_s},
    };
    TranslationMap en;
    for (const auto &[key, text] : english)
        en.insert(key, text);
    return {{u"en_US"_s, en}};
}
} // namespace

const QMap<QString, TranslationMap> &ScreenTexts::keys()
{
    static const QMap<QString, TranslationMap> table = buildTexts();
    return table;
}

} // namespace tavren
