#!/usr/bin/env python3
"""https servers on loopback for the engine's tests, with certificates made now.

Usage: https_servers.py FOLDER

In FOLDER (made if missing) it makes, with the openssl command:
  root.pem       a root certificate of its own, for the test to trust where it can
  and three servers on 127.0.0.1, each serving the files of FOLDER/www:
  selfSigned     a certificate for 127.0.0.1 that nobody vouches for
  trusted        a certificate for 127.0.0.1 and localhost that the root vouches for
  otherName      a certificate that the root vouches for, but for another name
Then it writes FOLDER/servers.json ({"selfSigned": port, ...}) in one step, and serves until
FOLDER/stop appears, the process that started it ends, or an hour has passed.

The Windows build's tests start it under Wine too (Wine starts Unix programs), so everything
it is told and tells goes through files in a folder that both sides name the same way.
"""

import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder):
    def path(name):
        return os.path.join(folder, name)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-days", "2", "-subj", "/CN=Kestrel test root",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", path("root.key"), "-out", path("root.pem"))
    openssl("req", "-x509", *curve, "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1",
            "-keyout", path("selfSigned.key"), "-out", path("selfSigned.pem"))
    for name, names in (("trusted", "IP:127.0.0.1,DNS:localhost"),
                        ("otherName", "DNS:elsewhere.invalid")):
        openssl("req", "-new", *curve, "-subj", "/CN=" + names.split(",")[0].split(":")[1],
                "-keyout", path(name + ".key"), "-out", path(name + ".csr"))
        with open(path(name + ".ext"), "w", encoding="ascii") as extensions:
            extensions.write("subjectAltName=" + names + "\n"
                             "extendedKeyUsage=serverAuth\n"
                             "basicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path("root.pem"),
                "-CAkey", path("root.key"), "-CAcreateserial", "-days", "2",
                "-extfile", path(name + ".ext"), "-out", path(name + ".pem"))


class Files(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass


def serve(folder, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"),
                            os.path.join(folder, name + ".key"))
    www = os.path.join(folder, "www")

    def handler(*arguments):
        return Files(*arguments, directory=www)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "www"), exist_ok=True)
    parent = os.getppid()
    make_certificates(folder)
    ports = {name: serve(folder, name) for name in ("selfSigned", "trusted", "otherName")}
    with open(os.path.join(folder, "servers.part"), "w", encoding="ascii") as told:
        json.dump(ports, told)
    os.replace(os.path.join(folder, "servers.part"), os.path.join(folder, "servers.json"))
    end = time.monotonic() + 3600
    while (not os.path.exists(os.path.join(folder, "stop")) and os.getppid() == parent
           and time.monotonic() < end):
        time.sleep(0.2)
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
