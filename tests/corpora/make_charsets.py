#!/usr/bin/python3
# Writes charsets/: text in the charsets mail really arrives in, declared,
# mislabelled, undeclared and broken (CRLF line ends, 8bit bodies).
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, content_type, body, extra=b""):
    head = (b"From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
            b"Subject: charset " + name.encode() + b"\r\nDate: Tue, 01 Sep 2026 10:00:00 +0000\r\n"
            b"Message-ID: <charset-" + name.encode() + b"@example.org>\r\nMIME-Version: 1.0\r\n" + extra +
            b"Content-Type: " + content_type + b"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n")
    with open(os.path.join(HERE, "charsets", name + ".eml"), "wb") as f:
        f.write(head + body.replace(b"\n", b"\r\n"))


POLISH = "Zażółć gęślą jaźń\n"
write("iso-8859-2", b"text/plain; charset=iso-8859-2", POLISH.encode("iso-8859-2"))
write("windows-1252-as-us-ascii", b"text/plain; charset=us-ascii",
      "\u201cSmart quotes\u201d, the euro sign \u20ac and caf\u00e9 cr\u00e8me br\u00fbl\u00e9e.\n".encode("cp1252"))
write("shift-jis-undeclared", b"text/plain",
      "こんにちは、世界。これは日本語で書かれたテキストのメッセージです。東京は今日も晴れています。\n".encode("shift_jis"))
write("broken-utf-8", b"text/plain; charset=utf-8",
      "Good: café. ".encode() + b"Cut: caf\xc3. Stray: \xff\xfe. Overlong: \xc0\xaf. End.\n")
write("html-meta-charset", b"text/html",
      b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=iso-8859-2"></head><body><p>' +
      POLISH.encode("iso-8859-2") + b"</p></body></html>\n")
write("unknown-charset", b"text/plain; charset=x-no-such-charset",
      "Unknown label over UTF-8: Grüße aus Köln.\n".encode())
