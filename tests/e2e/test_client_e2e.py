#!/usr/bin/python3
"""The real client against the demo panel and demo nodes, driven only through the accessibility
tree (AT-SPI), the way assistive technology drives it. Runs inside a private D-Bus session
(dbus-run-session) on an X display (Xvfb), with its own HOME and XDG folders.

Path: a wrong password shows its text; sign-in with the demo account reaches the main screen at
800 x 500; the node button opens the proxy page; picking a node makes traffic through
127.0.0.1:7896 go through that node; the power button sets the system proxy (GNOME settings on
the private bus); the tray's "exit" (StatusNotifierItem menu) ends the client with 0 and puts the
proxy back; a new start with the demo stopped reaches the main screen from the cache."""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import Gio, GLib

BINARY_DIR = os.environ.get('TAVREN_BINARY_DIR', os.getcwd())
SOURCE_DIR = os.environ.get('TAVREN_SOURCE_DIR', os.path.dirname(os.path.abspath(__file__)) + '/../..')
CLIENT = os.path.join(BINARY_DIR, 'bin', 'tavren-pro')
DEMO = os.path.join(BINARY_DIR, 'bin', 'tavren-demo')
WATCHER = os.path.join(SOURCE_DIR, 'tests', 'e2e', 'sni_watcher.py')
EMAIL = 'demo@tavren.test'
PASSWORD = 'demo12345'
SITE = 'http://127.0.0.1:17900/'


class Failure(Exception):
    pass


def log(line):
    print(line, flush=True)


def wait_for(what, check, timeout=30.0, interval=0.1):
    """Polls `check` until it gives something true, or fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except Exception as exc:  # a node that went away while we looked
            last_error = exc
        time.sleep(interval)
    raise Failure(f'timed out waiting for {what}' + (f' ({last_error})' if last_error else ''))


# ---- the accessibility tree ----------------------------------------------------------------

def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def checked(node):
    return node.getState().contains(pyatspi.STATE_CHECKED)


def find(root, name=None, roles=None, predicate=None, visible=True):
    for node in walk(root):
        try:
            # Password fields reach AT-SPI without their name; their hint is also the description.
            if name is not None and node.name != name and not (
                    node.getRoleName() == 'password text' and node.description == name):
                continue
            if roles is not None and node.getRoleName() not in roles:
                continue
            if visible and not showing(node):
                continue
            if predicate is not None and not predicate(node):
                continue
            return node
        except Exception:
            continue
    return None


def find_all(root, roles, visible=True):
    found = []
    for node in walk(root):
        try:
            if node.getRoleName() in roles and (not visible or showing(node)):
                found.append(node)
        except Exception:
            continue
    return found


def press(node):
    """Runs the node's press action, as a screen reader would."""
    action = node.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    for wanted in ('press', 'click', 'toggle', 'activate'):
        if wanted in names:
            action.doAction(names.index(wanted))
            return
    if action.nActions == 0:
        raise Failure(f'{node.getRoleName()} {node.name!r} has no action')
    action.doAction(0)


def type_into(node, text):
    try:
        editable = node.queryEditableText()
        editable.setTextContents(text)
        if node.queryText().getText(0, -1) == text or node.getRoleName() == 'password text':
            return
    except NotImplementedError:
        pass
    # No editable text interface: focus the field, empty it and send the keys through the registry.
    node.queryComponent().grabFocus()
    wait_for('focus on ' + node.name, lambda: node.getState().contains(pyatspi.STATE_FOCUSED), 5)
    try:
        count = node.queryText().characterCount
    except NotImplementedError:
        count = 64
    pyatspi.Registry.generateKeyboardEvent(0xff57, None, pyatspi.KEY_SYM)  # End
    for _ in range(count):
        pyatspi.Registry.generateKeyboardEvent(0xff08, None, pyatspi.KEY_SYM)  # BackSpace
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    wait_for('the text typed into ' + (node.name or node.description),
             lambda: node.queryText().characterCount == len(text), 10)


def dump(node, depth=0, out=None):
    """The tree as text, for the failure report."""
    out = [] if out is None else out
    if node is None or depth > 40:
        return out
    try:
        flags = ' '.join(label for state, label in ((pyatspi.STATE_SHOWING, 'showing'),
                                                     (pyatspi.STATE_CHECKED, 'checked'),
                                                     (pyatspi.STATE_FOCUSED, 'focused'))
                         if node.getState().contains(state))
        out.append('  ' * depth + f'{node.getRoleName()} {node.name!r} [{flags}]')
        for i in range(node.childCount):
            dump(node.getChildAtIndex(i), depth + 1, out)
    except Exception as exc:
        out.append('  ' * depth + f'<gone: {exc}>')
    return out


CURRENT = {}
BUTTONS = ('push button', 'toggle button', 'button')
TABS = ('page tab',) + BUTTONS
# A checkable button reaches AT-SPI as a check box or a toggle button.
CHECKABLE = ('check box', 'toggle button') + BUTTONS
FIELDS = ('text', 'password text', 'entry')


# ---- the private desktop ---------------------------------------------------------------------

class Desktop:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix='tavren-e2e-')
        self.env = dict(os.environ)
        # The screens' texts are looked for in Chinese: no English locale of the host's may
        # choose another language.
        for key in ('http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'no_proxy', 'NO_PROXY',
                    'all_proxy', 'ALL_PROXY', 'QT_QPA_PLATFORM', 'LC_ALL', 'LC_MESSAGES', 'LANGUAGE'):
            self.env.pop(key, None)
        runtime = os.path.join(self.root, 'runtime')
        os.makedirs(runtime, mode=0o700)
        for key, sub in (('HOME', 'home'), ('XDG_CONFIG_HOME', 'config'), ('XDG_DATA_HOME', 'data'),
                         ('XDG_CACHE_HOME', 'cache'), ('XDG_RUNTIME_DIR', 'runtime')):
            path = os.path.join(self.root, sub)
            os.makedirs(path, exist_ok=True)
            self.env[key] = path
        self.env.update({
            'XDG_CURRENT_DESKTOP': 'GNOME',
            'GSETTINGS_BACKEND': 'dconf',
            'QT_LINUX_ACCESSIBILITY_ALWAYS_ON': '1',
            'QT_ACCESSIBILITY': '1',
            'QT_QUICK_BACKEND': 'software',
            'NO_AT_BRIDGE': '0',
            'LANG': 'C.UTF-8',
        })
        self.processes = []
        self.start_display()
        # This process reads the same settings and keyring as the client.
        os.environ.update(self.env)

    def start_display(self):
        """An X server of this test's own. A shared one resets whenever its last client leaves,
        and a client of ours that connects during that reset fails to start."""
        read_end, write_end = os.pipe()
        server = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1280x1024x24',
                                   '-nolisten', 'tcp', '-noreset'],
                                  pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.root, 'xvfb.log'), 'w'))
        self.processes.append(server)
        os.close(write_end)
        number = b''
        with os.fdopen(read_end, 'rb') as pipe:
            while not number.endswith(b'\n'):
                chunk = pipe.read(1)
                if not chunk:
                    raise Failure('Xvfb did not start; see xvfb.log')
                number += chunk
        self.env['DISPLAY'] = ':' + number.decode().strip()
        self.env.pop('XAUTHORITY', None)

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def gsettings(self, *args):
        return subprocess.run(['gsettings'] + list(args), env=self.env, capture_output=True, text=True,
                              check=True).stdout.strip()

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def start_keyring(desktop):
    daemon = desktop.start(['gnome-keyring-daemon', '--foreground', '--unlock', '--components=secrets'],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    daemon.stdin.write(b'e2e-keyring-password')
    daemon.stdin.close()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def registered():
        reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'NameHasOwner', GLib.Variant('(s)', ('org.freedesktop.secrets',)),
                              GLib.VariantType('(b)'), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]
    wait_for('the Secret Service', registered, 15)


def start_dconf(desktop):
    """dconf's writer with the private folders. Left to the bus, it would be activated with the
    bus's own environment and write the real user's settings."""
    desktop.start(['/usr/libexec/dconf-service'])
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def registered():
        reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'NameHasOwner', GLib.Variant('(s)', ('ca.desrt.dconf',)),
                              GLib.VariantType('(b)'), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]
    wait_for('dconf on the private bus', registered, 15)


def start_demo(desktop, args=()):
    log_path = os.path.join(desktop.root, 'demo.log')
    with open(log_path, 'w') as out:
        demo = desktop.start([DEMO, *args], stdout=out, stderr=subprocess.STDOUT)

    def ready():
        if demo.poll() is not None:
            raise Failure('the demo ended: ' + open(log_path).read())
        return '  account' in open(log_path).read()
    wait_for('the demo panel', ready, 30)
    return demo


class Tray:
    """The StatusNotifierItem the client registers with our watcher."""

    def __init__(self, desktop):
        self.watcher = desktop.start(['/usr/bin/python3', WATCHER], stdout=subprocess.PIPE, text=True)
        line = self.watcher.stdout.readline().strip()
        if line != 'ready':
            raise Failure('the tray watcher did not start: ' + line)
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def item(self):
        reply = self.bus.call_sync('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher',
                                   'org.freedesktop.DBus.Properties', 'Get',
                                   GLib.Variant('(ss)', ('org.kde.StatusNotifierWatcher',
                                                         'RegisteredStatusNotifierItems')),
                                   GLib.VariantType('(v)'), Gio.DBusCallFlags.NONE, 2000, None)
        items = reply.unpack()[0]
        return items[-1] if items else None

    def _split(self, item):
        if '/' in item:
            service, path = item.split('/', 1)
            return service, '/' + path
        return item, '/StatusNotifierItem'

    def menu_path(self, item):
        service, path = self._split(item)
        reply = self.bus.call_sync(service, path, 'org.freedesktop.DBus.Properties', 'Get',
                                   GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', 'Menu')),
                                   GLib.VariantType('(v)'), Gio.DBusCallFlags.NONE, 2000, None)
        return service, reply.unpack()[0]

    def menu(self):
        """The menu's items in order, as (id, label, properties) with the mnemonic marks removed."""
        item = wait_for('the tray icon', self.item, 20)
        service, menu = self.menu_path(item)
        reply = self.bus.call_sync(service, menu, 'com.canonical.dbusmenu', 'GetLayout',
                                   GLib.Variant('(iias)', (0, -1, [])), None, Gio.DBusCallFlags.NONE,
                                   2000, None)
        _, layout = reply.unpack()
        found = []

        def visit(node):
            ident, props, children = node
            if 'label' in props:
                found.append((ident, props['label'].replace('__', '\0').replace('_', '').replace('\0', '_'),
                              props))
            for child in children:
                visit(child)
        visit(layout)
        return found

    def labels(self):
        return [label for _, label, _ in self.menu()]

    def checked(self, label):
        """True or False for a check or radio item, None for a plain one."""
        for _, found, props in self.menu():
            if found == label:
                return None if 'toggle-type' not in props else props.get('toggle-state') == 1
        raise Failure(f'no tray menu item {label!r} in {self.labels()}')

    def item_property(self, name):
        service, path = self._split(wait_for('the tray icon', self.item, 20))
        reply = self.bus.call_sync(service, path, 'org.freedesktop.DBus.Properties', 'Get',
                                   GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', name)),
                                   GLib.VariantType('(v)'), Gio.DBusCallFlags.NONE, 2000, None)
        return reply.unpack()[0]

    def icon(self):
        """The largest pixmap's bytes: what the panel draws."""
        pixmaps = self.item_property('IconPixmap')
        return bytes(max(pixmaps, key=lambda p: p[0])[2]) if pixmaps else b''

    def tooltip(self):
        _, _, title, text = self.item_property('ToolTip')
        return title + '\n' + text

    def choose(self, label):
        item = wait_for('the tray icon', self.item, 20)
        service, menu = self.menu_path(item)

        def entries():
            return {found: ident for ident, found, _ in self.menu()}
        ident = wait_for(f'the tray menu item {label!r}', lambda: entries().get(label), 10)
        self.bus.call_sync(service, menu, 'com.canonical.dbusmenu', 'Event',
                           GLib.Variant('(isvu)', (ident, 'clicked', GLib.Variant('i', 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 2000, None)


def report_failure(desktop, failure):
    """What a failed run prints: the reason, the client's accessibility tree, the logs' ends."""
    log('FAIL: ' + str(failure))
    if CURRENT.get('app') is not None:
        log('--- accessibility tree ---\n' + '\n'.join(dump(CURRENT['app'])))
    for name in sorted(os.listdir(desktop.root)):
        if name.endswith('.log'):
            log(f'--- {name} (end) ---\n' + open(os.path.join(desktop.root, name)).read()[-3000:])


def carried_by():
    """Fetches the demo site through the client's mixed port; the site names the node."""
    connection = http.client.HTTPConnection('127.0.0.1', 7896, timeout=10)
    try:
        connection.request('GET', SITE, headers={'Host': '127.0.0.1:17900'})
        body = connection.getresponse().read().decode('utf-8', 'replace')
    finally:
        connection.close()
    marker = 'Carried by: '
    if marker not in body:
        return None
    return body.split(marker, 1)[1].split('<', 1)[0].strip()


def window_size(app):
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        if window is not None and window.getRoleName() in ('frame', 'window', 'dialog'):
            extents = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return extents.width, extents.height
    return None


def start_client(desktop):
    log_path = os.path.join(desktop.root, 'client-%d.log' % len(desktop.processes))
    out = open(log_path, 'w')
    client = desktop.start([CLIENT], stdout=out, stderr=subprocess.STDOUT)
    app = wait_for('the client on the accessibility bus', lambda: application(client.pid), 40)
    CURRENT['app'] = app
    return client, app, log_path


def sign_in(app, password):
    email = wait_for('the e-mail field', lambda: find(app, '邮箱', FIELDS), 40)
    type_into(email, EMAIL)
    secret = wait_for('the password field', lambda: find(app, '密码', FIELDS))
    type_into(secret, password)
    press(wait_for('the sign-in button', lambda: find(app, '登录', BUTTONS)))


def main():
    desktop = Desktop()
    try:
        subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env=desktop.env)
        start_dconf(desktop)
        start_keyring(desktop)
        tray = Tray(desktop)
        desktop.gsettings('set', 'org.gnome.system.proxy', 'mode', 'none')
        demo = start_demo(desktop)

        client, app, client_log = start_client(desktop)
        log('client started')

        # A wrong password shows its text and stays on the login page.
        sign_in(app, 'not-the-password')
        wait_for('the wrong-password text', lambda: find(app, roles=None, predicate=lambda n: '密码错误' in n.name), 20)
        log('wrong password refused')

        # The demo account reaches the main screen at 800 x 500.
        secret = find(app, '密码', FIELDS)
        type_into(secret, PASSWORD)
        press(find(app, '登录', BUTTONS))
        wait_for('the main screen', lambda: find(app, '首页', TABS), 40)
        wait_for('the window at 800 x 500', lambda: window_size(app) == (800, 500), 10)
        log('main screen shown')

        # The node button opens the proxy page; a tile picks the node.
        node_button = wait_for('the node button', lambda: find(
            app, roles=BUTTONS, predicate=lambda n: n.name and n.name not in ('系统代理', '首页', '商店', '我的')), 20)
        press(node_button)
        tile = wait_for('the SOCKS5 node tile', lambda: find(app, 'Demo SOCKS5', ('radio button',)), 30)
        press(tile)
        wait_for('the SOCKS5 node chosen', lambda: checked(find(app, 'Demo SOCKS5', ('radio button',))), 15)
        wait_for('traffic through the SOCKS5 node', lambda: carried_by() == 'Demo SOCKS5', 20)
        log('traffic goes through the chosen node')

        press(wait_for('the back button', lambda: find(app, '返回', BUTTONS)))
        power = wait_for('the power button', lambda: find(app, '系统代理', CHECKABLE), 15)
        if checked(power):
            raise Failure('the system proxy is on before it was switched on')
        press(power)
        wait_for('the power button checked', lambda: checked(find(app, '系统代理', CHECKABLE)), 15)
        try:
            wait_for('the system proxy set',
                     lambda: desktop.gsettings('get', 'org.gnome.system.proxy', 'mode') == "'manual'", 10)
        except Failure:
            raise Failure('the system proxy is not set: ' +
                          desktop.gsettings('list-recursively', 'org.gnome.system.proxy').replace('\n', '; '))
        if desktop.gsettings('get', 'org.gnome.system.proxy.http', 'port') != '7896':
            raise Failure('the system proxy does not point at the mixed port')
        log('system proxy set')

        tray.choose('退出')
        code = client.wait(30)
        if code != 0:
            raise Failure(f'the client ended with {code}; log:\n' + open(client_log).read()[-4000:])
        mode = desktop.gsettings('get', 'org.gnome.system.proxy', 'mode')
        if mode != "'none'":
            raise Failure(f'the system proxy was left as {mode}')
        log('exit through the tray: code 0, proxy restored')

        # With the demo gone, a new start is signed in from the cache.
        demo.terminate()
        demo.wait(10)
        client, app, client_log = start_client(desktop)
        wait_for('the main screen from the cache', lambda: find(app, '首页', TABS), 60)
        log('offline start reached the main screen')
        tray.choose('退出')
        code = client.wait(30)
        if code != 0:
            raise Failure(f'the second client ended with {code}')
        log('PASS')
        return 0
    except Failure as failure:
        report_failure(desktop, failure)
        return 1
    finally:
        desktop.close()


if __name__ == '__main__':
    sys.exit(main())
