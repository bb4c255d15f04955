/*
 * Supplies the English wording for screens that use their Chinese text as the lookup key. The
 * pairs are loaded once into a map under "en_US", which Translator::tr searches only after
 * ClashTranslations' table has no answer. No Chinese map is needed: under a Chinese locale the
 * search finds nothing here and tr returns the key, which is already the text to show. A screen
 * and this table are therefore tied together by the exact characters of the key.
 */
#include "translation/screen_texts.h"

using namespace Qt::StringLiterals;

namespace tavren {

namespace {
// A key has to match the text asked for character by character, including punctuation, full-width
// signs and trailing spaces. "代理服务无法启动" and "代理服务无法启动: " are two separate entries, and the second
// one's English also ends in a colon and a space. Rewording a Chinese text on a screen means
// changing its key here as well; otherwise English users see the Chinese. Marks such as @done and
// @total must be spelled the same on both sides, because the parameters are filled in after the
// lookup, but they may stand in another order in the sentence.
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
        // The main screen and the tray.
        {u"首页"_s, u"Home"_s},
        {u"商店"_s, u"Shop"_s},
        {u"我的"_s, u"Me"_s},
        {u"显示窗口"_s, u"Show window"_s},
        {u"退出"_s, u"Exit"_s},
        {u"未选择节点"_s, u"No node selected"_s},
        {u"当前节点: "_s, u"Node: "_s},
        {u"系统代理已开启"_s, u"System proxy on"_s},
        {u"系统代理已关闭"_s, u"System proxy off"_s},
        // the core service's toasts
        {u"获取节点配置失败: "_s, u"Could not load the nodes: "_s},
        {u"使用缓存配置，节点可能不是最新"_s, u"Using the cached configuration: the nodes may be out of date"_s},
        {u"代理核心没有响应，配置未能切换"_s, u"The proxy core did not answer: the configuration was not switched"_s},
        // splash screen
        {u"正在启动..."_s, u"Starting..."_s},
        {u"初始化基础服务..."_s, u"Starting basic services..."_s},
        {u"获取节点配置..."_s, u"Loading nodes..."_s},
        {u"启动代理服务..."_s, u"Starting the proxy service..."_s},
        {u"准备界面..."_s, u"Preparing the screens..."_s},
        {u"高可用启动完成"_s, u"Started"_s},
        {u"缓存模式启动完成"_s, u"Started from the cache"_s},
        {u"初始化失败，请重试"_s, u"Start-up failed, please retry"_s},
        {u"初始化失败: "_s, u"Start-up failed: "_s},
        // connect page
        {u"系统代理"_s, u"System proxy"_s},
        {u"全局模式"_s, u"Global mode"_s},
        {u"规则模式"_s, u"Rule mode"_s},
        {u"选择节点"_s, u"Choose a node"_s},
        {u"发现新版本"_s, u"New version available"_s},
        {u"为了您更好的使用体验，请及时更新"_s, u"Please update for the best experience"_s},
        {u"下次再说"_s, u"Later"_s},
        {u"立即更新"_s, u"Update now"_s},
        // proxy page
        {u"返回"_s, u"Back"_s},
        {u"节点选择"_s, u"Nodes"_s},
        {u"延迟测试"_s, u"Test delays"_s},
        {u"更新节点信息"_s, u"Update nodes"_s},
        {u"开始延迟测试..."_s, u"Testing delays..."_s},
        {u"延迟测试完成"_s, u"Delay test done"_s},
        {u"开始更新节点..."_s, u"Updating nodes..."_s},
        {u"节点更新完成"_s, u"Nodes updated"_s},
        {u"搜索节点"_s, u"Search nodes"_s},
        {u"超时"_s, u"Timeout"_s},
        {u"失败"_s, u"Failed"_s},
        {u"完成"_s, u"Done"_s},
        {u"排序"_s, u"Sort"_s},
        {u"默认顺序"_s, u"Default order"_s},
        {u"按名称"_s, u"By name"_s},
        {u"按延迟"_s, u"By delay"_s},
        {u"没有匹配的节点"_s, u"No matching nodes"_s},
        {u"当前模式没有可选的节点组"_s, u"This mode has no node group to choose from"_s},
        {u"换一种模式，或更新节点信息"_s, u"Switch the mode, or update the nodes"_s},
        {u"测试中 @done/@total"_s, u"Testing @done/@total"_s},
        {u"切换节点失败: @name"_s, u"Could not switch to node: @name"_s},
        {u"最近 60 秒的速度"_s, u"Speed over the last 60 seconds"_s},
        // login page
        {u"登录"_s, u"Sign in"_s},
        {u"注册"_s, u"Sign up"_s},
        {u"提交"_s, u"Submit"_s},
        {u"邮箱"_s, u"Email"_s},
        {u"密码"_s, u"Password"_s},
        {u"确认密码"_s, u"Confirm password"_s},
        {u"邀请码(选填)"_s, u"Invite code (optional)"_s},
        {u"重置密码"_s, u"Reset password"_s},
        {u"请填写邀请码, 没有可留空"_s, u"Enter an invite code, or leave it empty"_s},
        {u"输入邮箱后点击跳转到官网重置密码"_s, u"Enter your email, then reset the password on the website"_s},
        {u"忘记密码(可跳转到最新官网地址)"_s, u"Forgot password (opens the website)"_s},
        {u"去官网重置密码"_s, u"Reset on the website"_s},
        {u"网络连接问题？"_s, u"Network problems?"_s},
        {u"检测到本地有缓存数据，可以离线使用基本功能"_s, u"Cached data found: the basic functions work offline"_s},
        {u"离线使用"_s, u"Use offline"_s},
        {u"代理服务无法启动"_s, u"The proxy service cannot start"_s},
        {u"用户名或密码错误，请检查后重试"_s, u"Wrong email or password, please check and retry"_s},
        {u"网络连接失败，请检查网络设置"_s, u"Network connection failed, please check your network"_s},
        {u"服务器暂时不可用，请稍后重试"_s, u"The server is unavailable, please retry later"_s},
        {u"账户已被禁用，请联系客服"_s, u"This account is disabled, please contact support"_s},
        {u"请求超时，请检查网络连接"_s, u"The request timed out, please check your network"_s},
        {u"登录失败，请稍后重试"_s, u"Sign-in failed, please retry later"_s},
        {u"登录请求超时"_s, u"Sign-in timed out"_s},
        {u"网络连接超时，请检查网络设置或稍后重试"_s, u"The connection timed out, please check your network or retry later"_s},
        {u"代理服务无法启动: "_s, u"The proxy service cannot start: "_s},
        {u"离线登录失败，缓存数据不完整"_s, u"Offline sign-in failed: the cached data is incomplete"_s},
        {u"离线登录失败: "_s, u"Offline sign-in failed: "_s},
        {u"注册失败"_s, u"Sign-up failed"_s},
        // shop
        {u"立即订阅"_s, u"Subscribe"_s},
        {u"月付"_s, u"Monthly"_s},
        {u"一次性"_s, u"One-time"_s},
        {u"支付成功"_s, u"Payment successful"_s},
        {u"网络问题"_s, u"Network problem"_s},
        {u"提示"_s, u"Notice"_s},
        {u"如果支付成功，请重新登录以使用最新订阅。如果页面没有正常加载，请尝试开/关代理后重试。"_s,
         u"If the payment succeeded, sign in again to use the new subscription. If the page did not load, "
         u"turn the proxy off or on and retry."_s},
        {u"暂时无法连接商店，请稍后重试"_s, u"The shop cannot be reached, please retry later"_s},
        // user page
        {u"个人中心"_s, u"Account"_s},
        {u"我的订阅"_s, u"My subscription"_s},
        {u"购买订阅"_s, u"Buy a plan"_s},
        {u"长期有效"_s, u"No expiry"_s},
        {u"已到期"_s, u"Expired"_s},
        {u"于 @date 到期，距离到期还有 @days 天。"_s, u"Expires on @date, @days days left. "_s},
        {u"已用流量将在 @reset 日后重置"_s, u"Traffic resets in @reset days"_s},
        {u"已用 @used GB / 总计 @total GB"_s, u"Used @used GB of @total GB"_s},
        {u"我的订单"_s, u"Orders"_s},
        {u"我的工单"_s, u"Tickets"_s},
        {u"我的余额"_s, u"Balance"_s},
        {u"我的邀请"_s, u"Invitations"_s},
        {u"流量明细"_s, u"Traffic"_s},
        {u"退出登录"_s, u"Sign out"_s},
        {u"系统没有可用的密钥环，本次登录在客户端退出后不会保留"_s,
         u"No keyring is available: this sign-in is forgotten when the client exits"_s},
        // appearance and language
        {u"外观与语言"_s, u"Appearance and language"_s},
        {u"主题"_s, u"Theme"_s},
        {u"浅色"_s, u"Light"_s},
        {u"深色"_s, u"Dark"_s},
        {u"跟随系统"_s, u"System"_s},
        {u"语言"_s, u"Language"_s},
    };
    // Starts empty and receives the pairs in array order, so the comments that group the array by
    // screen also describe the order of keys().
    TranslationMap en;
    // A key listed twice, like "退出登录", causes no error: it keeps its first position and the later
    // text replaces the earlier one, so repeated entries must carry the same English wording.
    // Different keys may share one text, as "确认退出" and "退出登录" both read "Sign out", because
    // lookups run only from key to text.
    for (const auto &[key, text] : english)
        en.insert(key, text);
    // The single entry also serves other English locales: lookUp compares the language part, so
    // en_GB finds "en_US". Another language needs a map of its own added here under its locale
    // key; until then its users see the Chinese keys of this table.
    return {{u"en_US"_s, en}};
}
} // namespace

// Hands out the one shared table by const reference, so a lookup copies no map and callers cannot
// change the texts.
const QMap<QString, TranslationMap> &ScreenTexts::keys()
{
    // Built at the first call rather than at program start, and only once even if several threads
    // call together. The build uses nothing but literals and TranslationMap, so it does not depend
    // on the other table or on the current locale; switching the language needs no rebuild.
    static const QMap<QString, TranslationMap> table = buildTexts();
    return table;
}

} // namespace tavren
