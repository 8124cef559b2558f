#!/usr/bin/python3
"""Slow and greedy clients against the local server (a measurement, not a test).

1. Held connections: 200 connections that send nothing and 48 that drip the
   bytes of a request head (one byte every --drip-interval seconds), each
   reopened as soon as the server closes it, while the interface asks for its
   index page every 0.25 s. Prints the interface's answer times (worst,
   median) and how many of its requests got no answer within --timeout.
2. Dripping bodies: 80 connections that send a whole head of a form request
   the sign-in filter reads, then drip its body (one byte every
   --drip-interval seconds), each reopened as soon as the server answers;
   the interface's requests are timed as in 1.
2b. Sixteen dripping bodies against the signed-in interface: 16 connections
   drip a form body to the sign-in route as in 2, while the interface sends
   a bearer request every 0.25 s whose body follows its head 20 ms later.
   Prints how many of the interface's requests were refused (503) or got no
   answer.
3. Starvation: 200 keep-alive clients that each send requests one after the
   other for --seconds. Prints how many clients got no answer at all, and the
   fewest answers a client got.

  bench/slow_clients.py --exe build/stage/bin/kestrelle [--seconds 20]
"""
import argparse
import asyncio
import statistics
import sys
import time

import os
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support", "program"))
from kestrelle_proc import database_path, started
from server_load import TOKEN, seed_token


async def connections(port, stop):
    """A new connection each time the last one ended, until stop is set (a
    refused attempt is tried again shortly)."""
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        yield reader, writer


async def held_idle(port, stop):
    async for reader, writer in connections(port, stop):
        closed = asyncio.ensure_future(reader.read(1))
        stopped = asyncio.ensure_future(stop.wait())
        await asyncio.wait([closed, stopped], return_when=asyncio.FIRST_COMPLETED)
        closed.cancel()
        stopped.cancel()
        writer.close()


async def answered(reader, interval):
    """True when the server sent a byte or closed within interval seconds."""
    try:
        await asyncio.wait_for(reader.read(1), interval)
        return True
    except asyncio.TimeoutError:
        return False


async def held_drip(port, stop, interval):
    head = ("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Drip: " % port).encode() + b"a" * 100000
    async for reader, writer in connections(port, stop):
        try:
            for i in range(len(head)):
                if stop.is_set() or reader.at_eof():
                    break
                writer.write(head[i:i + 1])
                await writer.drain()
                # Whatever the server answers (408, a close) ends this round.
                if await answered(reader, interval):
                    break
        except (ConnectionError, OSError):
            pass
        writer.close()


async def held_body_drip(port, stop, interval):
    head = ("POST /api/oauth/token HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n" % port).encode()
    async for reader, writer in connections(port, stop):
        try:
            writer.write(head)
            while not stop.is_set() and not reader.at_eof():
                writer.write(b"a")
                await writer.drain()
                # Whatever the server answers (a refusal, 408, a close) ends this round.
                if await answered(reader, interval):
                    break
        except (ConnectionError, OSError):
            pass
        writer.close()


async def ask(port, path, timeout):
    """One interface request on a new connection; seconds until the status
    line arrived, or None."""
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode())
        line = await asyncio.wait_for(reader.readline(), timeout - (time.monotonic() - start))
        writer.close()
        return time.monotonic() - start if line.startswith(b"HTTP/1.1 ") else None
    except (asyncio.TimeoutError, ConnectionError, OSError):
        return None


async def held_connections(port, seconds, drip_interval, timeout, bodies=False):
    stop = asyncio.Event()
    if bodies:
        holders = [asyncio.ensure_future(held_body_drip(port, stop, drip_interval)) for _ in range(80)]
        what = "80 dripping bodies"
    else:
        holders = [asyncio.ensure_future(held_idle(port, stop)) for _ in range(200)]
        holders += [asyncio.ensure_future(held_drip(port, stop, drip_interval)) for _ in range(48)]
        what = "200 idle + 48 dripping"
    await asyncio.sleep(1)
    probes = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        probes.append(asyncio.ensure_future(ask(port, "/", timeout)))
        await asyncio.sleep(0.25)
    times = await asyncio.gather(*probes)
    stop.set()
    await asyncio.gather(*holders, return_exceptions=True)
    answered = [t for t in times if t is not None]
    print("held connections (%s, %d s): interface requests %d, unanswered within %d s: %d"
          % (what, seconds, len(times), timeout, len(times) - len(answered)))
    if answered:
        print("  interface answer time: worst %.1f ms, median %.1f ms"
              % (max(answered) * 1000, statistics.median(answered) * 1000))


async def ask_with_late_body(port, token, timeout):
    """A signed-in request whose body comes 20 ms after its head; its status,
    or None when none came in time."""
    body = b"site_type=&profile_url="  # read by the handler, refused by its validation
    head = ("POST /api/sites HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n"
            "Authorization: Bearer %s\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n\r\n" % (port, token, len(body))).encode()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        writer.write(head)
        await writer.drain()
        await asyncio.sleep(0.02)
        writer.write(body)
        line = await asyncio.wait_for(reader.readline(), timeout)
        writer.close()
        parts = line.split(b" ")
        return int(parts[1]) if len(parts) > 1 and parts[0] == b"HTTP/1.1" else None
    except (asyncio.TimeoutError, ConnectionError, OSError, ValueError):
        return None


async def dripping_bodies_against_signed_in(port, token, seconds, drip_interval, timeout):
    stop = asyncio.Event()
    holders = [asyncio.ensure_future(held_body_drip(port, stop, drip_interval)) for _ in range(16)]
    await asyncio.sleep(1)
    probes = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        probes.append(asyncio.ensure_future(ask_with_late_body(port, token, timeout)))
        await asyncio.sleep(0.25)
    statuses = await asyncio.gather(*probes)
    stop.set()
    await asyncio.gather(*holders, return_exceptions=True)
    refused = sum(1 for s in statuses if s == 503)
    unanswered = sum(1 for s in statuses if s is None)
    print("16 dripping bodies (%d s): signed-in requests with a late body %d, refused (503) %d, "
          "unanswered within %d s %d; statuses %s" % (seconds, len(statuses), refused, timeout, unanswered,
                                                     sorted(set(s for s in statuses if s is not None))))


async def keep_alive_client(port, stop, counts, index):
    request = ("GET /api/oauth2/urls HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
    async for reader, writer in connections(port, stop):
        try:
            while not stop.is_set():
                writer.write(request)
                head = await reader.readuntil(b"\r\n\r\n")
                text = head.decode("latin-1").lower()
                length = 0
                for line in text.split("\r\n"):
                    if line.startswith("content-length:"):
                        length = int(line.split(":")[1])
                await reader.readexactly(length)
                counts[index] += 1
                if "connection: close" in text:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        writer.close()


async def starvation(port, seconds):
    stop = asyncio.Event()
    counts = [0] * 200
    clients = [asyncio.ensure_future(keep_alive_client(port, stop, counts, i)) for i in range(200)]
    await asyncio.sleep(seconds)
    stop.set()
    await asyncio.wait(clients, timeout=30)
    for c in clients:
        c.cancel()
    starved = sum(1 for c in counts if c == 0)
    print("starvation (200 keep-alive clients, %d s): clients without an answer %d, fewest answers %d, "
          "requests answered %d" % (seconds, starved, min(counts), sum(counts)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--drip-interval", type=float, default=1.0)
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    with started(args.exe) as server:
        if args.label:
            print("slow clients (%s)" % args.label)
        asyncio.run(held_connections(server.port, args.seconds, args.drip_interval, args.timeout))
    with started(args.exe) as server:
        asyncio.run(held_connections(server.port, args.seconds, args.drip_interval, args.timeout, bodies=True))
    with started(args.exe) as server:
        seed_token(database_path(server.home))
        asyncio.run(dripping_bodies_against_signed_in(server.port, TOKEN, args.seconds, args.drip_interval,
                                                      args.timeout))
    with started(args.exe) as server:
        asyncio.run(starvation(server.port, 10))


if __name__ == "__main__":
    sys.exit(main())
