#!/usr/bin/env python3
"""What a local process can make of the window's processes, in a real window under Xvfb.

    hardening_test.py --program <tovana-desktop-automation> <case>

cores: started with core dumps allowed (a bounded limit) and a working folder of the test's own
(the system writes cores into the crashing process's folder), every process of the window (the
program and the web engine's processes) has a core limit of 0 0, and aborting each leaves no core.
inspector: the shipped program, started with the engine's inspector variables and the toolkit's
debugging variable, listens on no socket, hands none of them to the engine's processes and shows no
inspector window.
"""
import argparse
import importlib.util
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("window_test", os.path.join(here, "window_test.py"))
wt = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wt)
check, Failure = wt.check, wt.Failure

CORE_LIMIT = 64 * 1024 * 1024  # allowed, but small enough that a failing run cannot fill the disk
ENGINE = ("WebKitWebProcess", "WebKitNetworkProcess")


class Launched(wt.Desktop):
    """The program started from a folder of the test's own, with core dumps allowed and extra
    variables in its environment."""
    extra_env = {}

    def env(self):
        return {**super().env(), **self.extra_env}

    def _start_program(self):
        self.cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.stderr = open(os.path.join(self.tmp, "stderr.txt"), "w")
        allow = lambda: resource.setrlimit(resource.RLIMIT_CORE, (CORE_LIMIT, CORE_LIMIT))
        self.proc = subprocess.Popen([self.program], env=self.env(), cwd=self.cwd, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1,
                                     preexec_fn=allow)
        threading.Thread(target=self._read, daemon=True).start()


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        r = subprocess.run(["pgrep", "-P", str(p)], capture_output=True, text=True)
        kids = [int(k) for k in r.stdout.split()]
        out += kids
        todo += kids
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def window_processes(d, timeout=90):
    """{name: pid} of the program and both engine processes, once they all run."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = {"program": d.proc.pid}
        for p in descendants(d.proc.pid):
            for e in ENGINE:
                if name_of(p).startswith(e[:15]):
                    found[e] = p
        if all(e in found for e in ENGINE):
            return found
        time.sleep(0.2)
    raise Failure(f"the engine's processes never started: {found}")


def core_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max core file size"):
                return line.split()[4:6]
    raise Failure(f"no core limit for {pid}")


def cores_under(*folders):
    found = set()
    for folder in folders:
        for top, _, files in os.walk(folder):
            found |= {os.path.join(top, n) for n in files if n == "core" or n.startswith("core.")}
    return sorted(found)


def case_cores(program):
    d = Launched(program, "", "cores")
    try:
        d.window_id()
        d.ready_runtime()
        procs = window_processes(d)
        folders = {d.cwd, d.tmp}
        for name, pid in procs.items():
            check(core_limit(pid) == ["0", "0"], f"{name} may dump core: {core_limit(pid)}")
            folders.add(os.readlink(f"/proc/{pid}/cwd"))
        # The engine's processes first (the program would otherwise take them along), then the
        # program; one at a time, since all three would write a core of the same name.
        written = {}
        for name in ENGINE + ("program",):
            os.kill(procs[name], signal.SIGABRT)
            deadline = time.time() + 30
            while wt.pid_alive(procs[name]) and time.time() < deadline:
                time.sleep(0.05)
            check(not wt.pid_alive(procs[name]), f"{name} survived SIGABRT")
            time.sleep(0.5)  # the system finishes writing a core after the process is gone
            found = cores_under(*folders)
            if found:
                written[name] = found
            for f in found:
                os.unlink(f)
        d.proc.wait(timeout=30)
        check(not written, f"cores written: {written}")
    finally:
        d.stop()


def listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A":
                    inodes.add(cols[9])
    return inodes


def sockets_of(pid):
    out = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                out.add(target[8:-1])
    except FileNotFoundError:
        pass
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) != 0


def environ_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return [e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e]


def case_inspector(program):
    # The shipped program, which has no test hooks.
    http_port, server_port = free_port(), free_port()
    Launched.extra_env = {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http_port}",
                          "WEBKIT_INSPECTOR_SERVER": f"0.0.0.0:{server_port}", "GTK_DEBUG": "interactive"}
    shipped = os.path.join(os.path.dirname(os.path.abspath(program)), "tovana-desktop")
    d = Launched(shipped, "", "inspector")
    try:
        wid = d.window_id()
        procs = window_processes(d)
        time.sleep(2)  # an inspector server would be up by now
        listening = listening_inodes()
        for name, pid in procs.items():
            open_ = sockets_of(pid) & listening
            check(not open_, f"{name} listens on {len(open_)} socket(s)")
        check(refused(http_port) and refused(server_port), "an inspector port answers")
        for name in ENGINE:
            leaked = [v for v in environ_of(procs[name]) if v.startswith("WEBKIT_INSPECTOR_") or v == "GTK_DEBUG"]
            check(not leaked, f"{name} was given {leaked}")
        # The toolkit's inspector would be a second window of the program.
        shown = d.x("xdotool", "search", "--onlyvisible", "--pid", str(d.proc.pid), check_rc=False).split()
        check(shown == [wid], f"windows shown besides the program's own: {len(shown) - 1}")
    finally:
        d.stop()


CASES = {"cores": case_cores, "inspector": case_inspector}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("case", choices=sorted(CASES))
    a = ap.parse_args()
    try:
        CASES[a.case](a.program)
    except Failure as e:
        print(f"FAILED {a.case}: {e}", file=sys.stderr)
        return 1
    print(f"passed {a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
