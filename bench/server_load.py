#!/usr/bin/python3
"""Load on the local server over loopback, with wrk.

Starts the staged kestrelle with a throw-away home, stores one signed-in
token row and measures, in interleaved rounds:
  floor           GET on an open route (no authentication at all)
  bearer          GET on a token-guarded route, bearer header, no cookie
  bearer + cookie the same with the session cookie of an earlier request
at 16 and 64 keep-alive clients: requests per second and p99 latency
(medians over the rounds). Then the resident memory after 100k and after
200k bearer requests without cookies.

Goals: bearer requests >= 20k req/s at 16 and 64 clients with p99 < 10 ms;
RSS after 100k and after 200k requests within 2 MiB.

Needs wrk (apt-get install wrk).

  bench/server_load.py --exe build/stage/bin/kestrelle [--rounds 3] [--seconds 5]
"""
import argparse
import hashlib
import multiprocessing
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import time

import os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "main"))
from kestrelle_proc import database_path, started

TOKEN = "b" * 64
OPEN_PATH = "/api/oauth2/urls"
# A prefix the bearer filter guards and no route serves: 404 once past the
# filter, whatever handlers are bound later.
GUARDED_PATH = "/api/google/load"


def get(port, path, headers):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n" % (path, port)
        head += "".join("%s: %s\r\n" % kv for kv in headers.items())
        s.sendall((head + "\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.decode("latin-1")


def seed_token(db_path):
    digest = lambda t: hashlib.sha256(t.encode()).hexdigest()
    db = sqlite3.connect(db_path, timeout=30)
    db.execute(
        "INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, client_refresh_token,"
        " server_refresh_token, expires_in, created_at) VALUES (7, '', ?, ?, '', 86400, ?)",
        (digest(TOKEN), digest("refresh-" + TOKEN), int(time.time())),
    )
    db.commit()
    db.close()


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    if not m:
        return float("nan")
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def run_wrk(port, path, clients, seconds, headers):
    cmd = ["wrk", "-t", str(min(4, clients)), "-c", str(clients), "-d", "%ds" % seconds, "--latency"]
    for k, v in headers.items():
        cmd += ["-H", "%s: %s" % (k, v)]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"\s99%\s+(\S+)", out).group(1))
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, p99, socket_errors.group(1) if socket_errors else ""


def keep_alive_requests(job):
    """Sends `count` requests on keep-alive connections (a new one whenever the
    server closes); answers how many got a status."""
    port, path, headers, count = job
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (path, port)
    head += "".join("%s: %s\r\n" % kv for kv in headers.items())
    request = (head + "\r\n").encode()
    answered = 0
    sock, buf = None, b""
    while answered < count:
        if sock is None:
            sock, buf = socket.create_connection(("127.0.0.1", port), timeout=10), b""
        sock.sendall(request)
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("connection closed before an answer")
            buf += chunk
        end = buf.index(b"\r\n\r\n") + 4
        head_text = buf[:end].decode("latin-1").lower()
        length = int(re.search(r"content-length: (\d+)", head_text).group(1))
        while len(buf) < end + length:
            buf += sock.recv(65536)
        buf = buf[end + length:]
        answered += 1
        if "connection: close" in head_text:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()
    return answered


def _worker_init():
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def run_count(port, path, total, headers, clients=16):
    """Exactly `total` requests from `clients` processes."""
    jobs = [(port, path, headers, total // clients)] * clients
    with multiprocessing.Pool(clients, initializer=_worker_init) as pool:
        return sum(pool.map(keep_alive_requests, jobs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed (apt-get install wrk)")

    with started(args.exe) as server:
        port = server.port
        seed_token(database_path(server.home))
        bearer = {"Authorization": "Bearer " + TOKEN}
        first = get(port, GUARDED_PATH, bearer)
        if first.split(" ", 2)[1] != "404":
            raise SystemExit("the seeded token was refused: " + first.splitlines()[0])
        cookie = re.search(r"Set-Cookie: (begoosessionID=[0-9a-f]+)", first, re.I)
        if not cookie:
            raise SystemExit("no session cookie on the first bearer answer")
        with_cookie = dict(bearer, Cookie=cookie.group(1))

        variants = []
        for clients in (16, 64):
            variants += [
                ("floor (open route)", clients, OPEN_PATH, {}),
                ("bearer, no cookie", clients, GUARDED_PATH, bearer),
                ("bearer + cookie", clients, GUARDED_PATH, with_cookie),
            ]
        results = {i: [] for i in range(len(variants))}
        for _ in range(args.rounds):
            # Each round runs every variant once, so drift hits them alike.
            for i, (_, clients, path, headers) in enumerate(variants):
                results[i].append(run_wrk(port, path, clients, args.seconds, headers))

        title = "server load" + (" (%s)" % args.label if args.label else "")
        print("%s: %d rounds x %d s, medians" % (title, args.rounds, args.seconds))
        print("%-22s %7s %12s %10s %s" % ("variant", "clients", "req/s", "p99 ms", "socket errors"))
        for i, (name, clients, _, _) in enumerate(variants):
            rps = statistics.median(x[0] for x in results[i])
            p99 = statistics.median(x[1] for x in results[i])
            notes = "; ".join(x[2] for x in results[i] if x[2])
            print("%-22s %7d %12.0f %10.2f %s" % (name, clients, rps, p99, notes))

        before = server.rss_kib()
        run_count(port, GUARDED_PATH, 100000, bearer)
        at_100k = server.rss_kib()
        run_count(port, GUARDED_PATH, 100000, bearer)
        at_200k = server.rss_kib()
        print("RSS bearer without cookie: start %.1f MiB, after 100k %.1f MiB, after 200k %.1f MiB, "
              "growth 100k->200k %.2f MiB" % (before / 1024, at_100k / 1024, at_200k / 1024,
                                                (at_200k - at_100k) / 1024))


if __name__ == "__main__":
    sys.exit(main())
