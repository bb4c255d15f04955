#!/usr/bin/python3
"""The demo's protocol nodes through the real client, driven through the accessibility tree in a
private D-Bus session on an X display (Xvfb), as `./tavren run` starts them: Debian's ss-server,
trojan and v2ray on loopback (scripts/demo-servers.sh) and the demo panel listing their nodes.

Path: sign in; on the proxy page the selector's delay test gives every protocol node a delay;
picking each node makes a request through 127.0.0.1:7896 reach a site of this test's own from
that node's server process (the site asks the kernel who holds the other end); the fallback group
carries traffic through its first node, and through the next once that node's server is gone and a
delay test has seen it fail. With TAVREN_SCREENSHOTS=DIR it saves a picture of the delays."""
import http.client
import http.server
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_client_e2e import (BUTTONS, PASSWORD, SOURCE_DIR, TABS, Desktop, Failure, Tray,  # noqa: E402
                             checked, find, log, press, report_failure, sign_in, start_client,
                             start_dconf, start_demo, start_keyring, wait_for)
from test_user_page_e2e import screenshot  # noqa: E402

SERVERS = os.path.join(SOURCE_DIR, 'scripts', 'demo-servers.sh')
SKIP = 77
SELECTOR = 'Proxy'
FALLBACK = '故障转移'
DELAY = re.compile(r'^\d+ms$')


# ---- who holds a loopback socket ---------------------------------------------------------

def socket_inodes(port, listening):
    """Inodes of the TCP sockets on 127.0.0.1:`port` (the listener, or the connected ones)."""
    inodes = set()
    with open('/proc/net/tcp') as table:
        next(table)
        for line in table:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            address, hex_port = local.split(':')
            if int(hex_port, 16) == port and address == '0100007F' and (state == '0A') == listening:
                inodes.add(inode)
    return inodes


def owner(inodes):
    """The process holding one of these socket inodes, or None."""
    wanted = {'socket:[%s]' % inode for inode in inodes}
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        fd_dir = f'/proc/{pid}/fd'
        try:
            for fd in os.listdir(fd_dir):
                if os.readlink(os.path.join(fd_dir, fd)) in wanted:
                    return int(pid)
        except OSError:
            continue
    return None


class Site:
    """A loopback HTTP site that answers with the process id holding the other end of each
    request's connection: the node's server when the request came through a node."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                peer_port = self.client_address[1]
                body = str(owner(socket_inodes(peer_port, listening=False))).encode()
                self.send_response(200)
                self.send_header('Content-Length', str(len(body)))
                self.send_header('Connection', 'close')
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f'http://127.0.0.1:{self.port}/'

    def carrier(self):
        """The pid that carried a request through the client's mixed port to this site."""
        connection = http.client.HTTPConnection('127.0.0.1', 7896, timeout=10)
        try:
            connection.request('GET', self.url, headers={'Host': f'127.0.0.1:{self.port}'})
            response = connection.getresponse()
            body = response.read().decode()
        finally:
            connection.close()
        return int(body) if response.status == 200 and body.isdigit() else None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# ---- the demo with its protocol servers -------------------------------------------------------

def start_servers(desktop):
    parent = os.path.join(desktop.root, 'servers-parent')
    os.makedirs(parent)
    # The servers drop to nobody when this runs as root: they must be able to pass through.
    os.chmod(desktop.root, 0o711)
    os.chmod(parent, 0o711)
    folder = os.path.join(parent, 'servers')
    os.makedirs(folder)
    result = subprocess.run(['/bin/sh', SERVERS, 'start', folder], env=desktop.env, capture_output=True,
                            text=True, timeout=120)
    if result.returncode != 0:
        raise Failure('demo-servers.sh start failed: ' + result.stdout + result.stderr)
    path = os.path.join(folder, 'proxies.yaml')
    return folder, read_nodes(path) if os.path.exists(path) else [], result.stdout


def read_nodes(path):
    """The script's list: one flow map a line, `- {name: "…", type: …, server: …, port: …, …}`."""
    nodes = []
    for line in open(path):
        name = re.search(r'name: "([^"]*)"', line)
        kind = re.search(r'type: ([a-z0-9]+)', line)
        port = re.search(r'port: (\d+)', line)
        if name and kind and port:
            nodes.append({'name': name.group(1), 'type': kind.group(1), 'port': int(port.group(1))})
    return nodes


def stop_servers(desktop, folder):
    subprocess.run(['/bin/sh', SERVERS, 'stop', folder], env=desktop.env, capture_output=True, timeout=120)


def tile(app, name):
    return find(app, name, ('radio button',))


def main():
    for program in ('ss-server', 'trojan', 'v2ray', 'openssl'):
        if subprocess.run(['sh', '-c', 'command -v ' + program], capture_output=True).returncode != 0:
            print(f'SKIP: {program} is not installed (scripts/install-deps.sh)')
            return SKIP
    desktop = Desktop()
    site = Site()
    folder = None
    try:
        subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'], env=desktop.env)
        start_dconf(desktop)
        start_keyring(desktop)
        Tray(desktop)
        desktop.gsettings('set', 'org.gnome.system.proxy', 'mode', 'none')
        folder, nodes, said = start_servers(desktop)
        types = sorted({node['type'] for node in nodes})
        if types != ['ss', 'trojan', 'vless', 'vmess']:
            raise Failure(f'the demo servers gave nodes of {types}: {said}')
        # Which process serves each node: the one listening on its port.
        servers = {}
        for node in nodes:
            servers[node['name']] = owner(socket_inodes(node['port'], listening=True))
            if servers[node['name']] is None:
                raise Failure(f'nothing listens for {node["name"]} on port {node["port"]}')
        demo = start_demo(desktop, ['--protocol-nodes=' + os.path.join(folder, 'proxies.yaml')])

        client, app, client_log = start_client(desktop)
        sign_in(app, PASSWORD)
        wait_for('the main screen', lambda: find(app, '首页', TABS), 40)
        node_button = wait_for('the node button', lambda: find(
            app, roles=BUTTONS, predicate=lambda n: n.name and n.name not in ('系统代理', '首页', '商店', '我的')), 20)
        press(node_button)
        first = nodes[0]['name']
        wait_for('the protocol nodes on the proxy page', lambda: tile(app, first), 30)
        log('proxy page with %d protocol nodes' % len(nodes))

        # The selector's delay test: every protocol node answers with a delay.
        selector = wait_for('the selector group', lambda: find(app, SELECTOR, ('panel', 'grouping', 'filler')), 10)
        press(wait_for('the delay test button', lambda: find(selector, '延迟测试', BUTTONS), 10))

        def all_delays():
            shown = {node['name']: (tile(app, node['name']).description or '') for node in nodes}
            return shown if all(DELAY.match(text) for text in shown.values()) else None
        try:
            delays = wait_for('a delay for every protocol node', all_delays, 40)
        except Failure:
            shown = {node['name']: (tile(app, node['name']).description or '') for node in nodes}
            raise Failure(f'delays shown: {shown}')
        log('delays: ' + ', '.join(f'{name} {text}' for name, text in delays.items()))
        screenshot('protocol-delays')

        # Each node carries a request, and it arrives from that node's server.
        for node in nodes:
            name = node['name']
            press(tile(app, name))
            wait_for(f'{name} chosen', lambda: checked(tile(app, name)), 15)
            try:
                wait_for(f'a request through {name}', lambda: site.carrier() == servers[name], 20)
            except Failure:
                raise Failure(f'a request through {name} came from pid {site.carrier()}, '
                              f'its server is {servers[name]}')
        log('every protocol node carried a request through its own server')

        # Through the fallback group, traffic takes the first node whose last test passed: the
        # first node, and once its server is gone and a delay test has seen it fail, the second.
        press(tile(app, FALLBACK))
        wait_for('the fallback group chosen', lambda: checked(tile(app, FALLBACK)), 15)
        wait_for('traffic through the fallback group', lambda: site.carrier() == servers[first], 20)
        first_pid = servers[first]
        subprocess.run(['kill', str(first_pid)], check=True)
        wait_for('the first server gone', lambda: not os.path.exists(f'/proc/{first_pid}'), 10)
        press(find(selector, '延迟测试', BUTTONS))
        wait_for(f'the delay test to see {first} fail', lambda: not DELAY.match(tile(app, first).description or ''), 30)
        second = nodes[1]['name']
        try:
            wait_for('traffic through the second node', lambda: site.carrier() == servers[second], 20)
        except Failure:
            raise Failure(f'through the fallback group a request came from pid {site.carrier()}, '
                          f'the server of the second node is {servers[second]}')
        log('the fallback group moved to the second node, and traffic with it')

        client.terminate()
        client.wait(30)
        demo.terminate()
        demo.wait(10)
        log('PASS')
        return 0
    except Failure as failure:
        report_failure(desktop, failure)
        return 1
    finally:
        site.close()
        if folder:
            stop_servers(desktop, folder)
        desktop.close()


if __name__ == '__main__':
    sys.exit(main())
