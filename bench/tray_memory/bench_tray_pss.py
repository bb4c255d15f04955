#!/usr/bin/python3
"""Memory and idle cost of the signed-in client with a subscription of 2,000 nodes.

Run from the build directory, in a network namespace of its own (the core takes fixed ports),
on a display, inside a private session:
    unshare -n sh -c 'ip link set lo up && exec xvfb-run -a dbus-run-session -- \\
        /usr/bin/python3 ../../bench/tray_memory/bench_tray_pss.py [NODES] [IDLE_SECONDS] [--bridge]'

1. Baseline: the client signed out, on the login page, 60 s after its start.
2. Signs in once through the accessibility tree (as the end-to-end test does) and leaves through
   the tray's exit item; the accessibility bus is then stopped (kept with --bridge).
3. Starts the client again, signed in from the cache, no accessibility bridge; closes the window
   (a WM_DELETE_WINDOW request, as a window manager sends) as soon as the main screen is shown.
   60 s after the start: PSS hidden in the tray and where it goes. Over the next IDLE_SECONDS
   (60 unless given; 540 for the ten-minute figure): CPU time (the system proxy is off) and the
   change of anonymous memory, also minute by minute.
4. Shows the window through the tray icon (StatusNotifierItem Activate); memory 10 s later.
5. Opens the proxy page by the keyboard (Ctrl+F) and leaves it (Esc); memory on the page and
   5 s after leaving it.
6. With --bridge: the same signed-in start as in 3 with the accessibility bridge on, memory hidden
   60 s after the start.
The client marks the states (TAVREN_MARK_STATES): every figure is taken only once the node list
has arrived with at least NODES nodes in a group and, for 5, the page has been made and is gone;
otherwise the run fails and prints no figures. PSS splits shared library pages between the
processes that map them, so it moves with what else runs; anonymous memory and USS do not.
Every figure is printed beside the baseline's."""
import ctypes
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
import test_client_e2e as e2e  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

GOAL_PSS_MB = 45
GOAL_IDLE_PERCENT = 0.2


def smaps_rollup(pid):
    fields = {}
    with open(f'/proc/{pid}/smaps_rollup') as smaps:
        for line in smaps:
            parts = line.split()
            if len(parts) >= 3 and parts[0].endswith(':'):
                fields[parts[0][:-1]] = int(parts[1])
    return fields


def uss_kb(fields):
    """Pages of this process alone: what it costs whatever else runs beside it."""
    return fields.get('Private_Clean', 0) + fields.get('Private_Dirty', 0)


def pss_kb(pid):
    return smaps_rollup(pid).get('Pss', 0)


def anonymous_kb(pid):
    return smaps_rollup(pid).get('Pss_Anon', 0)


def biggest_mappings(pid, count=12):
    sizes = {}
    current = None
    with open(f'/proc/{pid}/smaps') as smaps:
        for line in smaps:
            parts = line.split()
            if len(parts) >= 5 and '-' in parts[0]:
                current = os.path.basename(parts[5]) if len(parts) > 5 else '[anon]'
            elif line.startswith('Pss:') and current is not None:
                sizes[current] = sizes.get(current, 0) + int(parts[1])
    return sorted(sizes.items(), key=lambda item: -item[1])[:count]


def large_anonymous_regions(pid, floor_kb=4096):
    """Anonymous regions holding more than `floor_kb`: thread arenas, the JS heap, core buffers."""
    regions = []
    current = None
    with open(f'/proc/{pid}/smaps') as smaps:
        for line in smaps:
            parts = line.split()
            if len(parts) >= 5 and '-' in parts[0]:
                current = parts[0] if len(parts) == 5 else None
            elif line.startswith('Rss:') and current is not None and int(parts[1]) > floor_kb:
                start, end = (int(x, 16) for x in current.split('-'))
                regions.append((current, (end - start) // 1024, int(parts[1])))
    return regions


def cpu_seconds(pid):
    with open(f'/proc/{pid}/stat') as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


# ---- the X window, without a window manager ----------------------------------------------------

class XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [('xclient', XClientMessageEvent), ('pad', ctypes.c_long * 24)]


def close_window(window):
    """Sends the close request a window manager sends when the user closes the window."""
    xlib = ctypes.cdll.LoadLibrary('libX11.so.6')
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(None)
    if not display:
        raise e2e.Failure('no X display')
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = xlib.XInternAtom(display, b'WM_PROTOCOLS', 0)
    event.xclient.format = 32
    event.xclient.l[0] = xlib.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
    xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)


def client_windows(pid):
    """(id, width, height, mapped) of the client's top-level windows."""
    listing = subprocess.run(['xwininfo', '-root', '-children'], capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        line = line.strip()
        match = re.match(r'(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+', line)
        if not match:
            continue
        window = match.group(1)
        owner = subprocess.run(['xprop', '-id', window, '_NET_WM_PID'], capture_output=True, text=True).stdout
        if not owner.strip().endswith(f'= {pid}'):
            continue
        info = subprocess.run(['xwininfo', '-id', window], capture_output=True, text=True).stdout
        found.append((int(window, 16), int(match.group(2)), int(match.group(3)), 'IsViewable' in info))
    return found


def main_window(pid):
    for window, width, height, mapped in client_windows(pid):
        if (width, height) == (800, 500):
            return window, mapped
    return None


def activate_tray_icon(tray):
    item = e2e.wait_for('the tray icon', tray.item, 20)
    service, path = tray._split(item)
    tray.bus.call_sync(service, path, 'org.kde.StatusNotifierItem', 'Activate', GLib.Variant('(ii)', (0, 0)), None,
                       Gio.DBusCallFlags.NONE, 2000, None)


def without_bridge(desktop):
    env = dict(desktop.env)
    for key in ('QT_LINUX_ACCESSIBILITY_ALWAYS_ON', 'QT_ACCESSIBILITY'):
        env.pop(key, None)
    env['NO_AT_BRIDGE'] = '1'
    return env


def start_marked_client(desktop, name, bridge=False):
    """The client marking its states, with no accessibility bridge unless asked; its output in a
    log of the private folder."""
    saved = desktop.env
    desktop.env = dict(saved) if bridge else without_bridge(desktop)
    desktop.env['TAVREN_MARK_STATES'] = '1'
    try:
        out = open(os.path.join(desktop.root, name + '.log'), 'w')
        client = desktop.start([e2e.CLIENT], stdout=out, stderr=subprocess.STDOUT)
        client.log_path = out.name
        return client
    finally:
        desktop.env = saved


def marks(client):
    with open(client.log_path, errors='replace') as log:
        return [line.strip() for line in log]


def largest_group(client):
    """Nodes in the largest group of the last node list the client took, or -1 before any."""
    found = -1
    for line in marks(client):
        match = re.match(r'node-list groups (\d+) largest (\d+)$', line)
        if match:
            found = int(match.group(2))
    return found


def check_node_list(client, nodes, when):
    """Fails the run unless the client's last node list holds the subscription's nodes."""
    largest = largest_group(client)
    if largest < nodes:
        raise e2e.Failure(f'{when}: the node list did not arrive (largest group {largest} nodes, '
                          f'{nodes} expected); no figures taken')
    return largest


def count_marks(client, text):
    return sum(1 for line in marks(client) if line == text)


def press_keys(window, keys):
    """Real key events (XTEST) into the client's window, given the input focus first."""
    subprocess.run(['xdotool', 'windowfocus', '--sync', str(window)], check=True, timeout=10)
    subprocess.run(['xdotool', 'key', '--clearmodifiers', keys], check=True, timeout=10)


def memory(fields):
    """PSS, anonymous memory and USS in MB, in that order."""
    return mb(fields.get('Pss', 0)), mb(fields.get('Pss_Anon', 0)), mb(uss_kb(fields))


def close_to_tray(client):
    """Closes the main window as a window manager does once it is shown; the seconds it took."""
    started = time.monotonic()
    window, _ = e2e.wait_for('the main screen', lambda: (main_window(client.pid) or (0, False))[1] and
                             main_window(client.pid), 90)
    shown_after = time.monotonic() - started
    # The main screen takes the close request once it listens: ask until the window is gone.
    for _ in range(15):
        close_window(window)
        try:
            e2e.wait_for('the window hidden', lambda: not main_window(client.pid)[1], 2)
            return window, shown_after
        except e2e.Failure:
            continue
    raise e2e.Failure('the window stayed shown after close requests')


def choose_exit(tray, client):
    """The tray's exit item, asked again while a client busy with a large list lets the menu's
    D-Bus calls time out (seen under load in Debug builds)."""
    for attempt in range(5):
        try:
            tray.choose('退出')
            return
        except GLib.Error:
            if client.poll() is not None:
                return
            if attempt == 4:
                raise
            time.sleep(3)


def wait_until(started, seconds):
    remaining = started + seconds - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)


def mb(kb):
    return kb / 1024


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith('--')]
    bridge = '--bridge' in sys.argv[1:]
    nodes = int(arguments[0]) if len(arguments) > 0 else 2000
    idle_seconds = int(arguments[1]) if len(arguments) > 1 else 60
    desktop = e2e.Desktop()
    try:
        atspi = subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env=desktop.env)
        e2e.start_dconf(desktop)
        e2e.start_keyring(desktop)
        tray = e2e.Tray(desktop)
        desktop.gsettings('set', 'org.gnome.system.proxy', 'mode', 'none')
        log_path = os.path.join(desktop.root, 'demo.log')
        with open(log_path, 'w') as out:
            desktop.start([e2e.DEMO, f'--extra-nodes={nodes}'], stdout=out, stderr=subprocess.STDOUT)
        e2e.wait_for('the demo', lambda: '  account' in open(log_path).read(), 30)

        # 1. Baseline: the login page, nobody signed in, no bridge, 60 s after start.
        client = start_marked_client(desktop, 'login')
        started = time.monotonic()
        e2e.wait_for('the login window', lambda: any(w[1:3] == (400, 600) for w in client_windows(client.pid)), 40)
        wait_until(started, 60)
        baseline_fields = smaps_rollup(client.pid)
        baseline = baseline_fields['Pss']
        baseline_mappings = biggest_mappings(client.pid, 6)
        client.terminate()
        client.wait(30)

        # 2. Sign in through the accessibility tree; leave through the tray.
        client, app, _ = e2e.start_client(desktop)
        e2e.sign_in(app, e2e.PASSWORD)
        e2e.wait_for('the main screen', lambda: e2e.find(app, '首页', e2e.TABS), 90)
        time.sleep(3)
        choose_exit(tray, client)
        client.wait(30)
        if not bridge:
            atspi.terminate()
            atspi.wait(10)

        # 3. Signed in from the cache, no bridge; the window closed to the tray at once.
        client = start_marked_client(desktop, 'signed-in')
        started = time.monotonic()
        window, shown_after = close_to_tray(client)
        e2e.wait_for(f'a node list of {nodes} nodes', lambda: largest_group(client) >= nodes, 60)
        wait_until(started, 60)
        hidden = smaps_rollup(client.pid)
        largest = check_node_list(client, nodes, 'hidden, 60 s')
        hidden_mappings = biggest_mappings(client.pid, 16)
        hidden_regions = large_anonymous_regions(client.pid)
        threads = len(os.listdir(f'/proc/{client.pid}/task'))
        cpu_before = cpu_seconds(client.pid)
        anon_before = anonymous_kb(client.pid)
        idle_started = time.monotonic()
        by_minute = []
        for minute in range(1, idle_seconds // 60 + 1):
            wait_until(idle_started, 60 * minute)
            by_minute.append((anonymous_kb(client.pid), pss_kb(client.pid)))
        wait_until(idle_started, idle_seconds)
        idle_percent = 100 * (cpu_seconds(client.pid) - cpu_before) / (time.monotonic() - idle_started)
        anon_growth = anonymous_kb(client.pid) - anon_before

        # 4. The window shown again through the tray icon.
        activate_tray_icon(tray)
        e2e.wait_for('the window shown', lambda: main_window(client.pid)[1], 10)
        time.sleep(10)
        shown_fields = smaps_rollup(client.pid)
        shown = shown_fields['Pss']

        # 5. The proxy page opened by the keyboard and left.
        press_keys(window, 'ctrl+f')
        e2e.wait_for('the proxy page', lambda: count_marks(client, 'proxy-page made') == 1, 20)
        time.sleep(5)
        page_fields = smaps_rollup(client.pid)
        press_keys(window, 'Escape')
        e2e.wait_for('the proxy page gone', lambda: count_marks(client, 'proxy-page gone') == 1, 20)
        time.sleep(5)
        left_fields = smaps_rollup(client.pid)
        check_node_list(client, nodes, 'after the proxy page')
        choose_exit(tray, client)
        client.wait(30)

        # 6. With the bridge: the same start, hidden, 60 s.
        bridged = None
        if bridge:
            client = start_marked_client(desktop, 'bridged', bridge=True)
            started = time.monotonic()
            close_to_tray(client)
            e2e.wait_for(f'a node list of {nodes} nodes', lambda: largest_group(client) >= nodes, 60)
            wait_until(started, 60)
            bridged = smaps_rollup(client.pid)
            check_node_list(client, nodes, 'with the bridge, hidden, 60 s')
            choose_exit(tray, client)
            client.wait(30)

        load = open('/proc/loadavg').read().split()[:3]
        print(f'nodes: {nodes} (largest group {largest}); main screen shown {shown_after:.1f} s after start; '
              f'load average at the end {" ".join(load)}')
        print(f'login page, signed out, 60 s (baseline): PSS {mb(baseline):6.1f} MB, '
              f'anonymous {mb(baseline_fields.get("Pss_Anon", 0)):.1f} MB, USS {mb(uss_kb(baseline_fields)):.1f} MB')
        print(f'signed in, hidden in the tray, 60 s:     PSS {mb(hidden["Pss"]):6.1f} MB '
              f'({hidden["Pss"] / max(1, baseline):.2f}x baseline; goal <= {GOAL_PSS_MB} MB: '
              f'{"met" if mb(hidden["Pss"]) <= GOAL_PSS_MB else "NOT met"})')
        print(f'    anonymous {mb(hidden.get("Pss_Anon", 0)):.1f} MB, files {mb(hidden.get("Pss_File", 0)):.1f} MB, '
              f'RSS {mb(hidden.get("Rss", 0)):.1f} MB, USS {mb(uss_kb(hidden)):.1f} MB '
              f'({uss_kb(hidden) / max(1, uss_kb(baseline_fields)):.2f}x baseline)')
        for label, fields in (('window shown again, +10 s:', shown_fields),
                              ('on the proxy page, +5 s:', page_fields),
                              ('proxy page left, +5 s:', left_fields)):
            pss, anon, uss = memory(fields)
            print(f'signed in, {label:29s} PSS {pss:6.1f} MB ({fields["Pss"] / max(1, baseline):.2f}x baseline), '
                  f'anonymous {anon:.1f} MB, USS {uss:.1f} MB')
        if bridged:
            pss, anon, uss = memory(bridged)
            print(f'with the accessibility bridge, hidden, 60 s: PSS {pss:6.1f} MB, anonymous {anon:.1f} MB, USS {uss:.1f} MB')
        print(f'idle, hidden, proxy off, {idle_seconds} s:         {idle_percent:.2f} % of one core '
              f'(goal <= {GOAL_IDLE_PERCENT} %: {"met" if idle_percent <= GOAL_IDLE_PERCENT else "NOT met"}); '
              f'anonymous memory {anon_growth:+d} kB')
        if len(by_minute) > 1:
            print(f'idle, minute by minute (anonymous / PSS; minute 1 is {mb(anon_before):.1f} MB anonymous):')
            for minute, (anon, pss) in enumerate(by_minute, start=2):
                print(f'  minute {minute:2d}: anonymous {mb(anon):6.1f} MB ({anon - anon_before:+d} kB), PSS {mb(pss):6.1f} MB')
        print('largest mappings, hidden (PSS):')
        for name, size in hidden_mappings:
            print(f'  {mb(size):7.1f} MB  {name}')
        print(f'anonymous regions over 4 MB resident, hidden ({threads} threads):')
        for address, size, resident in hidden_regions:
            print(f'  {address}  size {mb(size):6.1f} MB  resident {mb(resident):6.1f} MB')
        print('largest mappings, baseline (PSS):')
        for name, size in baseline_mappings:
            print(f'  {mb(size):7.1f} MB  {name}')
        return 0
    except e2e.Failure as failure:
        print('FAIL: ' + str(failure))
        for name in sorted(os.listdir(desktop.root)):
            if name.endswith('.log'):
                print(f'--- {name} (end) ---\n' + open(os.path.join(desktop.root, name)).read()[-3000:])
        return 1
    finally:
        desktop.close()


if __name__ == '__main__':
    sys.exit(main())
