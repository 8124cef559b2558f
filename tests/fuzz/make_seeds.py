#!/usr/bin/python3
# Writes the hand-made seed inputs of tests/fuzz/corpus/ (valid and broken
# samples per target). Inputs the fuzzer saved later sit beside them under
# the names libFuzzer gives; this script never removes a file.
# Run: /usr/bin/python3 tests/fuzz/make_seeds.py
import base64, os, re
from argon2.low_level import hash_secret_raw, Type
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

here = os.path.dirname(os.path.abspath(__file__))
corpora = os.path.join(here, '..', 'corpora')

def put(target, name, data):
    d = os.path.join(here, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)

def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF

def armor(kind, data, headers=()):
    b = base64.b64encode(data).decode()
    lines = [b[i:i + 64] for i in range(0, len(b), 64)]
    out = ['-----BEGIN %s-----' % kind] + ['%s: %s' % h for h in headers] + [''] + lines
    out.append('=' + base64.b64encode(crc24(data).to_bytes(3, 'big')).decode())
    out.append('-----END %s-----' % kind)
    return '\n'.join(out)

def blocks(text, kind):
    return re.findall(r'-----BEGIN %s-----.*?-----END %s-----' % (kind, kind), text, re.S)

# ---- base64: first byte picks the decoding, second the cut points
for i, (how, text) in enumerate([(0x00, 'SGVsbG8sIHdvcmxkIQ=='), (0x40, 'QUJD'), (0xC0, 'SGVs\r\nbG8g d29y bGQ='),
                                  (0x01, '-_-_'), (0x02, 'SGk'), (0x04, 'SGk='), (0x00, 'SGl='),
                                  (0x00, 'SG=k'), (0x00, '===='), (0x08, 'QU\nJD'), (0x20, 'SGl'), (0x00, '')]):
    put('base64', 'seed-%02d' % i, bytes([how, i]) + text.encode())
# Runs of 32 characters and more are decoded a block at a time: long texts,
# wrapped as armor is, and with a stray character inside a block or at its end.
wide = base64.b64encode(bytes((i * 37 + 11) & 0xFF for i in range(150))).decode()
for i, (how, text) in enumerate([(0x40, wide), (0xC0, '\r\n'.join(wide[j:j + 64] for j in range(0, len(wide), 64))),
                                  (0x40, wide[:40] + '=' + wide[41:]), (0xC0, wide[:31] + '\x80' + wide[32:65]),
                                  (0x00, wide[:63] + ' ')]):
    put('base64', 'seed-wide-%02d' % i, bytes([how, 7]) + text.encode('latin-1'))

# ---- modified UTF-7 mailbox names
for i, name in enumerate(['INBOX', 'Entw&APw-rfe', '&ZeVnLIqe-', 'Sent/&AMQ-pfel', '&-', 'A&-B', '&AGE-', '&Jjo',
                          '&2D3eAA-', '&2D0-', 'Ent\xfcrfe', '&ANw', '~peter/mail/&U,BTFw-/&ZeVnLIqe-', 'a\x00b']):
    put('mutf7', 'seed-%02d' % i, name.encode('utf-8', 'surrogatepass') if not name.startswith('Ent\xfc') else b'Ent\xfcrfe')

# ---- encoded words: first byte picks the charset hook
words = ['=?UTF-8?B?SGVsbG8gd29ybGQ=?=', '=?iso-8859-1?q?Gr=FC=DFe?= =?ISO-8859-15?Q?_=A4?=',
         'Re: =?utf-8?Q?caf=C3=A9?= and =?UTF-8?B?w6k=?=', '=?x-upper?q?shout?=', '=?koi8-r?B?8NLJ18XU?=',
         '=?UTF-8?B?not base64?=', '=?UTF-8?Q?=ZZ?=', '=?utf-8*en?Q?lang?=', '=?utf-8?B?w6k===?=',
         '=?iso-8859-?Q?x?=', '=?utf-16//iso-8859-1?Q?x?=', '=?UTF-8?Q?a?= =?UTF-8?Q?b?=', '=?', '=?a?b?c?=',
         '=?UTF-8?B?' + 'QUFB' * 200 + '?=', '=?UTF-8?Q?\xff\xfe?=']
for i, w in enumerate(words):
    put('rfc2047', 'seed-%02d' % i, bytes([i % 2]) + w.encode('latin-1'))

# ---- armor
payload = bytes(range(256)) * 2
put('armor', 'valid-message', armor('PGP MESSAGE', payload, [('Version', 'seed'), ('Comment', 'made for the fuzzer')]))
put('armor', 'valid-crlf', armor('PGP PUBLIC KEY BLOCK', b'key bytes').replace('\n', '\r\n'))
put('armor', 'no-checksum', '\n'.join(l for l in armor('PGP MESSAGE', b'abc').split('\n') if not l.startswith('=')))
put('armor', 'bad-checksum', armor('PGP MESSAGE', b'abc').replace('=' + base64.b64encode(crc24(b'abc').to_bytes(3, 'big')).decode(), '=AAAA'))
put('armor', 'no-end', armor('PGP MESSAGE', b'abcdef').rsplit('\n', 1)[0])
put('armor', 'wrong-end', armor('PGP MESSAGE', b'abcdef').replace('END PGP MESSAGE', 'END PGP SIGNATURE'))
put('armor', 'many-headers', armor('PGP MESSAGE', b'x', [('H%d' % i, 'v') for i in range(100)]))
put('armor', 'bad-base64', armor('PGP MESSAGE', b'abcdefgh').replace('YWJj', 'Y*Jj'))
put('armor', 'text-around', 'Some text before\n\n' + armor('PGP MESSAGE', b'hello') + '\n\nand after.\n')
put('armor', 'no-block', 'just text, no armor\n')

# ---- the password format (sealed with "fuzz password", as the program writes it)
def seal(text, password='fuzz password', salt=b'0123456789abcdef', nonce=b'nonce-twelve'):
    key = hash_secret_raw(password.encode(), salt, time_cost=1, memory_cost=65536, parallelism=4, hash_len=32,
                          type=Type.ID)
    head = b'www.kestrelle.com/v1\n' + base64.b64encode(salt).rstrip(b'=') + b'\n'
    return head + nonce + ChaCha20Poly1305(key).encrypt(nonce, text, None)
sealed = seal(b'a sealed note for the fuzzer')
put('password_format', 'valid-armored', armor('KTL MESSAGE', sealed))
put('password_format', 'valid-binary', sealed)
put('password_format', 'wrong-password', armor('KTL MESSAGE', seal(b'x', password='other')))
put('password_format', 'tampered', sealed[:-1] + bytes([sealed[-1] ^ 1]))
put('password_format', 'short', b'www.kestrelle.com/v1\nMDEyMzQ1Njc4OWFiY2RlZg\nabc')
put('password_format', 'bad-salt', b'www.kestrelle.com/v1\nMDEy*zQ1Njc4OWFiY2RlZg\n' + b'n' * 40)
put('password_format', 'padded-salt', b'www.kestrelle.com/v1\nMDEyMzQ1Njc4OWFiY2RlZg==\n' + b'n' * 40)
put('password_format', 'other-domain', b'www.example.com/v1\nMDEyMzQ1Njc4OWFiY2RlZg\n' + b'n' * 40)
put('password_format', 'no-version', b'no line end here')

# ---- OpenPGP messages and cleartext signatures from the mail corpus
pgp = os.path.join(corpora, 'pgp-mime')
for name in sorted(os.listdir(pgp)):
    if not name.endswith('.eml'):
        continue
    text = open(os.path.join(pgp, name), encoding='utf-8').read()
    for j, b in enumerate(blocks(text, 'PGP MESSAGE')):
        put('pgp_message', '%s-%d' % (name[:-4], j), b)
        put('armor', 'corpus-%s-%d' % (name[:-4], j), b)
    for j, b in enumerate(blocks(text, 'PGP SIGNATURE')):
        put('pgp_message', '%s-sig-%d' % (name[:-4], j), b)
    m = re.search(r'-----BEGIN PGP SIGNED MESSAGE-----.*?-----END PGP SIGNATURE-----', text, re.S)
    if m:
        put('cleartext', name[:-4], m.group(0))
        put('cleartext', name[:-4] + '-altered', m.group(0).replace('third quarter', 'fourth quarter'))
        put('cleartext', name[:-4] + '-lf', m.group(0).replace('\r\n', '\n'))
put('pgp_message', 'garbage-binary', bytes([0x85, 0x01, 0x0c, 0x03]) + b'\x00' * 20)
put('pgp_message', 'literal-only', bytes([0xcb, 0x0d, ord('b'), 0, 0, 0, 0, 0]) + b'hello')
put('cleartext', 'dash-escaped', '-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n- -----not a boundary\n- - dash\nplain \n\n'
    '-----BEGIN PGP SIGNATURE-----\n\nAAAA\n=AAAA\n-----END PGP SIGNATURE-----\n')
put('cleartext', 'no-signature', '-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\n')
put('cleartext', 'bad-header', '-----BEGIN PGP SIGNED MESSAGE-----\nno colon\n\ntext\n-----BEGIN PGP SIGNATURE-----\n\n'
    '-----END PGP SIGNATURE-----\n')

# ---- IMAP: a whole session's answers, as one stream
greet = '* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] ready\r\n'
put('imap_response', 'session', greet +
    '1 OK [CAPABILITY IMAP4rev1 UIDPLUS] Logged in\r\n'
    '* CAPABILITY IMAP4rev1 UIDPLUS SPECIAL-USE\r\n2 OK done\r\n'
    '* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n'
    '* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded \\*)] ok\r\n'
    '* 10 EXISTS\r\n* 0 RECENT\r\n* OK [UNSEEN 3] first\r\n* OK [UIDVALIDITY 1704067200] v\r\n* OK [UIDNEXT 11] n\r\n'
    '3 OK [READ-WRITE] Select completed\r\n'
    '* SEARCH 1 2 3 4 5 6 7 8 9 10\r\n4 OK Search completed\r\n'
    '* LIST (\\HasNoChildren) "/" INBOX\r\n* LIST (\\HasNoChildren \\Sent) "/" Sent\r\n'
    '* LIST (\\HasNoChildren) "/" "Entw&APw-rfe"\r\n* LIST (\\Noselect) NIL {5}\r\nodd"n\r\n5 OK List completed\r\n'
    '* 1 EXISTS\r\n6 OK [READ-ONLY] Examine completed\r\n* BYE Logging out\r\n7 OK Logout completed\r\n')
put('imap_response', 'preauth', '* PREAUTH [CAPABILITY IMAP4rev1] hello\r\n2 OK\r\n')
put('imap_response', 'bye', '* BYE go away\r\n')
put('imap_response', 'starttls-offer', '* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n1 OK starting\r\n\x16\x03\x01junk')
put('imap_response', 'login-refused', greet + '1 NO [AUTHENTICATIONFAILED] LOGIN ann@example.org secret refused\r\n')
put('imap_response', 'nested', greet + '1 OK in\r\n* 1 FETCH (BODYSTRUCTURE ' + '(' * 300 + ')' * 300 + ')\r\n')
put('imap_response', 'literals', greet + '1 OK in\r\n* LIST () "/" {6}\r\n(((((( \r\n* LIST () "/" {99999999999}\r\nx\r\n')
put('imap_response', 'many-lines', greet + '1 OK in\r\n' + '* 1 RECENT\r\n' * 800 + '2 OK\r\n')
put('imap_response', 'many-items', greet + '1 OK in\r\n2 OK\r\n3 OK\r\n* SEARCH' + ' 1' * 1500 + '\r\n4 OK\r\n')
put('imap_response', 'quoted', greet + '1 OK in\r\n* LIST () "/" "a\\"(((b"\r\n* LIST () "/" "unterminated\r\n')
put('imap_response', 'bad-mutf7', greet + '1 OK in\r\n2 OK\r\n3 OK\r\n4 OK\r\n* LIST () "/" "&Jjo"\r\n* LIST () "/" "\xff"\r\n5 OK\r\n')
put('imap_response', 'binary', greet + '\x00\x01\x02\r\n')

# ---- the body-structure walk: login, selection, then the fetches' answers
sel = '1 OK in\r\n* 3 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 4] n\r\n2 OK [READ-ONLY] done\r\n'
hdr = 'BODY[HEADER] {20}\r\nSubject: s\r\nX: y\r\n\r\n'
put('body_structure', 'session', greet + sel +
    '* 1 FETCH (UID 1 FLAGS (\\Seen) BODYSTRUCTURE ("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 5 1 NIL NIL NIL NIL) ' + hdr + ')\r\n'
    '* 2 FETCH (UID 2 FLAGS () BODYSTRUCTURE ((("text" "html" NIL NIL NIL "7bit" 10 1 NIL NIL NIL NIL)'
    '("image" "png" ("name" "logo.png") "<l@x>" NIL "base64" 100 NIL NIL NIL NIL) "related" ("boundary" "r") NIL NIL NIL)'
    '("application" "octet-stream" ("name" "Encrypted.ASC") NIL NIL "7bit" 30 NIL ("inline" ("filename" "Encrypted.ASC")) NIL NIL)'
    '("application" "pgp-signature" NIL NIL NIL "7bit" 30 NIL ("attachment" ("filename" "=?x-none?B?QUJD?=")) NIL NIL)'
    '("message" "rfc822" NIL NIL NIL "7bit" 200 (NIL "in" NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 2 1) 4 NIL NIL NIL NIL)'
    ' "mixed" ("boundary" "b") NIL NIL NIL) ' + hdr + ')\r\n3 OK fetched\r\n'
    '* 1 FETCH (UID 1 RFC822.SIZE 25)\r\n* 2 FETCH (UID 2 RFC822.SIZE 9000)\r\n4 OK sizes\r\n'
    '* 1 FETCH (UID 1 FLAGS () BODY[] {9}\r\nSubject: \r\n)\r\n5 OK bodies\r\n'
    '* 2 FETCH (UID 2 FLAGS () BODY[]<0> {16}\r\n0123456789abcdef)\r\n6 OK slice\r\n* BYE out\r\n7 OK out\r\n')
put('body_structure', 'nested', greet + sel + '* 1 FETCH (UID 1 BODYSTRUCTURE ' + '(' * 120 + '"text" "plain" NIL NIL NIL "7bit" 1 1' +
    ' "mixed")' * 119 + ')\r\n3 OK\r\n')
put('body_structure', 'long-slice', greet + sel + '3 OK\r\n4 OK\r\n5 OK\r\n* 2 FETCH (UID 2 BODY[]<0> {40}\r\n' + 'x' * 40 + ')\r\n6 OK\r\n')
put('body_structure', 'no-uid', greet + sel + '* 1 FETCH (BODYSTRUCTURE ("text" "plain" NIL NIL NIL "7bit" 1 1))\r\n3 OK\r\n')

# ---- SMTP: a whole session's replies
put('smtp_reply', 'session', '220 mail.example.org ESMTP ready\r\n'
    '250-mail.example.org greets you\r\n250-SIZE 35882577\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n'
    '235 2.7.0 Authentication successful\r\n250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n354 End data with <CR><LF>.<CR><LF>\r\n'
    '250 2.0.0 Ok: queued\r\n221 2.0.0 Bye\r\n')
put('smtp_reply', 'helo-fallback', '220 old ready\r\n500 what\r\n250 old\r\n250 ok\r\n250 ok\r\n354 go\r\n250 ok\r\n221 bye\r\n')
put('smtp_reply', 'auth-challenges', '220 x\r\n250-x\r\n250 AUTH PLAIN\r\n' + '334 \r\n' * 20 + '535 no\r\n')
put('smtp_reply', 'refusals', '220 x\r\n250 x\r\n550 5.1.1 no such user\r\n')
put('smtp_reply', 'long-line', '220 ' + 'x' * 5000 + '\r\n')
put('smtp_reply', 'many-lines', '220-x\r\n' * 300 + '220 x\r\n')
put('smtp_reply', 'mixed-codes', '220-a\r\n250-b\r\nnot a reply\r\n220 end\r\n250 x\r\n')
put('smtp_reply', 'bare-lf', '220 x\n250-x\n250 8BITMIME\n250 ok\n')
put('smtp_reply', 'short', '22')
put('smtp_reply', 'code-zero', '099 low\r\n000 zero\r\n')

# ---- HTTP requests ("@PORT@" becomes the server's port)
H = 'Host: 127.0.0.1:@PORT@\r\n'
put('http_request', 'get', 'GET /echo/a?x=1 HTTP/1.1\r\n' + H + '\r\n')
put('http_request', 'post-length', 'POST /echo/a HTTP/1.1\r\n' + H + 'Content-Length: 5\r\n\r\nhello')
put('http_request', 'post-chunked', 'POST /echo/a HTTP/1.1\r\n' + H + 'Transfer-Encoding: chunked\r\n\r\n'
    '5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n')
put('http_request', 'chunked-too-big', 'POST /echo/a HTTP/1.1\r\n' + H + 'Transfer-Encoding: chunked\r\n\r\n'
    'FFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n')
put('http_request', 'chunked-over-cap', 'POST /echo/a HTTP/1.1\r\n' + H + 'Transfer-Encoding: chunked\r\n\r\n'
    + '400\r\n' + 'a' * 1024 + '\r\n' + '400\r\n' + 'b' * 1024 + '\r\n' + '400\r\n' + 'c' * 1024 + '\r\n'
    + '400\r\n' + 'd' * 1024 + '\r\n' + '10\r\n' + 'e' * 16 + '\r\n0\r\n\r\n')
put('http_request', 'length-over-cap', 'PUT /echo/a HTTP/1.1\r\n' + H + 'Content-Length: 99999\r\n\r\nabc')
put('http_request', 'length-and-chunked', 'POST /echo/a HTTP/1.1\r\n' + H + 'Content-Length: 3\r\n'
    'Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n')
put('http_request', 'two-hosts', 'GET /echo/a HTTP/1.1\r\n' + H + 'Host: evil.example\r\n\r\n')
put('http_request', 'pipelined', 'GET /echo/1 HTTP/1.1\r\n' + H + '\r\nPOST /echo/2 HTTP/1.1\r\n' + H +
    'Content-Length: 2\r\n\r\nokGET /echo/3 HTTP/1.0\r\n' + H + '\r\n')
put('http_request', 'form', 'POST /form HTTP/1.1\r\n' + H + 'Content-Type: application/x-www-form-urlencoded\r\n'
    'Content-Length: 13\r\n\r\na=1%202&b=%ZZ')
put('http_request', 'absolute-form', 'GET http://evil.example/echo/a HTTP/1.1\r\n' + H + '\r\n')
put('http_request', 'folded-header', 'GET /echo/a HTTP/1.1\r\n' + H + 'X-A: one\r\n two\r\n\r\n')
put('http_request', 'garbage', '\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03')
put('http_request', 'long-head', 'GET /echo/' + 'a' * 9000 + ' HTTP/1.1\r\n' + H + '\r\n')
put('http_request', 'bad-length', 'POST /echo/a HTTP/1.1\r\n' + H + 'Content-Length: -1\r\n\r\n')
put('http_request', 'cut-body', 'POST /echo/a HTTP/1.1\r\n' + H + 'Content-Length: 50\r\n\r\nshort')
put('http_request', 'cut-chunk', 'POST /echo/a HTTP/1.1\r\n' + H + 'Transfer-Encoding: chunked\r\n\r\n10\r\nabc')

# ---- service JSON replies
put('service_json', 'details', '{"id":7,"subject":"Hi","status":"sent","serial_num":"A1","time_sent":"2023-10-02T09:15:00Z",'
    '"expiration_time":"2023-10-09T09:15:00.123456789+02:00","has_attachment":true,"mailbox":{"email":"a@example.org"},'
    '"imap_synch_id":3,"sender":{"name":"Ann","email":"ann@example.org","public-key":"xx"},'
    '"recipients":{"to":[{"name":"Bob","email":"bob@example.net","status":"read","public-key":""}],"cc":[],"bcc":null},'
    '"message":{"body":"text","attachment":{"any":[1,2,{"x":null}]},"attachments":["a","b"],"password_attachment":"p"}}')
put('service_json', 'notifications', '{"last_sync_time":"1700000000","notifications":[{"id":1,"sender_id":2,'
    '"receiver_id":3,"channel":"c","alert":"a","priority":"high","data":{"type":"friend","name":"n","friend_id":9}}]}')
put('service_json', 'provider', '{"provider":{"id":1},"domains":[{"id":2}],"servers":[{"id":3,"host":"imap.example.org",'
    '"port":993,"usernames":["%EMAILADDRESS%"]}]}')
put('service_json', 'list', '[{"id":1,"subject":"a"},{"id":2,"subject":"b","mailbox":{"email":"x"}}]')
put('service_json', 'error', '{"error":"invalid_grant","error_description":"bad"}')
put('service_json', 'wrong-types', '{"id":"7","subject":7,"has_attachment":"yes","time_sent":12,"recipients":[]}')
put('service_json', 'big-numbers', '{"id":18446744073709551615,"imap_synch_id":-9223372036854775808,"recipients":{"to":[{}]}}')
put('service_json', 'deep', '[' * 70 + ']' * 70)
put('service_json', 'deep-in-string', '{"subject":"' + '[' * 100 + '"}')
put('service_json', 'bad-utf8', b'{"subject":"\xff\xfe caf\xc3"}')
put('service_json', 'timestamp', '2023-02-29T10:00:00Z')
put('service_json', 'timestamp-offset', '1999-12-31T23:59:59.999999999999-23:59')
put('service_json', 'not-json', '{"id":1,')

# ---- list queries: query, fields, sortby, order, offset, limit (one line each)
for i, q in enumerate(['Subject:hello\nId,Subject\nId\ndesc\n0\n10',
                       'Subject__icontains:50%_off,Seen:true\n\nScore,Id\nasc,desc\n5\n-1',
                       'KtlUserId__isnull:true,Score__gte:1.5\nuser,token\n\n\n\n',
                       'Id__in:1,2,3\n\n\n\n\n',
                       '{"Id__in":[1,2,"x"],"Score__lt":2.5,"Seen":false,"ClientToken.exact":"t"}\nSubject\nSubject\nasc\n0\n0',
                       '{"Id":1.5,"KtlUserId":18446744073709551615}\n\n\n\n\n',
                       'Subject__nosuchop:x\n\n\n\n\n', 'Nope:1\n\n\n\n\n', 'Subject\n\n\n\n\n',
                       '\nId;DROP TABLE x\n\n\n\n', '\n\nId,Subject\nasc,desc,asc\n\n', '\n\nId\nsideways\n\n',
                       "Subject__startswith:'\\\n\"\n\n\n\n"]):
    put('list_query', 'seed-%02d' % i, q)

# ---- cron specs (three bytes pick the time asked about)
for i, spec in enumerate(['0 0 12 * * *', '*/15 * * * * *', '0 30 9 * * MON-FRI', '0 0 0 1 JAN,JUL ?',
                          '0 0 0 30 2 *', '0 0 0 29 2 *', '5-10/2 1,2,3 */4 1-15 * SUN', '* * * * *',
                          '60 * * * * *', '0 0 0 0 * *', '0 0 0 * 13 *', '0 0 0 * * 7', '*/0 * * * * *',
                          '1-0 * * * * *', '0 0 0 31 4,6,9,11 *', 'a b c d e f', '0 0 0 * * mon,WED,Fri',
                          '0,' * 50 + '0 * * * * *', '   0   0   0   *   *   *   ']):
    put('cron', 'seed-%02d' % i, bytes([i * 7 % 256, i * 13 % 256, i * 29 % 256]) + spec.encode())

# ---- update feeds
put('update_feed', 'valid', '<?xml version="1.0" encoding="UTF-8"?>\n<updates>\n'
    '  <update type="minor" version="2.3.0" detailsURL="https://example.org/2.3.0" isOSUpdate="false">\n'
    '    <path type="dmg" URL="https://example.org/k-2.3.0.dmg" hashFunction="sha256" hashValue="ab" size="1"/>\n'
    '  </update>\n  <update type="major" version="v3.0.0-beta.1+build.5" detailsURL="" isOSUpdate="true"/>\n'
    '  <update version="not a version"/>\n</updates>\n')
put('update_feed', 'older', '<updates><update version="1.0.0"/><update version="2.2.2"/></updates>')
put('update_feed', 'doctype', '<?xml version="1.0"?><!DOCTYPE u [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;">]>'
    '<updates><update version="&b;"/></updates>')
put('update_feed', 'other-root', '<feed><update version="9.9.9"/></feed>')
put('update_feed', 'namespaced', '<u:updates xmlns:u="urn:x"><u:update version="9.0.0"/></u:updates>')
put('update_feed', 'unclosed', '<updates><update version="9.0.0">')
put('update_feed', 'entities', '<updates><update version="2.&#51;.0" detailsURL="&lt;&amp;&gt;&#0;"/></updates>')
put('update_feed', 'utf16', '\ufeff<updates/>'.encode('utf-16'))
put('update_feed', 'huge-numbers', '<updates><update version="99999999999999999999999.0.0"/></updates>')
put('update_feed', 'empty', '')

# ---- HTML bodies for the sanitiser (first byte: bit 0 decrypted, bit 1 small caps)
for i, html in enumerate([
        '<p>a&nbsp;b</p>',
        '<html><head><title>t</title><style>p{color:red}</style></head><body><p class=x>p</p></body></html>',
        '<table><tr><td background="http://e.com/b.png">x</td></tr></table><img src="cid:a@b">',
        '<a href="javascript:alert(1)">j</a><a href="https://e.com">h</a><a href="//e.com">s</a>',
        '<b><i>misnested</b></i><p><div>in p</div></p><table>foster<tr><td>c</td></tr></table>',
        '<pre>\n\nx</pre><textarea>\nt</textarea><listing>\nl</listing>',
        '<frameset><frame src="x"></frameset>\n',
        '<svg><foreignObject><p>x</p></foreignObject></svg><math><mi><b>y</b></mi></math>',
        '<style>' + 'div ' * 40 + '{color:red}</style>' + '<div>' * 40 + 'deep',
        '<p style="background:u\\72l(http://e.com/x);position:fixed">p</p>',
        '<select><option>o</option></select><button>b</button><marquee><div>m</div></marquee>',
        '<!DOCTYPE html><p><table><tr><td>q</td></tr></table>',
        '<noscript><img src=x></noscript><template><p>t</p></template><!-- c -->',
        '<meta charset="x"><base href="http://e.com/"><p id="a" class="ktl-m-b c" data-x="1">d</p>',
        b'<p>\xc3\xa9 \xff\xfe bad utf-8 \xe2\x82</p>',
]):
    data = html.encode('utf-8') if isinstance(html, str) else html
    put('safe_html', 'seed-%02d' % i, bytes([i % 4]) + data)

# ---- CSS text: declaration lists and style sheets
for i, text in enumerate([
        'color: red; background: url(data:image/png;base64,AAAA) !important',
        'background: u\\72l(http://e.com/x); b: url( "cid:a@b" ); c: image-set("x" 1x)',
        'p { color: red } .b > p:first-child + p { margin: 0 } #a p:nth-child(2n+1) { x: y }',
        '@media screen { p { color: red } } @import "x"; @font-face { src: url(x) } td { text-align: center }',
        '"unclosed string\n; url(unclosed; /* unclosed comment',
        '1e3x 2\\65 3 -\\32 \\31 a #1a #x\\:y <!-- --> @\\41 b',
        '((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((',
        'p[title^="a" i], p[class~=b], div ~ p, *:not(p), p::before, a:hover { color: red }',
        'position: st\\69 cky; behavior: x; -moz-binding: y; width: expression(1)',
]):
    put('css', 'seed-%02d' % i, text)

# ---- the MIME reader; the charset rules read the first line as a label
put('envelope', 'seed-latin2-label', b'iso-8859-2\nZa\xbf\xf3\xb3\xe6 g\xea\xb6l\xb1\n')
put('envelope', 'seed-unknown-label', b'x-unknown\ncaf\xc3\xa9 \xff\n')
put('envelope', 'seed-utf7', b'utf-7\n+AGEAYgBj-\n')

# ---- the header reader of the header pass: header sections as a server sends them
put('header_envelope', 'seed-plain', 'Message-ID: <a1@example.org>\r\nFrom: Ann <ann@example.org>\r\n'
    'To: "Doe, John" <j@example.org>, b@example.org\r\nSubject: Hello\r\n'
    'Date: Tue, 1 Dec 2026 10:00:00 +0100 (CET)\r\n\r\n')
put('header_envelope', 'seed-folded-id', 'Message-ID:\r\n <folded.id@example.org>\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\n'
    '  =?ISO-8859-1?Q?caf=E9?=\r\nReferences: <r1@x>\r\n\t<r2@x>\r\n\r\n')
put('header_envelope', 'seed-no-id', 'From: nobody@example.org\r\nSubject: no id\r\n'
    'Received: from a by b; Wed, 2 Dec 2026 08:00:00 +0000\r\n\r\n')
put('header_envelope', 'seed-lf-two-ids', b'message-id: <first@x>\nMESSAGE-ID: <second@x>\n'
    b'From: =?windows-1252?Q?M=FCller?= <m@x>\nSubject: caf\xe9 \xc3\xa9\nDate: 31 Feb 2026 25:61:00 +9999\n\n')
put('header_envelope', 'seed-odd-id', 'Message-ID: "quoted"<a@b> (comment) <c@d>\r\nIn-Reply-To: bare@id\r\n'
    'From: <>\r\nDate: (only a comment)\r\n')
put('header_envelope', 'seed-empty-id', 'Message-ID: <>\r\nSubject:\r\n\r\n')
