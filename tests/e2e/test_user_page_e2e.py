#!/usr/bin/python3
"""The user page of the real client against the demo, through the accessibility tree, in a
private D-Bus session on an X display (Xvfb).

Path: sign in with the demo account; the user page shows the e-mail, the plan and the traffic
text; "我的订单" opens a web view window, a process of its own whose page shows the signed-in
demo user, while the client itself never maps the web engine; closing it brings nothing back;
"退出登录", once confirmed, shows the login page at 400 x 600 and the stored token is gone.
With TAVREN_SCREENSHOTS=DIR it also saves pictures of what it sees there."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_client_e2e import (BUTTONS, EMAIL, PASSWORD, TABS, Desktop, Failure, Tray, application, find,  # noqa: E402
                             log, press, sign_in, start_client, start_demo, start_keyring, wait_for,
                             window_size)

SCREENSHOTS = os.environ.get('TAVREN_SCREENSHOTS')


def screenshot(name):
    if not SCREENSHOTS:
        return
    os.makedirs(SCREENSHOTS, exist_ok=True)
    subprocess.run(['import', '-window', 'root', os.path.join(SCREENSHOTS, name + '.png')], check=False)


def text_in(app, predicate):
    return find(app, roles=None, predicate=lambda n: bool(n.name) and predicate(n.name))


def children_of(pid):
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def maps_web_engine(pid):
    with open(f'/proc/{pid}/maps') as f:
        return 'WebEngine' in f.read()


def stored_token(desktop):
    path = os.path.join(desktop.env['XDG_DATA_HOME'], 'com.morvent', 'tavrenpro', 'settings.json')
    with open(path) as f:
        entry = json.load(f).get('token')
    return entry.get('v') if isinstance(entry, dict) else entry


def main():
    desktop = Desktop()
    desktop.env['QTWEBENGINE_CHROMIUM_FLAGS'] = '--disable-gpu'
    # The web engine only puts the page on the accessibility bus when asked to.
    desktop.env['QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY'] = '1'
    if os.geteuid() == 0:
        desktop.env['QTWEBENGINE_DISABLE_SANDBOX'] = '1'
    try:
        subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env=desktop.env)
        start_keyring(desktop)
        tray = Tray(desktop)
        start_demo(desktop)
        client, app, client_log = start_client(desktop)
        sign_in(app, PASSWORD)
        wait_for('the main screen', lambda: find(app, '首页', TABS), 40)
        if not stored_token(desktop):
            raise Failure('no token stored after sign-in')

        press(wait_for('the shop tab', lambda: find(app, '商店', TABS), 10))
        # The card is a pane: Qt Quick Controls put back the pane's own role once AT-SPI is active.
        wait_for('a plan card', lambda: find(app, 'Standard', ('panel',) + BUTTONS), 30)
        screenshot('shop')

        press(wait_for('the user tab', lambda: find(app, '我的', TABS), 10))
        wait_for('the e-mail', lambda: find(app, EMAIL), 30)
        wait_for('the plan name', lambda: find(app, 'Standard'), 30)
        wait_for('the traffic text', lambda: text_in(app, lambda t: t.startswith('已用 ') and ' GB / 总计 ' in t), 30)
        screenshot('user')
        log('user page shows the account')

        # The tile's address comes a few seconds after start-up; until then a press does nothing.
        tile = wait_for('the orders tile', lambda: find(app, '我的订单', BUTTONS), 10)

        # The client may have other children by then: look for the window's.
        def web_view_children():
            found = []
            for pid in children_of(client.pid):
                try:
                    with open(f'/proc/{pid}/cmdline', 'rb') as f:
                        if f.read().split(b'\0')[1:2] == [b'--webview-window']:
                            found.append(pid)
                except OSError:
                    pass
            return found

        def window_process():
            press(tile)
            return wait_for('a web view process', web_view_children, 5)
        web_pid = wait_for('a web view window process', window_process, 40, interval=1.0)[0]
        web_app = wait_for('the web view window on the accessibility bus', lambda: application(web_pid), 40)
        wait_for('the panel page signed in', lambda: text_in(web_app, lambda t: '已登录: ' + EMAIL in t), 60)
        if maps_web_engine(client.pid):
            raise Failure('the client mapped the web engine')
        if not maps_web_engine(web_pid):
            raise Failure('the web view process does not run the web engine')
        screenshot('webview')
        log('orders page opened signed in, in its own process')

        # No window manager here: end the window's process as its close would. A tile's window
        # is independent of the client: nothing comes back from it (no hint, unlike the shop's).
        os.kill(web_pid, 15)
        wait_for('the web view window process gone', lambda: web_pid not in children_of(client.pid), 20)
        log('the orders window closed')

        # The button sits below the appearance settings, out of the 800 x 500 view: a screen
        # reader presses it where it is.
        press(wait_for('the sign-out button', lambda: find(app, '退出登录', BUTTONS, visible=False), 10))
        # Sign-out asks first.
        press(wait_for('the sign-out confirmation', lambda: find(app, '确认退出', BUTTONS), 10))
        wait_for('the login page', lambda: find(app, '登录', BUTTONS), 30)
        wait_for('the window at 400 x 600', lambda: window_size(app) == (400, 600), 10)
        wait_for('the token gone from the store', lambda: not stored_token(desktop), 10)
        screenshot('signed-out')
        log('signed out')

        tray.choose('退出')
        code = client.wait(30)
        if code != 0:
            raise Failure(f'the client ended with {code}')
        log('PASS')
        return 0
    except Failure as failure:
        screenshot('failure')
        log('FAIL: ' + str(failure))
        for name in sorted(os.listdir(desktop.root)):
            if name.endswith('.log'):
                log(f'--- {name} (end) ---\n' + open(os.path.join(desktop.root, name)).read()[-3000:])
        return 1
    finally:
        desktop.close()


if __name__ == '__main__':
    sys.exit(main())
