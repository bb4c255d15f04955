#!/usr/bin/python3
"""The real client against the demo, by keyboard alone and from the tray, in a private D-Bus
session on an X display of its own (Xvfb); keys are X key events sent with xdotool, the checks
read the accessibility tree and the tray's StatusNotifierItem.

Path: the login page's tray menu holds "显示窗口" and "退出"; sign-in by Tab, typing and Enter;
the node page opened with Enter, Ctrl+F to its search, the node found by typing, Down into the tiles
and Enter picks it, Esc back; the power button switched on with
Space sets the system proxy; the tray then shows the proxy on (check mark, the other icon, the
node in its tool tip), and its items switch the system proxy off and the mode to global and back;
"English" chosen by keyboard on the account tab turns the tabs and the tray menu English at once;
the tray's exit item ends the client with 0."""
import os
import shutil
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_client_e2e import (BUTTONS, CHECKABLE, EMAIL, FIELDS, PASSWORD, TABS, Desktop, Failure,  # noqa: E402
                             Tray, carried_by, checked, find, log, report_failure, start_client, start_demo,
                             showing, start_dconf, start_keyring, wait_for, walk)

NODE = 'Demo SOCKS5'


class Keyboard:
    """X key events for the client's window, as a user's keyboard would send them."""

    def __init__(self, desktop, pid):
        if not shutil.which('xdotool'):
            raise Failure('xdotool is not installed (scripts/install-deps.sh)')
        self.env = desktop.env
        self.window = wait_for('the client window', lambda: self._window(pid), 30)

    def _run(self, *args):
        return subprocess.run(['xdotool'] + list(args), env=self.env, capture_output=True, text=True)

    def _window(self, pid):
        found = self._run('search', '--onlyvisible', '--pid', str(pid)).stdout.split()
        return found[-1] if found else None

    def focus(self):
        # No window manager here: give the window the input focus directly.
        self._run('windowfocus', '--sync', self.window)

    def key(self, *names):
        self.focus()
        for name in names:
            self._run('key', '--clearmodifiers', '--delay', '40', name)

    def type(self, text):
        self.focus()
        self._run('type', '--clearmodifiers', '--delay', '30', text)


def focused(app):
    """The control with the keyboard focus. Qt marks the whole chain of focus scopes above it
    focused too (the window's pane, the page): the deepest marked node is the control."""
    found = None
    for node in walk(app):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED) and showing(node):
                found = node
        except Exception:
            continue
    return found


def identity(node):
    """What tells one focused control from the next (AT-SPI hands out new proxies)."""
    if node is None:
        return None
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (node.getRoleName(), node.name, node.description, box.x, box.y, box.width, box.height)
    except Exception:
        return None


def tab_to(keys, app, what, matches, limit=40, back=False):
    """Presses Tab (or Shift+Tab) until the focused node matches; fails after `limit` presses.
    Each press waits for the focus to move, so a slow client is not tabbed past the control."""
    seen = []
    for _ in range(limit):
        node = focused(app)
        try:
            if node is not None and matches(node):
                return node
            label = '' if node is None else f'{node.getRoleName()} {node.name!r}'
        except Exception:
            # The focused control went away while it was read (a page closed): look again.
            time.sleep(0.1)
            continue
        before = identity(node)
        seen.append(label)
        keys.key('shift+Tab' if back else 'Tab')
        try:
            wait_for('the focus to move', lambda: identity(focused(app)) not in (None, before), 5)
        except Failure:
            pass  # a control that keeps the focus (the last of a round) is seen again
    raise Failure(f'Tab never reached {what}; focus went through: ' + ' / '.join(seen))


def named(name, roles=None):
    def matches(node):
        label = node.name or (node.description if node.getRoleName() == 'password text' else '')
        return label == name and (roles is None or node.getRoleName() in roles)
    return matches


def stored_language(desktop):
    """The "lan" value in the client's settings file (under the private data folder)."""
    import json
    for folder, _, files in os.walk(desktop.env['XDG_DATA_HOME']):
        for name in files:
            if name.endswith('.json'):
                try:
                    values = json.load(open(os.path.join(folder, name)))
                except (ValueError, OSError):
                    continue
                if isinstance(values, dict) and 'lan' in values:
                    value = values['lan']
                    # Stored as {"t": type letter, "v": value}.
                    return value.get('v') if isinstance(value, dict) else value
    return None


def main():
    desktop = Desktop()
    try:
        subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env=desktop.env)
        start_dconf(desktop)
        start_keyring(desktop)
        tray = Tray(desktop)
        desktop.gsettings('set', 'org.gnome.system.proxy', 'mode', 'none')
        start_demo(desktop)

        client, app, client_log = start_client(desktop)
        keys = Keyboard(desktop, client.pid)
        log('client started')

        # Signed out: the tray has only the window and the exit.
        wait_for('the login page', lambda: find(app, '邮箱', FIELDS), 40)
        wait_for('the login tray menu', lambda: tray.labels() == ['显示窗口', '退出'], 15)
        tray.choose('显示窗口')
        log('login tray menu: ' + ', '.join(tray.labels()))

        # Sign in by keyboard: Tab to the e-mail field, type, Tab to the password, type, Tab to
        # the sign-in button, Enter.
        tab_to(keys, app, 'the e-mail field', named('邮箱', FIELDS))
        keys.type(EMAIL)
        tab_to(keys, app, 'the password field', named('密码', FIELDS))
        keys.type(PASSWORD)
        tab_to(keys, app, 'the sign-in button', named('登录', BUTTONS))
        keys.key('Return')
        wait_for('the main screen', lambda: find(app, '首页', TABS), 40)
        log('signed in by keyboard')

        # The node page by Enter on the node button; a node by keyboard; Esc back.
        tab_to(keys, app, 'the node button', lambda n: n.getRoleName() in BUTTONS and n.name
               and n.name not in ('系统代理', '首页', '商店', '我的'))
        keys.key('Return')
        wait_for('the node page', lambda: find(app, NODE, ('radio button',)), 30)
        # Ctrl+F: the search; type a part of the name; Down into the tiles; Enter picks.
        keys.key('ctrl+f')
        wait_for('the search field focused', lambda: (focused(app) is not None
                                                      and focused(app).name == '搜索节点'), 10)
        keys.type('socks5')
        wait_for('the other nodes filtered out', lambda: (find(app, 'Demo HTTP', ('radio button',)) is None
                                                          and find(app, NODE, ('radio button',))), 10)
        keys.key('Down')
        tile = wait_for('the node tile focused', lambda: (focused(app) is not None
                                                          and focused(app).name == NODE), 10)
        keys.key('Return')
        wait_for('the node chosen', lambda: checked(find(app, NODE, ('radio button',))), 15)
        wait_for('traffic through the chosen node', lambda: carried_by() == NODE, 20)
        del tile
        keys.key('Escape')
        wait_for('the main screen again', lambda: find(app, '系统代理', CHECKABLE), 15)
        log('node picked by keyboard')

        # The power button by Space.
        power = tab_to(keys, app, 'the power button', named('系统代理', CHECKABLE))
        off_icon = tray.icon()
        keys.key('space')
        wait_for('the power button checked', lambda: checked(find(app, '系统代理', CHECKABLE)), 15)
        wait_for('the system proxy set',
                 lambda: desktop.gsettings('get', 'org.gnome.system.proxy', 'mode') == "'manual'", 10)
        del power
        log('system proxy on by keyboard')

        # The tray follows: its menu, the other icon, the node in the tool tip.
        wait_for('the signed-in tray menu', lambda: tray.labels() == ['显示窗口', '系统代理', '规则模式', '全局模式', '退出'], 15)
        wait_for('the check mark on', lambda: tray.checked('系统代理') is True, 10)
        wait_for('the icon of the proxy on', lambda: tray.icon() != off_icon, 10)
        wait_for('the node in the tool tip', lambda: NODE in tray.tooltip(), 10)
        if tray.checked('规则模式') is not True or tray.checked('全局模式') is not False:
            raise Failure('the mode marks are wrong: ' + repr(tray.menu()))
        log('tray shows: ' + tray.tooltip().replace('\n', ' / '))

        # Its items act: the system proxy off, global mode and back.
        tray.choose('系统代理')
        wait_for('the system proxy cleared',
                 lambda: desktop.gsettings('get', 'org.gnome.system.proxy', 'mode') == "'none'", 15)
        wait_for('the power button unchecked', lambda: not checked(find(app, '系统代理', CHECKABLE)), 10)
        wait_for('the check mark off', lambda: tray.checked('系统代理') is False, 10)
        wait_for('the icon of the proxy off', lambda: tray.icon() == off_icon, 10)
        tray.choose('全局模式')
        wait_for('the mode switch on global', lambda: find(app, '全局模式', CHECKABLE, predicate=checked), 15)
        wait_for('the global mark', lambda: tray.checked('全局模式') is True, 10)
        tray.choose('规则模式')
        wait_for('the mode switch on rule', lambda: find(app, '规则模式', CHECKABLE), 15)
        wait_for('the rule mark', lambda: tray.checked('规则模式') is True, 10)
        log('tray items switch the proxy and the mode')

        # English from the account tab, by keyboard: the screens and the tray change at once.
        keys.key('ctrl+3')
        # The sign-out button may sit below the fold: looked for shown or not.
        wait_for('the account tab', lambda: find(app, '个人中心') and find(app, '退出登录', BUTTONS, visible=False), 15)
        tab_to(keys, app, 'the English choice', named('English'), limit=60)
        keys.key('space')
        wait_for('English tabs', lambda: find(app, 'Home', TABS) and find(app, 'Sign out', BUTTONS, visible=False), 15)
        wait_for('an English tray menu',
                 lambda: tray.labels() == ['Show window', 'System proxy', 'Rule mode', 'Global mode', 'Exit'], 10)
        wait_for('"lan" written', lambda: stored_language(desktop) == 'en_US', 10)
        keys.key('ctrl+1')
        wait_for('the English power button', lambda: find(app, 'System proxy', CHECKABLE), 10)
        log('English without a restart')

        tray.choose('Exit')
        code = client.wait(30)
        if code != 0:
            raise Failure(f'the client ended with {code}; log:\n' + open(client_log).read()[-4000:])
        log('PASS')
        return 0
    except Failure as failure:
        report_failure(desktop, failure)
        return 1
    finally:
        desktop.close()


if __name__ == '__main__':
    sys.exit(main())
