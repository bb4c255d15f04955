#!/usr/bin/env python3
"""Small loopback peers for the core's interoperability tests.

site PORT_HTTP PORT_HTTPS CERT KEY DIR
    Serves files of DIR over HTTP and HTTPS. /slow/NAME sends NAME in small, spaced pieces so
    that a test can stop a server in the middle of a transfer.
tls-front PORT TARGET_PORT CERT KEY [tls1.2]
    Terminates TLS on PORT and pipes each connection to 127.0.0.1:TARGET_PORT (an HTTP or
    SOCKS5 proxy that then speaks over TLS); with tls1.2, no newer version is offered.
"""
import asyncio
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."

    def log_message(self, *args):
        pass

    def _path(self):
        path = self.path
        if "://" in path:  # absolute form from a proxy that passed it on
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        return path.split("?", 1)[0]

    def _serve(self, body_wanted):
        path = self._path()
        slow = path.startswith("/slow/")
        name = path[len("/slow/"):] if slow else path.lstrip("/")
        if name == "":
            data = b"interop site\n"
        else:
            full = os.path.join(self.directory, os.path.basename(name))
            if not os.path.isfile(full):
                self.send_error(404)
                return
            with open(full, "rb") as f:
                data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if not body_wanted:
            return
        try:
            if slow:
                for i in range(0, len(data), 16384):
                    self.wfile.write(data[i:i + 16384])
                    self.wfile.flush()
                    time.sleep(0.02)
            else:
                self.wfile.write(data)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        self._serve(True)

    def do_HEAD(self):
        self._serve(False)


def site(http_port, https_port, cert, key, directory):
    Handler.directory = directory
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", int(http_port)), Handler)
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", int(https_port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    plain.serve_forever()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            writer.close()
        except OSError:
            pass


def tls_front(port, target_port, cert, key, version=""):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if version == "tls1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2

    async def handle(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", int(target_port))
        except OSError:
            writer.close()
            return
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", int(port), ssl=context)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "site":
        site(*sys.argv[2:7])
    elif mode == "tls-front":
        tls_front(*sys.argv[2:7])
    else:
        sys.exit("unknown mode " + mode)
