#!/usr/bin/python3
"""Reads a message with Python's own e-mail parser and prints what a mail
program would show of it, as JSON: the decoded From and Subject, the
structure, and every leaf part with its type, file name, Content-ID,
disposition, type parameter "name", transfer encoding and content (Base64 of the decoded bytes).

usage: parse_message.py MESSAGE_FILE
"""
import base64
import email
import email.policy
import json
import sys


def main() -> int:
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "type": part.get_content_type(),
            "filename": part.get_filename() or "",
            "content_id": str(part.get("Content-ID", "")),
            "disposition": part.get_content_disposition() or "",
            "name": part.get_param("name") or "",
            "cte": part.get("Content-Transfer-Encoding", "").lower(),
            "data": base64.b64encode(payload).decode(),
        })
    out = {
        "from_name": msg["From"].addresses[0].display_name if msg["From"] else "",
        "from_addr": msg["From"].addresses[0].addr_spec if msg["From"] else "",
        "subject": str(msg["Subject"]),
        "to": [a.addr_spec for a in msg["To"].addresses] if msg["To"] else [],
        "references": str(msg.get("References", "")),
        "type": msg.get_content_type(),
        "structure": [p.get_content_type() for p in msg.walk()],
        "parts": parts,
        "defects": len(msg.defects),
    }
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
