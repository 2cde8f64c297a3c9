#!/usr/bin/env python3
"""Web servers for the tests of manifest-install update, on 127.0.0.1 only.

    serve.py ca DIR [HOST]
        A test CA and a server certificate for 127.0.0.1 and localhost
        (or for the host name HOST alone), made with the openssl command:
        DIR/ca.pem, DIR/server.pem, DIR/server.key.
    serve.py nginx ROOT WORKDIR [--tls CERTDIR]
        Debian's nginx serving ROOT (HTTP, or HTTPS with CERTDIR's
        certificate), its configuration and logs in WORKDIR. Under
        /to-http/NAME an HTTPS server redirects to NAME over plain HTTP on
        a port of its own, and under /to-file/ to a file:// URL.
    serve.py fleet ROOT WORKDIR [--as-marked]
        Two nginx: an origin serving ROOT with the headers a mirror sends
        (docs/publisher.md), its log WORKDIR/origin/access.log ("STATUS
        BYTES "REQUEST" inm=IF-NONE-MATCH ims=IF-MODIFIED-SINCE" per
        request), and in front of it a caching reverse proxy (proxy_cache,
        its cache in WORKDIR/proxy/cache). Prints "PROXY_PORT ORIGIN_PORT".
        With --as-marked the proxy takes the index's no-cache as nginx
        does: it keeps no copy, and passes every request on unconditional.
    serve.py misbehave ROOT RULES
        A small server of our own that serves ROOT and breaks the rules
        RULES (a JSON file) names, file by file: see Misbehaving below.

Every server picks a free port itself (nginx: one found free, retried when
another process takes it first), prints "PORT\\n" (for nginx with TLS,
"HTTPS_PORT HTTP_PORT\\n") on stdout once it answers, and runs until its
standard input closes. Nothing here reaches beyond the
loopback address.
"""

import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time
import zlib


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def answers(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def announce(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def wait_for_the_end(stop):
    """Until standard input ends; then `stop()`.

    The main thread reads its input itself: a signal handler that woke it
    through a threading.Event could deadlock on the event's own lock, which
    the main thread holds for a moment as it wakes."""
    while sys.stdin.buffer.read(4096):
        pass
    stop()


def make_ca(directory, host=None):
    os.makedirs(directory, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    request = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    extensions = os.path.join(directory, "server.ext")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
            "/CN=manifest-install test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", request, "-subj", "/CN=" + (host or "127.0.0.1"))
    names = "DNS:" + host if host else "IP:127.0.0.1,DNS:localhost"
    with open(extensions, "w") as out:
        out.write("subjectAltName=" + names + "\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
            "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions)


# What every nginx of the tests shares: in the foreground, one worker, its
# files in its work directory. HTTP_START opens the http block, where each
# then gives its logs, then TEMPORARIES.
HTTP_START = """
daemon off;
{user}
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
"""
TEMPORARIES = """    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
"""

NGINX_CONFIG = HTTP_START + """    log_format status '$request_uri $status $http_range';
    access_log {work}/access.log status;
    log_format connections '$connection $connection_requests $request_uri $status';
    access_log {work}/connections.log connections;
""" + TEMPORARIES + """    types {{ }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port}{ssl};
        {certificates}
        root {root};
        location /to-http/ {{
            rewrite ^/to-http/(.*)$ http://127.0.0.1:{plain}/$1 redirect;
        }}
        location /to-file/ {{
            return 302 file:///etc/passwd;
        }}
    }}
    server {{
        listen 127.0.0.1:{plain};
        root {root};
    }}
}}
"""


def run_nginx(root, work, tls):
    os.makedirs(work, exist_ok=True)
    for attempt in range(20):
        port, plain = free_port(), free_port()
        certificates = ""
        if tls:
            certificates = "ssl_certificate {0}/server.pem; ssl_certificate_key {0}/server.key;".format(tls)
        config = os.path.join(work, "nginx.conf")
        with open(config, "w") as out:
            # Run as root (the tests' machines), the workers would become
            # nobody and could not read the test's private directory.
            user = "user root;" if os.geteuid() == 0 else ""
            out.write(NGINX_CONFIG.format(user=user, work=work, port=port, plain=plain, root=root,
                                          ssl=" ssl" if tls else "",
                                          certificates=certificates))
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", config, "-p", work, "-e",
                                  os.path.join(work, "error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        if answers(port, deadline) and answers(plain, deadline) and nginx.poll() is None:
            break
        # It did not answer within its time, or exited (another process took
        # a port between the probe and nginx's bind): try other ports.
        nginx.kill()
        nginx.wait()
        # Another process took a port between the probe and nginx's bind.
    else:
        sys.exit("serve.py: nginx did not start; see " + os.path.join(work, "error.log"))
    announce("%d %d" % (port, plain) if tls else str(port))

    def stop():
        nginx.terminate()
        try:
            nginx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            nginx.kill()

    wait_for_the_end(stop)


# The origin: a mirror with the headers docs/publisher.md gives.
ORIGIN_CONFIG = HTTP_START + """    log_format origin '$status $body_bytes_sent "$request" inm=$http_if_none_match ims=$http_if_modified_since';
    access_log {work}/access.log origin;
""" + TEMPORARIES + """    types {{ }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location /by-hash/ {{
            add_header Cache-Control "public, max-age=31536000, immutable";
        }}
        location ~ ^/TARQ-OS-index\\.pkg {{
            add_header Cache-Control "no-cache";
        }}
        location / {{
            add_header Cache-Control "public, max-age=300";
        }}
    }}
}}
"""

# The cache in front of it, as docs/publisher.md shows it. nginx stores no
# answer marked no-cache, so for the index and its envelopes PROXY_INDEX
# sets the header aside and keeps the answer one second, then asks the
# origin again with the validators it holds (a 304 when unchanged). A 404
# (the envelope of a key that may sign the index but did not) is kept the
# same second: it has no validators, so it is asked for again in full.
PROXY_CONFIG = HTTP_START + """    log_format status '$request_uri $status $upstream_cache_status';
    access_log {work}/access.log status;
""" + TEMPORARIES + """    proxy_cache_path {work}/cache levels=1:2 keys_zone=mirror:1m max_size=1g inactive=7d use_temp_path=off;
    server {{
        listen 127.0.0.1:{port};
        proxy_cache mirror;
        proxy_cache_revalidate on;
        proxy_cache_lock on;
        location / {{
            proxy_pass http://127.0.0.1:{origin};
        }}
        {index}
    }}
}}
"""


PROXY_INDEX = """location ~ ^/TARQ-OS-index\\.pkg {{
            proxy_pass http://127.0.0.1:{origin};
            proxy_ignore_headers Cache-Control Expires;
            proxy_cache_valid 200 404 1s;
        }}"""


def start_nginx(config_text, work, ports):
    """nginx with `config_text` in `work`; whether it answers on `ports`."""
    os.makedirs(work, exist_ok=True)
    config = os.path.join(work, "nginx.conf")
    with open(config, "w") as out:
        out.write(config_text)
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", config, "-p", work, "-e",
                              os.path.join(work, "error.log")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    if all(answers(port, deadline) for port in ports) and nginx.poll() is None:
        return nginx
    nginx.kill()
    nginx.wait()
    return None


def run_fleet(root, work, as_marked):
    user = "user root;" if os.geteuid() == 0 else ""
    started = []

    def stop():
        for nginx in started:
            nginx.terminate()
        for nginx in started:
            try:
                nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                nginx.kill()

    for name, make in (("origin", lambda port: ORIGIN_CONFIG.format(
                            user=user, work=os.path.join(work, "origin"), port=port, root=root)),
                       ("proxy", lambda port: PROXY_CONFIG.format(
                            user=user, work=os.path.join(work, "proxy"), port=port,
                            origin=origin,
                            index="" if as_marked else PROXY_INDEX.format(origin=origin)))):
        for attempt in range(20):
            port = free_port()
            nginx = start_nginx(make(port), os.path.join(work, name), [port])
            if nginx:
                started.append(nginx)
                break
        else:
            stop()
            sys.exit("serve.py: nginx did not start; see " + os.path.join(work, name, "error.log"))
        if name == "origin":
            origin = port
    announce("%d %d" % (port, origin))
    wait_for_the_end(stop)


class Misbehaving(http.server.BaseHTTPRequestHandler):
    """Serves ROOT; RULES maps a file name to what goes wrong with it:

    {"endless": true}          a body that never ends, no Content-Length
    {"extra": N}               N bytes more than the file, Content-Length true to them
    {"extra": N, "chunked": true}  the same, chunked: no length announced
    {"drip": SECONDS}          one byte, then a pause of SECONDS, and so on
    {"rate": BYTES}            BYTES a second, in pieces of a tenth of that
    {"truncate": N}            the true Content-Length, then N bytes and the end
    {"status": CODE}           that status and a short body
    {"status_after": [K, CODE]}  the first K requests served, then CODE
    {"redirect": URL}          302 to URL
    {"first": NAME}            the first request gets file NAME instead
    {"ignore_range": true}     a Range is ignored: 200 and the whole file
    {"bad_range": true}        a Range is answered from the wrong offset
    {"other_bytes": true}      as many bytes as the file, all of them "x"
    {"validators": true}       an ETag and a Last-Modified sent, and never
                               looked at when asked again: always 200
    {"not_modified": true}     304 Not Modified, whatever was asked

    A Range is honoured otherwise (206). Every request is appended to
    ROOT/../requests.log as "NAME RANGE", with " if-none-match" after them
    when the request asks whether the file changed.
    """

    protocol_version = "HTTP/1.1"
    rules = {}
    root = "."
    counts = {}
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.lstrip("/")
        rule = self.rules.get(name, {})
        with self.lock:
            count = self.counts[name] = self.counts.get(name, 0) + 1
            with open(os.path.join(self.root, "..", "requests.log"), "a") as log:
                log.write("%s %s%s\n" % (name, self.headers.get("Range", "-"),
                                          " if-none-match" if "If-None-Match" in self.headers
                                          else ""))
        if rule.get("not_modified"):
            self.send_response(304)
            self.end_headers()
            return
        if "status" in rule or ("status_after" in rule and count > rule["status_after"][0]):
            status = rule.get("status") or rule["status_after"][1]
            body = b"no\n"
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if "redirect" in rule:
            self.send_response(302)
            self.send_header("Location", rule["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if rule.get("first") and count == 1:
            name = rule["first"]
        try:
            with open(os.path.join(self.root, name), "rb") as served:
                data = served.read()
        except OSError:
            self.send_error(404)
            return
        if rule.get("other_bytes"):
            data = b"x" * len(data)
        start = 0
        wanted = self.headers.get("Range")
        if wanted and not rule.get("ignore_range") and wanted.startswith("bytes="):
            start = int(wanted[len("bytes="):].split("-")[0])
            if rule.get("bad_range"):
                start = max(0, start - 1)
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        if rule.get("endless"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.stream(lambda: b"y" * 65536, pause=0)
            return
        if "extra" in rule:
            body += b"z" * rule["extra"]
            if rule.get("chunked"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for at in range(0, len(body), 4096):
                    piece = body[at:at + 4096]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
                return
        self.send_header("Content-Length", str(len(body)))
        if rule.get("validators"):
            self.send_header("ETag", '"%x"' % zlib.crc32(data))
            self.send_header("Last-Modified", "Thu, 01 Jan 2015 00:00:00 GMT")
        if "truncate" in rule:
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body[:rule["truncate"]])
            self.close_connection = True
            return
        self.end_headers()
        if "drip" in rule:
            for at in range(len(body)):
                self.wfile.write(body[at:at + 1])
                self.wfile.flush()
                time.sleep(rule["drip"])
            return
        if "rate" in rule:
            piece = max(1, rule["rate"] // 10)
            for at in range(0, len(body), piece):
                self.wfile.write(body[at:at + piece])
                self.wfile.flush()
                time.sleep(0.1)
            return
        self.wfile.write(body)

    def stream(self, make, pause):
        try:
            while True:
                self.wfile.write(make())
                if pause:
                    time.sleep(pause)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def run_misbehaving(root, rules):
    with open(rules) as given:
        Misbehaving.rules = json.load(given)
    Misbehaving.root = root
    server = Server(("127.0.0.1", 0), Misbehaving)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    announce(str(server.server_address[1]))
    wait_for_the_end(server.shutdown)


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "ca":
        make_ca(argv[2], argv[3] if len(argv) == 4 else None)
    elif len(argv) in (4, 6) and argv[1] == "nginx":
        tls = argv[5] if len(argv) == 6 and argv[4] == "--tls" else None
        run_nginx(os.path.abspath(argv[2]), os.path.abspath(argv[3]), tls and os.path.abspath(tls))
    elif len(argv) in (4, 5) and argv[1] == "fleet":
        as_marked = len(argv) == 5 and argv[4] == "--as-marked"
        if len(argv) == 5 and not as_marked:
            sys.exit(__doc__)
        run_fleet(os.path.abspath(argv[2]), os.path.abspath(argv[3]), as_marked)
    elif len(argv) == 4 and argv[1] == "misbehave":
        run_misbehaving(os.path.abspath(argv[2]), argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
