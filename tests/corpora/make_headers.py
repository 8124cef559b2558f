#!/usr/bin/python3
# Writes tests/corpora/headers/: header sections as senders write them, one
# case each, for the header pass (subject, sender, recipients, time sent,
# Message-ID) and the fuzz target over its reader. CRLF line ends; the raw
# 8-bit bytes are written as bytes.
# Run: /usr/bin/python3 tests/corpora/make_headers.py
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'headers')
os.makedirs(here, exist_ok=True)

def put(name, headers, body=b'Body text.\r\n'):
    data = b''.join((h.encode('utf-8') if isinstance(h, str) else h) + b'\r\n' for h in headers)
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data + b'\r\n' + body)

put('01-plain.eml', [
    'Message-ID: <hdr-plain@example.org>',
    'From: Ann Example <ann@example.org>',
    'To: bob@example.org',
    'Subject: Plain header',
    'Date: Tue, 01 Dec 2026 10:00:00 +0000',
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=us-ascii',
])
# The id on a continuation line; a subject of two encoded words over two lines;
# a Date with a trailing zone comment.
put('02-folded-id.eml', [
    'Message-ID:',
    ' <hdr-folded.4711@example.org>',
    'From: Bob Sender <bob@example.org>',
    'To: ann@example.org',
    'Subject: =?UTF-8?Q?Caf=C3=A9?=',
    ' =?UTF-8?Q?_au_lait?=',
    'Date: Wed, 02 Dec 2026 09:30:00 +0100 (CET)',
])
# No Message-ID at all; commas inside quoted display names.
put('03-no-message-id.eml', [
    'From: "Doe, John" <john.doe@example.org>',
    'To: "Roe, Jane" <jane@example.org>, carl@example.org',
    'Subject: No id here',
    'Date: Thu, 03 Dec 2026 08:15:00 -0500',
])
# A Date nobody can read; encoded words in ISO-8859-1 and ISO-8859-15.
put('04-bad-date.eml', [
    'Message-ID: <hdr-bad-date@example.org>',
    'From: =?ISO-8859-15?Q?Fran=E7ois_=A4?= <francois@example.org>',
    'To: ann@example.org',
    'Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=',
    'Date: sometime next week',
])
# No Date: the time comes from the last Received line; an id without brackets;
# References folded with a tab.
put('05-received-only.eml', [
    'Received: from mx.example.org by mail.example.org;',
    '\tFri, 04 Dec 2026 12:00:00 +0000',
    'Message-ID: hdr-bare@example.org',
    'In-Reply-To: <hdr-plain@example.org>',
    'References: <hdr-plain@example.org>',
    '\t<hdr-folded.4711@example.org>',
    'From: Carl <carl@example.org>',
    'To: ann@example.org',
    'Subject: Re: Plain header',
])
# Raw 8-bit text, no charset declared: Latin-1 in the subject, UTF-8 in the name.
put('06-raw-8bit.eml', [
    'Message-ID: <hdr-raw-8bit@example.org>',
    b'From: Zo\xc3\xab <zoe@example.org>',
    'To: ann@example.org',
    b'Subject: Caf\xe9 cr\xe8me',
    'Date: Sat, 05 Dec 2026 23:59:59 +0000',
])
