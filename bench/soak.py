#!/usr/bin/python3
"""Soak and faults: kestrelle living for a while in a stand-in world, then
killed -9 in the middle of its work.

The world, on loopback, in one temporary folder removed at the end: the fake
service (the staged kestrelle_fake_service) with one user, a Dovecot (our own
user's processes, or nobody's under a chroot when run as root) whose INBOX
holds N messages, an aiosmtpd submission server with STARTTLS
(tests/support/smtp/smtp_server.py), and kestrelle with a deployment file
naming them and their CAs. The user signs in and adds the mail account by
hand (IMAPS and submission), through the local API the way the interface
does.

Soak: after the first sync, a client asks for the INBOX conversation list
every second for D minutes while one message a minute is appended by another
IMAP client (it arrives through IDLE or the mail check); each minute the
process's RSS, threads, open descriptors and the database's size (with its
WAL) are sampled.

Faults: K times, a sync (a batch of messages put into the INBOX, then a mail
check asked for) or a send (a plain message through the API) is started and
kestrelle is killed -9 at a random moment within it, then started again in
the same home. After each restart: PRAGMA integrity_check, no row naming a
file that is missing, and at the end every folder converges (the store holds
what Dovecot holds), the SMTP peer received every message sent exactly
once (by Subject), and each delivered message is filed in Dovecot's Sent
exactly once with no outbox record left (waited for: the copy runs on the
queue's tick after the delivery).

  bench/soak.py [--build build] [--messages 10000] [--minutes 30] [--kills 20]
  nice bench/soak.py --messages 2000 --minutes 5 --kills 5      # shortened

It prints a table per phase. It is a bench, not a test: it exits non-zero
only when the world could not be set up or a fault check failed.
"""
import argparse
import base64
import email
import email.policy
import email.utils
import hashlib
import hmac
import imaplib
import json
import os
import pwd
import random
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support", "program"))
from kestrelle_proc import database_path, free_port, status_kib  # noqa: E402

USER, USER_PASSWORD = "soak@example.org", "soak-service-Password-1"
MAILBOX = "mailbox@example.org"  # the mail account added by hand
MAIL_PASSWORD = "soak-mail-Password-1"
APP_ID, APP_SECRET = "soak-app", "soak-app-secret"
OUTSIDER = "outsider@example.net"


def log(*args):
    print(time.strftime("%H:%M:%S"), *args, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def wait_until(what, ready, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        got = ready()
        if got:
            return got
        time.sleep(0.25)
    raise SystemExit("timed out waiting for " + what)


# ---------------------------------------------------------------- the world

class Ca:
    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder)
        self.cert, self.key = os.path.join(folder, "ca.crt"), os.path.join(folder, "ca.key")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", self.key, "-out", self.cert, "-days", "3", "-subj", "/CN=Kestrelle Soak CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def issue(self, name):
        stem = os.path.join(self.dir, name)
        with open(stem + ".ext", "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" % name)
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + name])
        run(["openssl", "x509", "-req", "-in", stem + ".csr", "-CA", self.cert, "-CAkey", self.key,
             "-CAcreateserial", "-out", stem + ".crt", "-days", "3", "-extfile", stem + ".ext"])
        return stem + ".crt", stem + ".key"


class Dovecot:
    """Dovecot in the foreground as our child, everything under `folder`."""

    def __init__(self, folder, ca):
        self.dir = folder
        os.makedirs(folder)
        os.chmod(folder, 0o711)
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(folder, sub))
        self.root = os.geteuid() == 0
        if self.root:
            who = pwd.getpwnam("nobody")
            self.uid, self.gid, user, group = who.pw_uid, who.pw_gid, "nobody", "nogroup"
        else:
            self.uid, self.gid = os.geteuid(), os.getegid()
            user = pwd.getpwuid(self.uid).pw_name
            group = user
        self.port = free_port()
        cert, key = ca.issue("localhost")
        with open(os.path.join(folder, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s\n" % (MAILBOX, MAIL_PASSWORD))
        os.chmod(os.path.join(folder, "passwd"), 0o644)
        mail = os.path.join(folder, "mail")
        if self.root:
            # The mail processes run as nobody, who cannot pass a private
            # TMPDIR: they enter the mail folder as root (chroot) first.
            home, location = mail + "/./%u", "~"
            extra = "valid_chroot_dirs = %s\nservice auth {\n  user = root\n}\n" % mail
        else:
            home, location = mail + "/%u", mail + "/%u"
            extra = ("default_internal_user = %s\ndefault_login_user = %s\ndefault_internal_group = %s\n"
                     % (user, user, group))
        self.conf = os.path.join(folder, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write("""protocols = imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
instance_name = kestrelle-soak-{pid}
log_path = {d}/dovecot.log
info_log_path = {d}/dovecot.log
{extra}ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
auth_mechanisms = plain login
mail_location = maildir:{location}
mail_max_userip_connections = 200
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = static
  args = uid={user} gid={group} home={home}
}}
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Drafts {{
    special_use = \\Drafts
    auto = create
  }}
  mailbox Sent {{
    special_use = \\Sent
    auto = create
  }}
  mailbox Junk {{
    special_use = \\Junk
    auto = create
  }}
  mailbox Trash {{
    special_use = \\Trash
    auto = create
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {port}
    ssl = yes
  }}
}}
""".format(d=folder, pid=os.getpid(), extra=extra, cert=cert, key=key, location=location, user=user,
           group=group, home=home, port=self.port))
        self.maildir = os.path.join(mail, MAILBOX)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        self.proc = None
        self.serial = 0

    def start(self):
        out = open(os.path.join(self.dir, "dovecot.out"), "w")
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf], stdout=out, stderr=out)
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE

        def serving():
            try:
                m = imaplib.IMAP4_SSL("127.0.0.1", self.port, ssl_context=ctx, timeout=2)
                m.logout()
                return True
            except OSError:
                return False
        wait_until("dovecot", serving, 30)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def put(self, messages, seen=False):
        """Writes messages straight into the INBOX's maildir (Dovecot reads new
        files when the mailbox is next opened), owned by the mail user."""
        for raw in messages:
            self.serial += 1
            name = "%d.soak%d.localhost" % (int(time.time()), self.serial)
            target = os.path.join(self.maildir, "cur", name + ":2,S") if seen else \
                os.path.join(self.maildir, "new", name)
            tmp = os.path.join(self.maildir, "tmp", name)
            with open(tmp, "wb") as f:
                f.write(raw)
            os.chown(tmp, self.uid, self.gid)
            os.rename(tmp, target)
        self.chown()

    def chown(self):
        for top, dirs, files in os.walk(os.path.join(self.dir, "mail")):
            for n in dirs + files:
                os.lchown(os.path.join(top, n), self.uid, self.gid)
        os.chown(os.path.join(self.dir, "mail"), self.uid, self.gid)

    def client(self, ca_file):
        ctx = ssl.create_default_context(cafile=ca_file)
        m = imaplib.IMAP4_SSL("localhost", self.port, ssl_context=ctx, timeout=60)
        m.login(MAILBOX, MAIL_PASSWORD)
        return m

    def per_mailbox(self, ca_file, read):
        """read(client, mailbox) for each mailbox, by another IMAP client; what it
        answers by mailbox, leaving out those it answers None for."""
        m = self.client(ca_file)
        out = {}
        try:
            _, boxes = m.list()
            for line in boxes:
                name = line.decode().rsplit(' "/" ', 1)[-1].strip('"')
                value = read(m, name)
                if value is not None:
                    out[name] = value
        finally:
            m.logout()
        return out

    def uids(self, ca_file):
        """The UIDs of each mailbox."""
        def read(m, name):
            if m.select('"%s"' % name, readonly=True)[0] != "OK":
                return None
            typ, data = m.uid("SEARCH", None, "ALL")
            return [int(u) for u in data[0].split()] if typ == "OK" else None
        return self.per_mailbox(ca_file, read)

    def subjects(self, ca_file, mailbox):
        """The Subject of every message in one mailbox, duplicates kept."""
        m = self.client(ca_file)
        try:
            if m.select('"%s"' % mailbox, readonly=True)[0] != "OK":
                return []
            typ, data = m.search(None, "ALL")
            out = []
            for n in (data[0].split() if typ == "OK" else []):
                typ, got = m.fetch(n, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
                for part in got if typ == "OK" else []:
                    if isinstance(part, tuple):
                        parsed = email.message_from_bytes(part[1], policy=email.policy.default)
                        out.append(str(parsed["subject"] or ""))
            return out
        finally:
            m.logout()

    def counts(self, ca_file):
        """Messages per mailbox."""
        def read(m, name):
            typ, data = m.status('"%s"' % name, "(MESSAGES)")
            return int(data[0].decode().rsplit("MESSAGES", 1)[1].strip(" )")) if typ == "OK" else None
        return self.per_mailbox(ca_file, read)


def message(n, thread=None):
    subject = "Soak message %d" % n if thread is None else "Re: Soak thread %d" % thread
    mid = "<soak-%d-%d@example.com>" % (n, random.getrandbits(32))
    refs = "References: <soak-thread-%d@example.com>\r\nIn-Reply-To: <soak-thread-%d@example.com>\r\n" % (
        thread, thread) if thread is not None else ""
    body = ("Line %d of a message that takes some room in the store.\r\n" % n) * 20
    return ("From: Sender %d <sender%d@example.com>\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: %s\r\n%s"
            "Date: %s\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s"
            % (n % 97, n % 97, MAILBOX, subject, mid, refs, email.utils.formatdate(time.time() - n * 60), body)).encode()


class Smtp:
    def __init__(self, folder, ca):
        self.dir = folder
        os.makedirs(folder)
        # aiosmtpd names itself "localhost": the certificate Dovecot has.
        cert, key = os.path.join(ca.dir, "localhost.crt"), os.path.join(ca.dir, "localhost.key")
        config = {"dir": folder, "cert": cert, "key": key, "untrusted_cert": cert, "untrusted_key": key,
                  "user": MAILBOX, "password": MAIL_PASSWORD, "oauth_user": MAILBOX, "oauth_token": "unused",
                  "listeners": [{"name": "submission", "starttls": "trusted"}]}
        self.config = os.path.join(folder, "config.json")
        with open(self.config, "w") as f:
            json.dump(config, f)
        self.proc = None
        self.port = 0

    def start(self):
        out = open(os.path.join(self.dir, "smtp.out"), "w")
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "smtp",
                                                                         "smtp_server.py"), self.config],
                                     stdout=out, stderr=out, env=env)
        ready = os.path.join(self.dir, "ready.json")
        wait_until("smtp", lambda: os.path.exists(ready), 30)
        self.port = json.load(open(ready))["ports"]["submission"]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)

    def subjects(self):
        out = []
        path = os.path.join(self.dir, "messages.jsonl")
        if not os.path.exists(path):
            return out
        for line in open(path):
            parsed = email.message_from_bytes(base64.b64decode(json.loads(line)["data"]), policy=email.policy.default)
            out.append(str(parsed["subject"]))
        return out


class Service:
    def __init__(self, folder, exe):
        self.dir = folder
        self.proc = subprocess.Popen([exe, "--dir", folder, "--user", "%s:%s" % (USER, USER_PASSWORD)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.values = {}
        while not all(k in self.values for k in ("base_url", "ca_file", "client_id", "client_secret")):
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit("the fake service ended at start")
            if "=" in line:
                k, v = line.strip().split("=", 1)
                self.values[k] = v
        # Its further lines are not read: they are few and end soon.

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()


class Kestrelle:
    """The staged program in a home that outlives its runs."""

    def __init__(self, exe, home, deployment):
        self.exe, self.home, self.deployment = exe, home, deployment
        self.proc = None
        self.port = free_port()

    def start(self):
        env = dict(os.environ)
        env.update({"HOME": self.home, "XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_STATE_HOME": os.path.join(self.home, "state"),
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
                    "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
                    "KESTRELLE_SECRET_STORE": "file", "KESTRELLE_HTTP_PORT": str(self.port),
                    "KESTRELLE_DEPLOYMENT_FILE": self.deployment})
        out = open(os.path.join(self.home, "console.txt"), "a")
        self.proc = subprocess.Popen([self.exe], env=env, stdout=out, stderr=subprocess.STDOUT)

        def listening():
            if self.proc.poll() is not None:
                raise SystemExit("kestrelle ended during start-up (exit %s)" % self.proc.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_until("kestrelle", listening, 60)

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def db(self):
        return database_path(self.home)

    def sample(self):
        pid = self.proc.pid
        threads = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
        size = sum(os.path.getsize(self.db() + s) for s in ("", "-wal", "-shm") if os.path.exists(self.db() + s))
        return {"rss_mib": status_kib(pid, "VmRSS") / 1024.0, "threads": threads,
                "fds": len(os.listdir("/proc/%d/fd" % pid)), "db_mib": size / 1048576.0}

    # -------------------------------------------------------------- the API
    def call(self, method, path, form=None, token=None, timeout=120):
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Host": "127.0.0.1:%d" % self.port}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if token:
            headers["Authorization"] = "Bearer " + token
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            data = reply.read()
        finally:
            conn.close()
        try:
            return reply.status, json.loads(data) if data else None
        except ValueError:
            return reply.status, data.decode("utf-8", "replace")


def signed(path):
    sig = base64.b64encode(hmac.new(APP_ID.encode(), APP_SECRET.encode(), hashlib.sha256).digest()).decode()
    return path + "?" + urllib.parse.urlencode({"appid": APP_ID, "signature": sig})


# ---------------------------------------------------------------- the store

def query(db, sql, args=()):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=60)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def integrity(db):
    con = sqlite3.connect(db, timeout=60)
    try:
        return con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


# The columns that name files of the store.
FILE_COLUMNS = {
    "ktl_email_data": ["plain_text_message_file_name", "html_message_file_name", "encrypted_data_file_name",
                       "password_data_file_name", "signature_data_file_name"],
    "ktl_email_meta": ["request_data_file_path"],
    "email_attachment": ["attachment_path"],
    "signature_attachment": ["attachment_path"],
}


def rows_naming_missing_files(db, data_dir):
    """Rows whose file column names a file that is not on disk (an absolute
    path, a path relative to the data folder, or a bare name of a file
    somewhere under it)."""
    names = set()
    for top, _, files in os.walk(data_dir):
        for n in files:
            names.add(n)
            names.add(os.path.relpath(os.path.join(top, n), data_dir))
    missing = []
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=60)
    try:
        for table, wanted in FILE_COLUMNS.items():
            have = {r[1] for r in con.execute('PRAGMA table_info("%s")' % table)}
            for c in wanted:
                if c not in have:
                    continue
                for (value,) in con.execute('SELECT "%s" FROM "%s" WHERE "%s" IS NOT NULL AND "%s" != \'\''
                                            % (c, table, c, c)):
                    if not isinstance(value, str):
                        continue
                    if os.path.isabs(value):
                        if not os.path.exists(value):
                            missing.append((table, c, value))
                    elif value not in names and os.path.basename(value) not in names:
                        missing.append((table, c, value))
    finally:
        con.close()
    return missing


def store_counts(db):
    """Messages per folder in the store, by the folder's full name."""
    try:
        return dict(query(db, "SELECT f.full_name, count(e.id) FROM folder f LEFT JOIN email e ON e.folder_id = f.id "
                              "GROUP BY f.id"))
    except sqlite3.Error as e:
        return {"<error>": str(e)}


def store_uids(db):
    """The server UIDs the store holds per folder (local copies, which have
    none yet, left out), with duplicates kept so that they show."""
    out = {}
    for name, uid in query(db, "SELECT f.full_name, e.unique_identifier FROM email e JOIN folder f "
                               "ON e.folder_id = f.id WHERE e.unique_identifier != ''"):
        try:
            out.setdefault(name, []).append(int(uid))
        except ValueError:
            out.setdefault(name, []).append(-1)
    return out


def divergence(server, store):
    """Per folder, what keeps the store from agreeing with the server: the
    store keeps a window of the newest messages (older ones come as the
    list is paged), so it must hold no UID the server lacks, no UID twice,
    and every server UID from the oldest one it holds upwards."""
    out = {}
    for name, held in store.items():
        have = server.get(name)
        if have is None:
            out[name] = "folder gone from the server"
            continue
        problems = []
        extra = set(held) - set(have)
        if extra:
            problems.append("%d not on the server" % len(extra))
        if len(held) != len(set(held)):
            problems.append("%d held twice" % (len(held) - len(set(held))))
        gap = [u for u in have if u >= min(held) and u not in set(held)] if held else []
        if gap:
            problems.append("%d missing in the window" % len(gap))
        if problems:
            out[name] = ", ".join(problems)
    # A folder with mail on the server that the store lists but never
    # synchronised is not a divergence; the INBOX must have its newest.
    if server.get("INBOX") and not store.get("INBOX"):
        out["INBOX"] = "nothing held"
    elif server.get("INBOX") and max(server["INBOX"]) not in store["INBOX"]:
        out["INBOX"] = out.get("INBOX", "") + " newest message not held"
    return out


# ---------------------------------------------------------------- the run

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the world's folder (it holds no secret of yours)")
    args = parser.parse_args()
    random.seed(args.seed)
    exe = os.path.join(args.build, "stage", "bin", "kestrelle")
    fake = os.path.join(args.build, "tests", "kestrelle_fake_service")
    for f in (exe, fake):
        if not os.access(f, os.X_OK):
            raise SystemExit("%s is not built (make kestrelle kestrelle_fake_service)" % f)

    world = tempfile.mkdtemp(prefix="kestrelle-soak-")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    parts = []
    failures = []
    try:
        ca = Ca(os.path.join(world, "ca"))
        service = Service(os.path.join(world, "service"), fake)
        parts.append(service)
        dovecot = Dovecot(os.path.join(world, "dovecot"), ca)
        parts.append(dovecot)
        t0 = time.time()
        batch = []
        for n in range(args.messages):
            batch.append(message(n, thread=(n // 5) if n % 4 == 0 else None))
            if len(batch) == 500:
                dovecot.put(batch, seen=True)
                batch = []
        dovecot.put(batch, seen=True)
        dovecot.start()
        log("dovecot with %d messages in INBOX (%.0f s)" % (args.messages, time.time() - t0))
        smtp = Smtp(os.path.join(world, "smtp"), ca)
        parts.append(smtp)
        smtp.start()

        home = os.path.join(world, "home")
        os.makedirs(home)
        deployment = os.path.join(world, "deployment.json")
        with open(deployment, "w") as f:
            json.dump({"KtlRestApi.BaseUrl": service.values["base_url"],
                       "KtlRestApi.ClientId": service.values["client_id"],
                       "KtlRestApi.ClientSecret": service.values["client_secret"],
                       "KtlRestApi.ExtraCaFile": service.values["ca_file"],
                       "Mail.ExtraCaFile": ca.cert,
                       "RestApi.ClientId": APP_ID, "RestApi.ClientSecret": APP_SECRET}, f)
        app = Kestrelle(exe, home, deployment)
        parts.append(app)
        app.start()

        status, tokens = app.call("POST", signed("/api/oauth/token"),
                                  {"grant_type": "password", "username": USER, "password": USER_PASSWORD})
        if status != 200:
            raise SystemExit("sign-in: %s %s" % (status, tokens))
        token = tokens["access_token"]
        status, added = app.call("POST", "/api/email_addresses",
                                 {"email": MAILBOX, "personal": "Soak", "password": MAIL_PASSWORD}, token)
        if status not in (201, 203):
            raise SystemExit("add address: %s %s" % (status, added))
        account = added["email_address"]["id"]
        form = {"personal": "Soak",
                "incoming_username": MAILBOX, "incoming_password": MAIL_PASSWORD, "incoming_server_type": "imap",
                "incoming_server_host": "localhost", "incoming_server_port": str(dovecot.port),
                "incoming_security_type": "ssl",
                "outgoing_username": MAILBOX, "outgoing_password": MAIL_PASSWORD, "outgoing_server_type": "smtp",
                "outgoing_server_host": "localhost", "outgoing_server_port": str(smtp.port),
                "outgoing_security_type": "starttls"}
        status, body = app.call("PUT", "/api/email_addresses/%d" % account, form, token)
        if status >= 300:
            raise SystemExit("server settings: %s %s" % (status, body))
        log("signed in, account %d set up by hand" % account)

        def inbox_count():
            counts = store_counts(app.db())
            return counts.get("INBOX", 0)

        # The first sync stores the newest messages of the INBOX (a window;
        # older ones come as the list is paged): done when the newest is
        # held and the count has stood still for 10 s.
        t0 = time.time()
        newest = max(dovecot.uids(ca.cert)["INBOX"])
        last, since = -1, time.time()
        while True:
            now = inbox_count()
            if now != last:
                last, since = now, time.time()
            held = store_uids(app.db()).get("INBOX", [])
            if newest in held and time.time() - since > 10:
                break
            if time.time() - since > 600:
                raise SystemExit("first sync stalled at %d messages" % now)
            time.sleep(1)
        first_sync = since - t0
        log("first sync: %d of the %d messages held after %.0f s" % (last, args.messages, first_sync))
        folders = {}
        status, body = app.call("GET", "/api/folders?email_account_id=%d" % account, token=token)
        inbox_id = None
        for row in query(app.db(), "SELECT id, full_name FROM folder WHERE folder_email_account_id = ?", (account,)):
            folders[row[1]] = row[0]
        inbox_id = folders.get("INBOX")

        # ---- soak
        stop = threading.Event()
        polls = {"ok": 0, "failed": 0, "worst_ms": 0.0}

        def poller():
            while not stop.is_set():
                t = time.time()
                try:
                    s, _ = app.call("GET", "/api/folders/%d/conversations?page=1&per_page=50" % inbox_id,
                                    token=token, timeout=60)
                    polls["ok" if s == 200 else "failed"] += 1
                except OSError:
                    polls["failed"] += 1
                polls["worst_ms"] = max(polls["worst_ms"], (time.time() - t) * 1000)
                stop.wait(max(0.0, 1.0 - (time.time() - t)))

        thread = threading.Thread(target=poller, daemon=True)
        thread.start()
        samples = [dict(minute=0, **app.sample())]
        appended = 0
        arrivals = []
        for minute in range(1, int(args.minutes) + 1):
            # Another client appends one message; the store should see it
            # well before the minute is out (IDLE), else at the mail check.
            m = dovecot.client(ca.cert)
            subject = "Soak arrival %d" % minute
            raw = message(100000 + minute).replace(b"Subject: Soak message %d" % (100000 + minute),
                                                    b"Subject: " + subject.encode())
            t = time.time()
            m.append("INBOX", None, None, raw)
            m.logout()
            appended += 1
            arrived = None
            while time.time() - t < 58:
                if query(app.db(), "SELECT count(*) FROM email WHERE subject = ?", (subject,))[0][0]:
                    arrived = time.time() - t
                    break
                time.sleep(0.5)
            arrivals.append(arrived)
            time.sleep(max(0.0, 60 - (time.time() - t)))
            samples.append(dict(minute=minute, **app.sample()))
        stop.set()
        thread.join()

        print("\nsoak: %d messages in INBOX, first sync held the newest %d in %.0f s; %d conversation-list polls "
              "(%d failed, slowest %.0f ms)" % (args.messages, last, first_sync, polls["ok"] + polls["failed"],
                                               polls["failed"], polls["worst_ms"]))
        print("%6s %9s %8s %6s %9s" % ("minute", "RSS MiB", "threads", "fds", "DB MiB"))
        for s in samples:
            print("%6d %9.1f %8d %6d %9.2f" % (s["minute"], s["rss_mib"], s["threads"], s["fds"], s["db_mib"]))
        got = [a for a in arrivals if a is not None]
        print("appended by another client: %d, arrived within the minute: %d, slowest %.1f s"
              % (appended, len(got), max(got) if got else float("nan")))

        # ---- faults
        print("\nfaults:")
        print("(send+: answered before the kill; send?: killed before it answered)")
        print("%4s %6s %8s %10s %12s %14s" % ("#", "work", "kill at", "integrity", "missing files", "restart s"))
        sent, unconfirmed = [], []
        serial = 0
        for k in range(1, args.kills + 1):
            kind = random.choice(["sync", "send"])
            delay = random.uniform(0.0, 3.0)
            if kind == "sync":
                batch = [message(200000 + k * 1000 + i) for i in range(random.randint(50, 300))]
                dovecot.put(batch)
                app.call("GET", "/api/email_addresses/check_mail?email_account_id=%d&folder=INBOX" % account,
                         token=token, timeout=10)
            else:
                serial += 1
                subject = "Soak send %d" % serial
                answer = {}

                def send(subject=subject, answer=answer, serial=serial):
                    try:
                        answer["status"], _ = app.call(
                            "POST", "/api/emails/send",
                            {"email_account_id": str(account), "to": OUTSIDER, "subject": subject,
                             "content": "<p>sent under fire %d</p>" % serial, "is_encrypted": "0",
                             "is_signed": "0", "is_draft": "0"}, token, timeout=60)
                    except (OSError, http.client.HTTPException):
                        pass  # killed before it answered
                sender = threading.Thread(target=send)
                sender.start()
            time.sleep(delay)
            app.kill9()
            if kind == "send":
                sender.join()
                # Accepted (answered 2xx before the kill): must arrive once.
                # Not answered: the user was told nothing, at most once.
                accepted = 200 <= answer.get("status", 0) < 300
                (sent if accepted else unconfirmed).append(subject)
                kind = "send" + ("+" if accepted else "?")
            t = time.time()
            ok = integrity(app.db())
            app.start()
            restart = time.time() - t
            missing = rows_naming_missing_files(app.db(), os.path.join(home, "data"))
            if ok != "ok" or missing:
                failures.append("kill %d: integrity %s, %d rows naming missing files %s" % (k, ok, len(missing),
                                                                                             missing[:3]))
            print("%4d %6s %7.2fs %10s %12d %14.1f" % (k, kind, delay, ok, len(missing), restart))

        # Convergence: the store holds what the server holds, folder by
        # folder; each message sent reached the peer once.
        log("waiting for the folders to converge")
        app.call("GET", "/api/email_addresses/check_mail?email_account_id=%d&folder=INBOX" % account, token=token)
        deadline = time.time() + 900
        t = time.time()
        while True:
            differ = divergence(dovecot.uids(ca.cert), store_uids(app.db()))
            if not differ or time.time() > deadline:
                break
            time.sleep(5)
        server, store = dovecot.counts(ca.cert), store_counts(app.db())
        print("\nconvergence after %.0f s: %s" % (time.time() - t, "every folder agrees with the server"
                                                   if not differ else "differs: %s" % differ))
        print("  messages (server / store): " + ", ".join("%s %d/%s" % (n, c, store.get(n, 0))
                                                           for n, c in sorted(server.items())))
        if differ:
            failures.append("folders did not converge: %s" % differ)
        deadline = time.time() + 300
        while True:
            got = smtp.subjects()
            counts = {s: got.count(s) for s in sent}
            if all(c >= 1 for c in counts.values()) or time.time() > deadline:
                break
            time.sleep(5)
        twice = [s for s, c in counts.items() if c > 1] + [s for s in unconfirmed if got.count(s) > 1]
        lost = [s for s, c in counts.items() if c == 0]
        print("sends accepted %d: the SMTP peer received %d of them; lost %d; sends cut before the answer %d: "
              "received %d; anything received twice: %d"
              % (len(sent), sum(1 for c in counts.values() if c), len(lost), len(unconfirmed),
                 sum(1 for s in unconfirmed if s in got), len(twice)))
        # Filing: each delivered send's copy lands in Sent once and its
        # outbox record leaves Drafts. The copy job runs on the queue's
        # tick after the delivery (later still when a kill came between),
        # so this waits for it, bounded.
        deadline = time.time() + 300
        t = time.time()
        while True:
            filed = dovecot.subjects(ca.cert, "Sent")
            pending = query(app.db(), "SELECT count(*) FROM email_meta WHERE status = 'upload'")[0][0]
            delivered = [s for s in sent + unconfirmed if s in got]
            if (all(filed.count(s) >= 1 for s in delivered) and pending == 0) or time.time() > deadline:
                break
            time.sleep(2)
        unfiled = [s for s in delivered if filed.count(s) == 0]
        filed_twice = [s for s in set(filed) if filed.count(s) > 1]
        print("filing after %.0f s: Sent holds %d of the %d delivered sends (%d twice); outbox records left %d"
              % (time.time() - t, len(delivered) - len(unfiled), len(delivered), len(filed_twice), pending))
        server, store = dovecot.counts(ca.cert), store_counts(app.db())
        print("  messages after filing (server / store): " + ", ".join("%s %d/%s" % (n, c, store.get(n, 0))
                                                                        for n, c in sorted(server.items())))
        if unfiled:
            failures.append("delivered but never filed in Sent: %s" % unfiled)
        if filed_twice:
            failures.append("filed twice in Sent: %s" % filed_twice)
        if pending:
            failures.append("outbox records left: %d" % pending)
        if twice:
            failures.append("sent twice: %s" % twice)
        if lost:
            failures.append("lost: %s" % lost)
        print("final: integrity %s, rows naming missing files %d"
              % (integrity(app.db()), len(rows_naming_missing_files(app.db(), os.path.join(home, "data")))))
    finally:
        for p in reversed(parts):
            try:
                p.stop()
            except Exception as e:  # one peer that will not stop must not keep the others
                print("stopping %s: %s" % (type(p).__name__, e))
        if args.keep:
            print("world kept in", world)
        else:
            shutil.rmtree(world, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
