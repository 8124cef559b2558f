"""Starts the staged kestrelle for a script (the black-box test, the
benches): a throw-away home and XDG folders, the file secret store and a
free loopback port. The server is stopped and the folder removed on every
path out, a SIGTERM to the script included."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB: VmRSS (resident now),
    VmHWM (the most it was resident)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def database_path(home):
    return os.path.join(home, "data", "com.kestrelle.desktop", "database", "ktl_db.sqlite")


class Server:
    def __init__(self, proc, port, home):
        self.proc, self.port, self.home = proc, port, home

    def rss_kib(self):
        return rss_kib(self.proc.pid)

    def peak_kib(self):
        return status_kib(self.proc.pid, "VmHWM")


@contextlib.contextmanager
def started(exe, start_seconds=60):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    home = tempfile.mkdtemp(prefix="kestrelle-bench-")
    proc = None
    try:
        port = free_port()
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "KESTRELLE_SECRET_STORE": "file",
            "KESTRELLE_HTTP_PORT": str(port),
        })
        with open(os.path.join(home, "console.txt"), "w") as log:
            proc = subprocess.Popen([exe], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.time() + start_seconds
        while True:
            if proc.poll() is not None:
                raise SystemExit("kestrelle ended during start-up (exit %s)" % proc.returncode)
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    break
            except OSError:
                if time.time() > deadline:
                    raise SystemExit("kestrelle did not listen on port %d within %d s" % (port, start_seconds))
                time.sleep(0.05)
        yield Server(proc, port, home)
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(home, ignore_errors=True)
