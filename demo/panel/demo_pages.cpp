/*
 * Returns three complete HTML documents as raw string literals, with no value filled in on the
 * server, so each call gives the same text. What varies is decided in the browser by the scripts
 * inside, from the address, local storage and the JSON that the demo's HTTP endpoints send back.
 * The panel page and the storage page both read local storage once, at load, so a token put there
 * later goes unnoticed until the page loads again. The request handlers in demo_panel.cpp call
 * these functions and serve the results as UTF-8 HTML.
 */
#include "demo_internal.h"

namespace tavren::demo::detail {

// One page for every panel address: the part after "#/" picks the view, as in a single-page
// panel. The client signs the page in by putting its access token into local storage under
// "authorization" before this script runs; the page shows whether it is there (never the token).
std::string panelPageHtml()
{
    // The script runs showRoute at load and again at each hashchange, while a separate user info
    // request fills the account line. api() unwraps "data" and throws the server's "message" on a
    // status outside 2xx, which showRoute catches and prints in the content card. In "#/plan/2"
    // the second part is compared as text with the plan's id. Names and descriptions go through
    // text() before they reach innerHTML; a plan's description then gets just its escaped br tags
    // turned back into line breaks. Prices are cents, so 1500 shows as ¥ 15.00.
    return R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavren Demo Panel</title>
<style>
body { font-family: sans-serif; margin: 0; background: #f4f6fb; color: #1d2433; }
header { background: #1e6fe8; color: #fff; padding: 12px 20px; font-size: 18px; }
main { padding: 16px 20px; }
.card { background: #fff; border-radius: 8px; padding: 14px 16px; margin-bottom: 12px;
        box-shadow: 0 1px 3px rgba(0,0,0,.08); }
.present { color: #1a8a3a; font-weight: bold; }
.absent { color: #c62828; font-weight: bold; }
button { background: #1e6fe8; color: #fff; border: 0; border-radius: 16px; padding: 8px 20px; cursor: pointer; }
table { border-collapse: collapse; width: 100%; }
td, th { text-align: left; padding: 4px 8px; border-bottom: 1px solid #e3e7ef; }
</style>
</head>
<body>
<header>Tavren Demo Panel · <span id="route-title"></span></header>
<main>
  <div class="card">local storage "authorization": <span id="auth-state"></span>
    <div id="account"></div></div>
  <div class="card" id="content"></div>
</main>
<script>
'use strict';
const token = window.localStorage.getItem('authorization');
const titles = { plan: '购买套餐', order: '我的订单', ticket: '我的工单', profile: '我的余额',
                 invite: '我的邀请', traffic: '流量明细', payment_success: '支付成功' };

function text(s) { const d = document.createElement('div'); d.textContent = String(s); return d.innerHTML; }

async function api(method, path, body) {
  const headers = { 'Authorization': token || '' };
  if (body) headers['Content-Type'] = 'application/json';
  const r = await fetch(path, { method, headers, body: body ? JSON.stringify(body) : undefined });
  const json = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(json.message || ('HTTP ' + r.status));
  return json.data;
}

function money(cents) { return cents == null ? '-' : '¥ ' + (cents / 100).toFixed(2); }
function gib(bytes) { return (bytes / 1073741824).toFixed(2) + ' GB'; }
function date(seconds) { return seconds == null ? '长期有效' : new Date(seconds * 1000).toLocaleString(); }

async function showPlan(id, content) {
  const plans = await api('GET', '/api/v1/user/plan/fetch');
  const plan = plans.find(p => String(p.id) === id);
  if (!plan) { content.innerHTML = '套餐不存在: ' + text(id); return; }
  content.innerHTML = '<h2 id="plan-name">' + text(plan.name) + '</h2>' +
    '<p>' + (plan.month_price != null ? money(plan.month_price) + ' / 月' : money(plan.onetime_price) + ' 一次性') + '</p>' +
    '<p>' + text(plan.content || '').replace(/&lt;br\/&gt;/g, '<br>') + '</p>' +
    '<button id="buy">立即支付 (演示)</button>';
  document.getElementById('buy').onclick = async () => {
    const period = plan.month_price != null ? 'month_price' : 'onetime_price';
    await api('POST', '/api/v1/user/order/save', { plan_id: plan.id, period });
    // A real loaded page whose address says "success", as a payment provider's return page does.
    window.location.assign('/payment_success#/order');
  };
}

async function showRoute() {
  const hash = window.location.hash.replace(/^#\/?/, '');
  const parts = hash.split('/');
  let name = parts[0] || 'home';
  if (window.location.pathname.indexOf('success') >= 0 && name === 'order') name = 'payment_success';
  document.getElementById('route-title').textContent = titles[name] || '首页';
  document.body.dataset.route = hash;
  document.title = 'Tavren Demo Panel · ' + (titles[name] || '首页');
  const content = document.getElementById('content');
  content.textContent = '';
  if (!token) { content.textContent = '未登录：请从客户端打开此页面。'; return; }
  try {
    if (name === 'plan') return await showPlan(parts[1] || '', content);
    if (name === 'order' || name === 'payment_success') {
      const orders = await api('GET', '/api/v1/user/order/fetch');
      content.innerHTML = (name === 'payment_success' ? '<h2>支付成功</h2>' : '') +
        '<table><tr><th>订单号</th><th>套餐</th><th>金额</th><th>状态</th></tr>' +
        orders.map(o => '<tr><td>' + text(o.trade_no) + '</td><td>' + text(o.plan_name) + '</td><td>' +
                        money(o.total_amount) + '</td><td>已完成</td></tr>').join('') + '</table>';
    } else if (name === 'traffic') {
      const log = await api('GET', '/api/v1/user/stat/getTrafficLog');
      content.innerHTML = '<table><tr><th>日期</th><th>上传</th><th>下载</th></tr>' +
        log.map(l => '<tr><td>' + new Date(l.record_at * 1000).toLocaleDateString() + '</td><td>' + gib(l.u) +
                     '</td><td>' + gib(l.d) + '</td></tr>').join('') + '</table>';
    } else if (name === 'profile') {
      const info = await api('GET', '/api/v1/user/info');
      content.innerHTML = '<p>余额: ' + money(info.balance) + '</p><p>佣金: ' + money(info.commission_balance) +
                          '</p><p>到期: ' + text(date(info.expired_at)) + '</p>';
    } else if (name === 'ticket') {
      const tickets = await api('GET', '/api/v1/user/ticket/fetch');
      content.textContent = tickets.length ? tickets.length + ' 个工单' : '暂无工单';
    } else if (name === 'invite') {
      content.innerHTML = '<p>邀请码: <b>DEMOINVITE</b></p><p>注册时填写即可。</p>';
    } else {
      content.textContent = '欢迎使用 Tavren 演示面板。';
    }
  } catch (e) {
    content.textContent = '加载失败: ' + e.message;
  }
}

const state = document.getElementById('auth-state');
state.textContent = token ? 'present' : 'absent';
state.className = token ? 'present' : 'absent';
if (token) {
  api('GET', '/api/v1/user/info')
    .then(info => { document.getElementById('account').textContent = '已登录: ' + info.email; })
    .catch(e => { document.getElementById('account').textContent = '令牌无效: ' + e.message; });
}
window.addEventListener('hashchange', showRoute);
showRoute();
</script>
</body>
</html>
)HTML";
}

// The public web site; the login page opens it for password recovery.
std::string siteHtml()
{
    // A fixed page without script or requests, so it looks the same whatever state the API
    // listeners are in. The account and the invitation code are typed into the text, as is the
    // code in the panel page's invite view; they are not built from the DemoPanel constants that
    // seedUsers and registerUser use. A change to those constants has to be repeated here by hand,
    // or visitors are told a sign-in that the panel refuses.
    return R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Tavren Demo</title></head>
<body style="font-family: sans-serif; margin: 40px;">
<h1>Tavren Demo</h1>
<p>这是演示服务的官网。演示账户: <b>demo@tavren.test</b> / <b>demo12345</b></p>
<p>This is the demo service's public site. Demo account: demo@tavren.test, password demo12345.
   Invitation code for new accounts: DEMOINVITE.</p>
</body>
</html>
)HTML";
}

// Posts {"origin", "authorization"} to its own origin's "/__demo/storage-report" (the request log
// keeps it for tests), shows it, then follows "?next=ADDRESS" when given. With "?xhr=1" it first
// posts an order to "/__demo/get_order" the way the panel's payment page does.
std::string storageProbeHtml()
{
    // The steps run in strict order: the optional order request, the report, then the move to the
    // next address. The order promise resolves on loadend, which fires after success and failure
    // alike, and the move sits in finally, so a failed request cannot leave the page stuck.
    // Presence is tested against null, so an empty stored text counts as present here, while the
    // panel page shows it as absent. A missing item travels as JSON null in "authorization".
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>storage probe</title></head>
<body style="font-family: sans-serif; margin: 20px;">
<p>origin: <span id="origin"></span></p>
<p>local storage "authorization": <span id="state"></span></p>
<script>
'use strict';
const value = window.localStorage.getItem('authorization');
document.getElementById('origin').textContent = window.location.origin;
document.getElementById('state').textContent = value === null ? 'absent' : 'present';
const params = new URLSearchParams(window.location.search);
const next = params.get('next');
// "?xhr=1": first an order request as the panel's payment page sends it.
const order = params.get('xhr') ? new Promise(resolve => {
  const request = new XMLHttpRequest();
  request.open('POST', '/__demo/get_order');
  request.setRequestHeader('Content-Type', 'application/json');
  request.onloadend = resolve;
  request.send(JSON.stringify({ trade_no: 'T1', domain: 'http://elsewhere.example' }));
}) : Promise.resolve();
order.then(() => fetch('/__demo/storage-report', {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ origin: window.location.origin, authorization: value })
})).finally(() => { if (next) window.location.assign(next); });
</script>
</body>
</html>
)HTML";
}

} // namespace tavren::demo::detail
