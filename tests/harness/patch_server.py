"""The patch server: nginx serving a folder on loopback."""

import http.client
import http.server
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from .common import Failure, ends_with_us, show_on_failure, stop_process, tail, tool

_CONFIG = """\
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format wire '$status $bytes_sent $request_length $request_uri';
  access_log {access_log};
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  types {{ application/json json; image/png png; text/plain txt ini; }}
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  scgi_temp_path {work}/scgi;
  uwsgi_temp_path {work}/uwsgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    limit_rate {rate};
  }}
}}
"""


def answers(port):
    """Whether an HTTP server answers on the loopback port (any status counts)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2):
            return True
    except urllib.error.HTTPError:
        return True
    except (OSError, http.client.HTTPException):
        return False


def free_port():
    """A loopback port that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PatchServer:
    """nginx serving root on 127.0.0.1, its configuration and logs in work.

    port: the port to listen on, fixed in a launcher built for it; None takes a free one.
    rate: nginx's limit_rate (such as "40m"): each response is sent at that many bytes a second.
    delay: seconds every response waits before it starts, through a small proxy in front of
    nginx (nginx cannot hold a response back by itself).
    access_log: whether nginx logs each request (the benchmarks do without), or "wire": one line
    per request with its status, the bytes sent (headers included), the request's length and
    its target, for counting what crosses the wire."""

    def __init__(self, root, work, port=None, rate=None, delay=None, access_log=True):
        self.root = Path(root)
        self.work = Path(work)
        self.port = port
        self.rate = rate or "0"
        self.delay = delay
        self.access_log = access_log
        self.process = None
        self.proxy = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def error_log(self):
        return self.work / "error.log"

    @property
    def access_log_path(self):
        return self.work / "access.log"

    def start(self):
        tool("nginx", "nginx-light")
        self.work.mkdir(parents=True, exist_ok=True)
        if self.port and answers(self.port):
            raise Failure(f"port {self.port} is taken: is another run using it?")
        try:
            if self.delay:
                public = self.port or free_port()
                self._start_nginx(None)
                self.proxy = _DelayingProxy(public, self.port, self.delay)
                self.port = public
            else:
                self._start_nginx(self.port)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_nginx(self, port):
        """nginx on port, or on a free one (tried a few times: another program may take a
        free port between the choice and nginx's start)."""
        for _ in range(1 if port else 20):
            self.port = port or free_port()
            config = self.work / "nginx.conf"
            config.write_text(_CONFIG.format(
                work=self.work, root=self.root, port=self.port, rate=self.rate,
                access_log=self._access_log_setting()))
            self.process = subprocess.Popen(
                ["nginx", "-p", f"{self.work}/", "-c", str(config), "-e", str(self.error_log)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                preexec_fn=ends_with_us())
            deadline = time.monotonic() + 20
            while self.process.poll() is None and time.monotonic() < deadline:
                if answers(self.port):
                    return
                time.sleep(0.1)
            stop_process(self.process)
        raise Failure(f"nginx did not start on port {self.port}: {tail(self.error_log, 5)}")

    def _access_log_setting(self):
        if not self.access_log:
            return "off"
        return f"{self.access_log_path}{' wire' if self.access_log == 'wire' else ''}"

    def stop(self):
        if self.proxy:
            self.proxy.close()
            self.proxy = None
        stop_process(self.process)
        self.process = None


def start_for_run(stack, root, work, port):
    """A PatchServer on port for an end-to-end run: stopped with stack (a Stage), its logs
    shown when the run fails."""
    server = PatchServer(root, work, port=port)
    stack.callback(server.stop)
    server.start()
    show_on_failure(server.access_log_path)
    show_on_failure(server.error_log)
    return server


class _DelayingProxy:
    """Holds every response back for a while before passing it on from nginx, each request
    on a thread of its own so that parallel requests wait side by side."""

    _HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade"}

    def __init__(self, port, upstream_port, delay):
        hop_by_hop = self._HOP_BY_HOP

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.forward()

            def do_HEAD(self):
                self.forward()

            def forward(self):
                time.sleep(delay)
                try:
                    self.pass_on()
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True  # the client went away mid-response

            def pass_on(self):
                upstream = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in hop_by_hop}
                upstream.request(self.command, self.path, headers=headers)
                response = upstream.getresponse()
                self.send_response(response.status, response.reason)
                for name, value in response.getheaders():
                    if name.lower() not in hop_by_hop:
                        self.send_header(name, value)
                if response.getheader("Content-Length") is None:
                    self.close_connection = True
                    self.send_header("Connection", "close")
                self.end_headers()
                while self.command != "HEAD":
                    chunk = response.read(1 << 16)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                upstream.close()

            def log_message(self, *args):
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        except OSError as error:
            raise Failure(f"the delaying proxy cannot listen on port {port}: {error}") from None
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
