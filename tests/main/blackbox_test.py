#!/usr/bin/python3
"""The started program against a hostile local client, over plain sockets.

  - a 512 MiB form body for a signed route: 413 and the connection closed,
    the process's peak memory grown by less than 10 MiB (sent with a length,
    then chunked);
  - a body that holds a second, well-formed request, behind a request the
    Host check refuses: 403, the connection closed, no second answer;
  - a correctly signed POST from a foreign page (Origin): refused;
  - two Host headers: 400;
  - a websocket ping: a pong with the same payload.

Run by ctest: blackbox_test.py --exe <staged kestrelle>. Exits non-zero
naming every check that failed.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "program"))
from kestrelle_proc import started  # noqa: E402

MIB = 1024 * 1024
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    return s


def read_until_closed(s, limit=60.0):
    """Everything the server sends until it closes; (data, closed)."""
    s.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data, True
            data += chunk
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        return data, True


def status_of(answer):
    parts = answer.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and answer.startswith(b"HTTP/1.") else 0


def signed_query(exe):
    with open(os.path.join(os.path.dirname(os.path.dirname(exe)), "Resources", "deployment.json")) as f:
        deployment = json.load(f)
    app_id, secret = deployment["RestApi.ClientId"], deployment["RestApi.ClientSecret"]
    signature = base64.b64encode(hmac.new(app_id.encode(), secret.encode(), hashlib.sha256).digest()).decode()
    return "appid=%s&signature=%s" % (app_id, urllib.parse.quote(signature, safe=""))


def huge_body(server, query, chunked):
    port = server.port
    # The signature travels in the form, so the filter has to read it: a
    # query holding it would decide before any body is read.
    head = ("POST /api/oauth/token HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n" % port)
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Content-Length: %d\r\n\r\n" % (512 * MIB)
    peak_before = server.peak_kib()
    s = connect(port)
    s.sendall(head.encode())
    first = (query + "&grant_type=password&").encode()
    first += b"x" * (MIB - len(first))
    block = b"x" * MIB

    def send_all():
        try:
            for i in range(512):
                data = first if i == 0 else block
                s.sendall(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
            if chunked:
                s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the server stopped reading: that is the point

    writer = threading.Thread(target=send_all)
    writer.start()
    answer, closed = read_until_closed(s, 60)
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    writer.join(30)
    s.close()
    grown = (server.peak_kib() - peak_before) / 1024
    form = "chunked" if chunked else "with a length"
    check(status_of(answer) == 413, "512 MiB body %s answered 413 (got %r)" % (form, answer[:40]))
    check(closed, "512 MiB body %s: the connection closed" % form)
    check(grown < 10, "512 MiB body %s: peak memory grew %.1f MiB (< 10)" % (form, grown))


def desync(port):
    smuggled = "GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    request = ("POST / HTTP/1.1\r\nHost: evil.com\r\nContent-Length: %d\r\n\r\n" % len(smuggled)) + smuggled
    s = connect(port)
    s.sendall(request.encode())
    answers, closed = read_until_closed(s, 60)
    s.close()
    check(status_of(answers) == 403, "foreign Host with a smuggled request answered 403 (got %r)" % answers[:40])
    check(closed, "foreign Host with a smuggled request: the connection closed")
    check(answers.count(b"HTTP/1.1 ") == 1, "the smuggled request got no answer")


def foreign_origin(port, query):
    s = connect(port)
    s.sendall(("POST /api/oauth/token?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://evil.example\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 19\r\n\r\n"
               "grant_type=password" % (query, port)).encode())
    answer, _ = read_until_closed(s, 60)
    s.close()
    check(status_of(answer) == 403, "signed POST from a foreign Origin refused (got %r)" % answer[:40])


def duplicate_host(port):
    s = connect(port)
    s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nHost: evil.example\r\n\r\n" % port).encode())
    answer, _ = read_until_closed(s, 60)
    s.close()
    check(status_of(answer) == 400, "two Host headers answered 400 (got %r)" % answer[:40])


def read_frame(s):
    """(opcode, payload) of the next frame; (None, b"") when none came."""
    try:
        return read_frame_or_raise(s)
    except OSError:
        return None, b""


def read_frame_or_raise(s):
    head = s.recv(2, socket.MSG_WAITALL)
    if len(head) < 2:
        return None, b""
    length = head[1] & 0x7F
    if length == 126:
        length = struct.unpack(">H", s.recv(2, socket.MSG_WAITALL))[0]
    elif length == 127:
        length = struct.unpack(">Q", s.recv(8, socket.MSG_WAITALL))[0]
    payload = s.recv(length, socket.MSG_WAITALL) if length else b""
    return head[0] & 0x0F, payload


def websocket_ping(port):
    s = connect(port)
    s.sendall(("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    check(status_of(head) == 101, "websocket upgrade (got %r)" % head[:40])
    payload = b"are you there"
    mask = os.urandom(4)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    s.sendall(bytes([0x89, 0x80 | len(payload)]) + mask + masked)
    pong = None
    for _ in range(10):  # the join event may come first
        opcode, data = read_frame(s)
        if opcode is None:
            break
        if opcode == 0xA:
            pong = data
            break
    s.close()
    check(pong == payload, "websocket ping answered with a pong of the same payload (got %r)" % (pong,))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    args = parser.parse_args()
    query = signed_query(args.exe)
    with started(args.exe) as server:
        huge_body(server, query, chunked=False)
        huge_body(server, query, chunked=True)
        desync(server.port)
        foreign_origin(server.port, query)
        duplicate_host(server.port)
        websocket_ping(server.port)
        check(server.proc.poll() is None, "the program still runs")
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
