#!/usr/bin/python3
"""Memory of the signed-in client 60 s after its start, with a subscription of 2,000 nodes.

Run inside a private session on a display, from the build directory:
    xvfb-run -a dbus-run-session -- /usr/bin/python3 ../../bench/tray_memory/bench_tray_pss.py [NODES]
Signs in through the accessibility tree (as the end-to-end test does), then starts the client a
second time, signed in from the cache, waits 60 s and prints its PSS and where it goes, beside a
baseline measured in the same run: the same client on the login page, signed out. Xvfb has no
window manager to send a close request, so the window stays shown on the main screen; the
accessibility bridge is on (the tree drives the sign-in), which adds its own share."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'e2e'))
import test_client_e2e as e2e  # noqa: E402


def pss_kb(pid):
    total = 0
    with open(f'/proc/{pid}/smaps_rollup') as smaps:
        for line in smaps:
            if line.startswith('Pss:'):
                total += int(line.split()[1])
    return total


def biggest_mappings(pid, count=8):
    sizes = {}
    current = None
    with open(f'/proc/{pid}/smaps') as smaps:
        for line in smaps:
            parts = line.split()
            if len(parts) >= 5 and '-' in parts[0]:
                current = parts[5] if len(parts) > 5 else '[anon]'
            elif line.startswith('Pss:') and current is not None:
                sizes[current] = sizes.get(current, 0) + int(parts[1])
    return sorted(sizes.items(), key=lambda item: -item[1])[:count]


def main():
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    desktop = e2e.Desktop()
    try:
        subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env=desktop.env)
        e2e.start_dconf(desktop)
        e2e.start_keyring(desktop)
        e2e.Tray(desktop)
        log_path = os.path.join(desktop.root, 'demo.log')
        with open(log_path, 'w') as out:
            desktop.start([e2e.DEMO, f'--extra-nodes={nodes}'], stdout=out, stderr=subprocess.STDOUT)
        e2e.wait_for('the demo', lambda: '  account' in open(log_path).read(), 30)

        # Baseline: the login page, nobody signed in, 60 s after start.
        client, app, _ = e2e.start_client(desktop)
        e2e.wait_for('the login page', lambda: e2e.find(app, '邮箱', e2e.FIELDS), 40)
        started = time.monotonic()
        while time.monotonic() - started < 60:
            time.sleep(1)
        baseline = pss_kb(client.pid)

        e2e.sign_in(app, e2e.PASSWORD)
        e2e.wait_for('the main screen', lambda: e2e.find(app, '首页', e2e.TABS), 90)
        client.terminate()
        client.wait(30)

        # Signed in from the cache, 60 s after start.
        client, app, _ = e2e.start_client(desktop)
        e2e.wait_for('the main screen', lambda: e2e.find(app, '首页', e2e.TABS), 90)
        started = time.monotonic()
        while time.monotonic() - started < 60:
            time.sleep(1)
        signed_in = pss_kb(client.pid)
        print(f'login page, signed out (baseline): PSS {baseline / 1024:.1f} MB')
        print(f'signed in, {nodes} nodes, 60 s:    PSS {signed_in / 1024:.1f} MB '
              f'({signed_in / max(1, baseline):.2f}x baseline; goal <= 60 MB)')
        for name, size in biggest_mappings(client.pid):
            print(f'  {size / 1024:7.1f} MB  {name}')
        return 0
    finally:
        desktop.close()


if __name__ == '__main__':
    sys.exit(main())
