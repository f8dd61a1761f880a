#!/usr/bin/env python3
"""The package's systemd unit, checked by systemd-analyze and run the way systemd runs it.

systemd itself never runs here: the test starts the unit's ExecStart command in the foreground
with the unit's environment (KESTRIN_ROOT in a temporary folder), a datagram socket standing in
for systemd's notification socket (and the watchdog's time in WATCHDOG_USEC) and another for the
journal's, which the service finds at journald's place in a mount namespace of its own (as root;
libsystemd sends to no other place), and sends the signals systemd
sends, under the unit's system call filter and core limit. It checks the unit's exposure as
systemd-analyze figures it, that the service says when it runs and stops, that it pings the watchdog from its loop, that SIGTERM is a clean stop
(exit code 0, within the unit's stop timeout), that a killed or failed service is one systemd
restarts, that the status record keeps kestrin-sc and KestrinSvc /stop working, that event-log
entries reach the journal with their priority and event id, and that KestrinSvc /start asks
systemd to start the unit once the unit supervises the service.

    systemd_unit_test.py UNIT_FILE KESTRINSVC KESTRIN_SC KESTRIN_REG
"""
import ctypes
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

UNIT, SVC, SC, REG = (os.path.abspath(arg) for arg in sys.argv[1:5])
UNIT_NAME = "kestrin.service"
SERVICE = "KestrinSvc"
# How long a step may take on a loaded machine before the test gives up on it.
DEADLINE = 60
# The user a test that runs as root runs the service as, standing in for the unit's own.
NOBODY = 65534


def unit_settings():
    settings = {}
    with open(UNIT) as unit:
        for line in unit:
            match = re.match(r"^(\w+)=(.*)$", line.strip())
            if match:
                settings.setdefault(match.group(1), []).append(match.group(2))
    return settings


SETTINGS = unit_settings()
# The highest exposure systemd-analyze may find in the unit (0 is the most locked down, 10 not
# at all).
MOST_EXPOSURE = 2.0


def allowed_system_calls(groups_text, filters):
    """The system calls that SystemCallFilter= lines allow (an allow list, then lines with ~
    that take calls out of it), their groups expanded as systemd-analyze lists them, with those
    systemd always lets through."""
    groups, current = {}, None
    for line in groups_text.splitlines():
        entry = line.strip()
        if line.startswith("@"):
            current = groups.setdefault(entry, [])
        elif entry and not entry.startswith("#") and current is not None:
            current.append(entry)
    always = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}

    def expand(entry):
        if not entry.startswith("@"):
            return {entry}
        return set().union(*(expand(member) for member in groups[entry]))

    calls = set()
    for setting in filters:
        deny = setting.startswith("~")
        named = set().union(*(expand(entry) for entry in setting.lstrip("~").split()))
        calls = calls - named if deny else calls | named
    return calls | always


class SystemCallFilter:
    """The unit's SystemCallFilter= and SystemCallErrorNumber= as a seccomp filter (libseccomp,
    which systemd uses too), loaded into a child before it runs the service; with the unit's
    LimitCORE=. systemd is not needed for either."""

    ALLOW = 0x7FFF0000
    ERRNO = 0x00050000

    def __init__(self):
        groups = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                                text=True, check=True).stdout
        filters = SETTINGS["SystemCallFilter"]
        assert not filters[0].startswith("~"), "an allow list is expected first"
        self.calls = allowed_system_calls(groups, filters)
        (error,) = SETTINGS["SystemCallErrorNumber"]
        self.lib = ctypes.CDLL("libseccomp.so.2", use_errno=True)
        self.lib.seccomp_init.restype = ctypes.c_void_p
        self.lib.seccomp_init.argtypes = [ctypes.c_uint32]
        self.lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
        self.lib.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                              ctypes.c_uint]
        self.lib.seccomp_load.argtypes = [ctypes.c_void_p]
        import errno
        self.context = self.lib.seccomp_init(self.ERRNO | getattr(errno, error))
        for call in self.calls:
            number = self.lib.seccomp_syscall_resolve_name(call.encode())
            if number >= 0:
                self.lib.seccomp_rule_add(self.context, self.ALLOW, number, 0)
        (core,) = SETTINGS["LimitCORE"]
        self.core = int(core)

    def apply(self):
        """In the child, between fork and exec."""
        resource.setrlimit(resource.RLIMIT_CORE, (self.core, self.core))
        if self.lib.seccomp_load(self.context) != 0:
            os._exit(126)


def seconds(text):
    match = re.fullmatch(r"(\d+)(s|min)?", text)
    return int(match.group(1)) * (60 if match.group(2) == "min" else 1)


class Datagrams:
    """A bound datagram socket that collects what arrives."""

    def __init__(self, path):
        self.path = path
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.received = []

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + DEADLINE
        while True:
            for item in self.received:
                if predicate(item):
                    return item
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} within {DEADLINE} s; got {self.received!r}")
            self.sock.settimeout(left)
            try:
                self.received.append(self.sock.recv(65536))
            except socket.timeout:
                pass

    def close(self):
        self.sock.close()


def journal_fields(datagram):
    """The fields of a native journal entry (only NAME=value lines, as the service sends
    one-line texts in these cases)."""
    fields = {}
    for line in datagram.split(b"\n"):
        name, sep, value = line.partition(b"=")
        if sep:
            fields[name.decode()] = value.decode(errors="replace")
    return fields


LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 4096, 16384, 1 << 18


def journal_at_its_place(stand_in):
    """In the child, before it runs the service: a mount namespace of its own in which journald's
    folder, /run/systemd/journal, is the test's folder holding the stand-in socket."""
    def mount(source, target, kind, flags, data=None):
        if LIBC.mount(source, target, kind, ctypes.c_ulong(flags), data) != 0:
            raise OSError(ctypes.get_errno(), f"mount {target}")
    if LIBC.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    mount(None, b"/", None, MS_REC | MS_PRIVATE)
    mount(b"tmpfs", b"/run", b"tmpfs", 0, b"mode=0755")
    os.makedirs("/run/systemd/journal")
    mount(stand_in.encode(), b"/run/systemd/journal", None, MS_BIND)


class UnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.filter = SystemCallFilter()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrin-unit-")
        self.root = os.path.join(self.work, "root")
        self.systemd = os.path.join(self.work, "systemd")
        self.notify = Datagrams(os.path.join(self.work, "notify"))
        self.journal = Datagrams(os.path.join(self.systemd, "journal", "socket"))
        self.env = dict(os.environ)
        for setting in SETTINGS.get("Environment", []):
            name, _, value = setting.partition("=")
            self.env[name] = value
        self.assertEqual(self.env["KESTRIN_ROOT"], "/var/lib/kestrin")
        self.env.update(KESTRIN_ROOT=self.root, KESTRIN_SYSTEMD_DIR=self.systemd)
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
        self.notify.close()
        self.journal.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def exec_start(self, root=None, watchdog_usec=None):
        """Starts the unit's ExecStart as systemd would, with NOTIFY_SOCKET set (and with
        WATCHDOG_USEC, the watchdog's time), under the unit's system call filter, with the
        journal's stand-in at journald's place when the test runs as root."""
        (command,) = SETTINGS["ExecStart"]
        argv = command.replace("%n", UNIT_NAME).split()
        self.assertEqual(argv[0], "/usr/sbin/KestrinSvc")
        argv[0] = SVC
        env = dict(self.env, NOTIFY_SOCKET=self.notify.path)
        if root:
            env["KESTRIN_ROOT"] = root
        if watchdog_usec:
            env["WATCHDOG_USEC"] = str(watchdog_usec)
        stand_in = os.path.dirname(self.journal.path)

        def prepare():
            if os.getuid() == 0:
                journal_at_its_place(stand_in)
            self.filter.apply()

        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   preexec_fn=prepare)
        self.processes.append(process)
        return process

    def wait_exit(self, process, limit):
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.fail(f"the service did not end within {limit} s")
        return process.returncode

    def query(self, field, user=None):
        """A field of kestrin-sc query, run as the store's user (the store opens to no other)."""
        out = subprocess.run([SC, "query", SERVICE], env=self.env, capture_output=True,
                             text=True, user=user).stdout
        match = re.search(rf"^{field}: *(.*)$", out, re.M)
        return match.group(1) if match else out

    def state(self, user=None):
        return (self.query("STATE", user).split() or [""])[-1]

    def run_svc(self, *args, env=None):
        return subprocess.run([SVC, *args], env=env or self.env, capture_output=True, text=True,
                              timeout=DEADLINE * 2)

    def wait_ready(self):
        self.notify.wait_for(lambda d: b"READY=1" in d.split(b"\n"), "READY=1")
        self.assertEqual(self.state(), "RUNNING")

    def test_analyze_verify_accepts_the_unit(self):
        if not shutil.which("systemd-analyze"):
            self.fail("systemd-analyze is missing (scripts/bootstrap installs systemd)")
        unit = os.path.join(self.work, UNIT_NAME)
        with open(UNIT) as source, open(unit, "w") as copy:
            copy.write(source.read().replace("/usr/sbin/KestrinSvc", SVC))
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(UNIT_NAME, result.stderr)

    def test_the_unit_is_locked_down(self):
        """systemd-analyze's exposure figure for the unit, and the settings it rests on that the
        other tests cannot apply without systemd."""
        result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                                 UNIT], capture_output=True, text=True)
        match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        self.assertTrue(match, result.stdout + result.stderr)
        self.assertLessEqual(float(match.group(1)), MOST_EXPOSURE, result.stdout)
        self.assertEqual(SETTINGS["ProtectProc"], ["invisible"])
        self.assertEqual(SETTINGS["ProcSubset"], ["pid"])
        self.assertRegex(SETTINGS["MemoryMax"][0], r"^\d+[KMG]$")
        self.assertEqual(SETTINGS["LimitCORE"], ["0"])
        # The filter the services here run under keeps ptrace out.
        self.assertIn("sendmsg", self.filter.calls)
        for call in ("ptrace", "process_vm_readv", "process_vm_writev"):
            self.assertNotIn(call, self.filter.calls)

    def test_sigterm_is_a_clean_stop_within_the_stop_timeout(self):
        process = self.exec_start()
        self.wait_ready()
        # The entry of the start reached the journal with its priority and event id.
        if os.getuid() != 0:
            if os.environ.get("CI"):
                self.fail("the journal's place needs root to be stood in for")
            self.skipTest("the journal's place needs root to be stood in for")
        entry = self.journal.wait_for(
            lambda d: journal_fields(d).get("SYSLOG_IDENTIFIER") == SERVICE, "journal entry")
        fields = journal_fields(entry)
        self.assertEqual(fields["PRIORITY"], "6")
        self.assertRegex(fields["KESTRIN_EVENT_ID"], r"^\d+$")
        self.assertTrue(fields["MESSAGE"])
        # A second start from the console sees the running service and starts nothing.
        self.assertIn("Service is not stop.", self.run_svc("/start").stdout)
        process.send_signal(signal.SIGTERM)
        self.notify.wait_for(lambda d: b"STOPPING=1" in d.split(b"\n"), "STOPPING=1")
        self.assertEqual(self.wait_exit(process, seconds(SETTINGS["TimeoutStopSec"][0])), 0)
        self.notify.wait_for(lambda d: d == b"STATUS=Stopped", "STATUS=Stopped")
        self.assertEqual(self.state(), "STOPPED")

    def test_the_loop_pings_the_watchdog(self):
        """With the unit's WatchdogSec=, systemd gives the service WATCHDOG_USEC; the loop pings
        (WATCHDOG=1) again and again, at a third of that time, so that one that hangs is ended
        and restarted (Restart=on-failure). Without WATCHDOG_USEC it sends no ping."""
        self.assertRegex(SETTINGS["WatchdogSec"][0], r"^\d+(s|min)$")
        process = self.exec_start(watchdog_usec=600000)
        self.wait_ready()
        pings = lambda: sum(d == b"WATCHDOG=1" for d in self.notify.received)
        for count in range(1, 6):
            self.notify.wait_for(lambda d, n=count: pings() >= n, f"{count} watchdog pings")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, DEADLINE), 0)

        self.notify.received.clear()
        process = self.exec_start()
        self.wait_ready()
        process.send_signal(signal.SIGTERM)
        self.notify.wait_for(lambda d: d == b"STATUS=Stopped", "STATUS=Stopped")
        self.assertEqual(self.wait_exit(process, DEADLINE), 0)
        self.assertEqual(pings(), 0, self.notify.received)

    def test_metrics_are_served_under_the_filter(self):
        """The metrics' server (its own thread, libmicrohttpd) runs under the unit's system call
        filter as the rest of the service does."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        subprocess.run([REG, "add", r"HKLM\Software\Orvanta\Kestrin\Setup", "-v", "MetricsPort",
                        "-t", "REG_DWORD", "-d", str(port)], env=self.env, check=True,
                       capture_output=True)
        process = self.exec_start()
        self.wait_ready()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=DEADLINE) as reply:
            self.assertEqual(reply.status, 200)
            self.assertIn(b"\nkestrin_up 1\n", reply.read())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, DEADLINE), 0)

    def test_a_killed_service_is_restarted_and_stops_from_the_console(self):
        self.assertEqual(SETTINGS["Restart"], ["on-failure"])
        process = self.exec_start()
        self.wait_ready()
        process.kill()
        self.assertEqual(self.wait_exit(process, DEADLINE), -signal.SIGKILL)
        # Stopped without having said so: the process was aborted.
        self.assertEqual(self.state(), "STOPPED")
        self.assertEqual(self.query("WIN32_EXIT_CODE"), "1067")
        # systemd starts the command again; the killed process's record does not stand in its way.
        self.notify.received.clear()
        process = self.exec_start()
        self.wait_ready()
        stop = self.run_svc("/stop")
        self.assertIn("Service stopped.", stop.stdout)
        self.assertEqual(self.wait_exit(process, DEADLINE), 0)

    def test_the_running_service_cannot_be_dumped_or_traced(self):
        """The kernel hands the files of /proc/PID of a process that made itself undumpable to
        root: neither a core file nor a process of the service's own user (ptrace,
        /proc/PID/mem) reaches the passwords it holds. The service runs as a user of its own, as
        the unit's User= has it (nobody when the test runs as root)."""
        uid = os.getuid()
        if uid == 0:
            uid = NOBODY
            os.chmod(self.work, 0o755)
            os.makedirs(self.root)
            os.chown(self.root, NOBODY, NOBODY)
        (command,) = SETTINGS["ExecStart"]
        argv = [SVC] + command.replace("%n", UNIT_NAME).split()[1:]
        process = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   user=uid, group=uid if uid == NOBODY else None,
                                   extra_groups=[] if uid == NOBODY else None,
                                   preexec_fn=self.filter.apply)
        self.processes.append(process)
        deadline = time.monotonic() + DEADLINE
        while self.state(uid) != "RUNNING":
            self.assertIsNone(process.poll(), process.stderr.read() if process.poll() else "")
            self.assertLess(time.monotonic(), deadline, "the service did not run")
            time.sleep(0.1)
        with open(f"/proc/{process.pid}/status") as status:
            self.assertRegex(status.read(), rf"(?m)^Uid:\s+{uid}\s")
        self.assertEqual(os.stat(f"/proc/{process.pid}/status").st_uid, 0,
                         "the service's /proc entry belongs to its user: it can be dumped")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, DEADLINE), 0)

    def test_a_service_that_cannot_start_exits_with_failure(self):
        blocker = os.path.join(self.work, "file")
        open(blocker, "w").close()
        process = self.exec_start(root=os.path.join(blocker, "root"))
        self.assertEqual(self.wait_exit(process, DEADLINE), 1)
        self.assertTrue(process.stderr.read())

    def test_console_start_asks_systemd_once_the_unit_supervises_the_service(self):
        process = self.exec_start()
        self.wait_ready()
        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(process, DEADLINE), 0)
        # systemd runs now; a stand-in systemctl records what it is asked.
        os.makedirs(os.path.join(self.systemd, "system"))
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        calls = os.path.join(self.work, "systemctl-calls")
        with open(os.path.join(bin_dir, "systemctl"), "w") as stub:
            stub.write(f'#!/bin/sh\necho "$@" >> {calls}\n')
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        env = dict(self.env, PATH=bin_dir + os.pathsep + self.env["PATH"])
        start = self.run_svc("/start", env=env)
        self.assertIn("Starting service.", start.stdout, start.stdout + start.stderr)
        with open(calls) as recorded:
            self.assertEqual(recorded.read(), f"start {UNIT_NAME}\n")
        # No process of its own: the service stays stopped until systemd runs it.
        self.assertEqual(self.state(), "STOPPED")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
