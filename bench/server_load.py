#!/usr/bin/python3
"""Load on the local server over loopback, with wrk.

Starts the staged kestrelle with a throw-away home, stores one signed-in
token row and measures, in interleaved rounds:
  static file     GET on a static file (no session, no filter that checks)
  floor           GET on an open route (no authentication at all)
  bearer          GET on a token-guarded route, bearer header, no cookie
  bearer + cookie the same with the session cookie of an earlier request
at 16 and 64 keep-alive clients: requests per second and p99 latency
(medians over the rounds). Then the resident memory after 100k and after
200k bearer requests without cookies.

Goals: bearer requests >= 20k req/s at 16 and 64 clients with p99 < 10 ms
and at most twice the static file's p99, medians as the static file's;
RSS after 100k and after 200k requests within 2 MiB.

Several builds can be compared in one run (--exe LABEL=PATH, repeated): all
of them run at once and every round measures each variant on each build in
turn, so the load of the machine falls on them alike.

Needs wrk (apt-get install wrk).

  bench/server_load.py --exe build/stage/bin/kestrelle [--rounds 5] [--seconds 5]
  bench/server_load.py --exe before=/path/to/old/kestrelle --exe after=build/stage/bin/kestrelle
"""
import contextlib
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
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "program"))
from kestrelle_proc import database_path, started

TOKEN = "b" * 64
OPEN_PATH = "/api/oauth2/urls"
STATIC_PATH = "/static/assets/app.css"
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
    p50 = to_ms(re.search(r"\s50%\s+(\S+)", out).group(1))
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, p99, socket_errors.group(1) if socket_errors else "", p50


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


def prepare(server):
    """Seeds the token and answers the header sets of the variants."""
    seed_token(database_path(server.home))
    bearer = {"Authorization": "Bearer " + TOKEN}
    first = get(server.port, GUARDED_PATH, bearer)
    if first.split(" ", 2)[1] != "404":
        raise SystemExit("the seeded token was refused: " + first.splitlines()[0])
    cookie = re.search(r"Set-Cookie: (begoosessionID=[0-9a-f]+)", first, re.I)
    if not cookie:
        raise SystemExit("no session cookie on the first bearer answer")
    return bearer, dict(bearer, Cookie=cookie.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", action="append", required=True, help="PATH or LABEL=PATH; repeat to compare")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed (apt-get install wrk)")
    builds = []
    for item in args.exe:
        label, _, path = item.rpartition("=")
        builds.append((label or path, path))

    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(started(path)) for _, path in builds]
        headers = [prepare(server) for server in servers]

        variants = []
        for clients in (16, 64):
            variants += [
                ("static file", clients, STATIC_PATH, lambda h: {}),
                ("floor (open route)", clients, OPEN_PATH, lambda h: {}),
                ("bearer, no cookie", clients, GUARDED_PATH, lambda h: h[0]),
                ("bearer + cookie", clients, GUARDED_PATH, lambda h: h[1]),
            ]
        results = {(v, b): [] for v in range(len(variants)) for b in range(len(builds))}
        for _ in range(args.rounds):
            # Each round runs every variant on every build once, in turn.
            for v, (_, clients, path, pick) in enumerate(variants):
                for b, server in enumerate(servers):
                    results[(v, b)].append(run_wrk(server.port, path, clients, args.seconds, pick(headers[b])))

        print("server load: %d rounds x %d s, medians of req/s and of p50 and p99 latency" % (args.rounds, args.seconds))
        line = "%-20s %7s" % ("variant", "clients")
        for label, _ in builds:
            line += " %31s" % (label + " req/s | p50 ms | p99 ms")
        print(line)
        for v, (name, clients, _, _) in enumerate(variants):
            line = "%-20s %7d" % (name, clients)
            notes = []
            for b in range(len(builds)):
                rps = statistics.median(x[0] for x in results[(v, b)])
                p99 = statistics.median(x[1] for x in results[(v, b)])
                p50 = statistics.median(x[3] for x in results[(v, b)])
                line += " %13.0f | %6.2f | %6.2f" % (rps, p50, p99)
                notes += [x[2] for x in results[(v, b)] if x[2]]
            print(line + ("   socket errors: " + "; ".join(notes) if notes else ""))

        # p99 against the static file's at the same number of clients, per
        # build (each ratio from the medians above).
        for clients in (16, 64):
            static = [v for v, x in enumerate(variants) if x[0] == "static file" and x[1] == clients][0]
            for v, (name, c, _, _) in enumerate(variants):
                if c != clients or v == static:
                    continue
                line = "p99 / static file's %-20s %3d" % (name, clients)
                for b in range(len(builds)):
                    ratio = (statistics.median(x[1] for x in results[(v, b)]) /
                             statistics.median(x[1] for x in results[(static, b)]))
                    line += " %31.2f" % ratio
                print(line)

        for (label, _), server, (bearer, _) in zip(builds, servers, headers):
            before = server.rss_kib()
            run_count(server.port, GUARDED_PATH, 100000, bearer)
            at_100k = server.rss_kib()
            run_count(server.port, GUARDED_PATH, 100000, bearer)
            at_200k = server.rss_kib()
            print("%s: RSS with bearer requests without cookie: start %.1f MiB, after 100k %.1f MiB, "
                  "after 200k %.1f MiB, growth 100k->200k %.2f MiB"
                  % (label, before / 1024, at_100k / 1024, at_200k / 1024, (at_200k - at_100k) / 1024))


if __name__ == "__main__":
    sys.exit(main())
