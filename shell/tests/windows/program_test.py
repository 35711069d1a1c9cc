#!/usr/bin/env python3
"""tovana-desktop.exe itself under Wine and Xvfb (DISPLAY set by the caller), up to the web view.

Each case runs the program from a folder of its own holding the program, the fake service as
tovana-local-service.exe (its report file tells what it was started with) and a loader DLL: the
SDK's real one (Wine has no WebView2 runtime: the program must say so and end), none at all, or
the tests' fake one (the window then stays, so it can be measured, closed and killed). Windows are
found, measured, closed and answered by window_probe.exe, a Windows program of the tests. The
first start of an installed pair runs the program beside a kept previous pair of stand-ins
(installer/windows/tests/standin.c) that report when they run.

usage: program_test.py BUILD_DIR WINEPREFIX
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

BUILD, PREFIX = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
TOP = pathlib.Path(__file__).resolve().parents[3]
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WAIT = 120  # seconds: far beyond what any step takes on a loaded 2-core machine
TITLE = "Tovana Desktop"
IDENTIFIER = "com.quenmarro.tovana"
PROBE = BUILD / "shell" / "tovana_window_probe.exe"
MISSING_TEXT = "the Microsoft Edge WebView2 Runtime is not installed"
failures = []


def win(path):
    return "Z:" + str(path).replace("/", "\\")


def wait_for(condition, cap=WAIT):
    deadline = time.monotonic() + cap
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def fail(case, msg):
    failures.append(f"{case}: {msg}")
    print(f"program_test: FAILED {case}: {msg}", file=sys.stderr)


def probe(*args, timeout=WAIT):
    r = subprocess.run([WINE, str(PROBE), *map(str, args)], capture_output=True, timeout=timeout + 30)
    return r.returncode, r.stdout.decode(errors="replace").strip()


def user_folder(kind):
    users = [p for p in (PREFIX / "drive_c" / "users").iterdir() if p.name != "Public"]
    return users[0] / "AppData" / kind / IDENTIFIER


def read_report(path):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if path.is_file():
            text = path.read_text()
            if "pid=" in text:
                return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
        time.sleep(0.1)
    return None


def log_text():
    log = user_folder("Local") / "logs" / "tovana-desktop.log"
    return log.read_text() if log.is_file() else ""


class Program:
    """The program started from a staging folder with the given loader ("real", "fake" or None)."""

    def __init__(self, scratch, name, loader, service_mode="ready", prepare=None, env=None):
        self.dir = pathlib.Path(scratch) / name
        self.dir.mkdir()
        shutil.copy(BUILD / "service" / "tovana-desktop.exe", self.dir)
        shutil.copy(BUILD / "shell" / "fake" / "tovana-local-service.exe", self.dir)
        if loader == "real":
            shutil.copy(BUILD / "service" / "WebView2Loader.dll", self.dir)
        elif loader == "fake":
            shutil.copy(BUILD / "shell" / "fake-webview" / "WebView2Loader.dll", self.dir)
        if prepare:
            prepare(self.dir)
        self.report = self.dir / "report.txt"
        env = dict(os.environ, **(env or {}), WINEPREFIX=str(PREFIX), TOVANA_FAKE_SERVICE_MODE=service_mode,
                   TOVANA_FAKE_SERVICE_REPORT=win(self.report))
        self.proc = subprocess.Popen([WINE, str(self.dir / "tovana-desktop.exe")], env=env, cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait(self):
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "hung"

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check_service(case, report, data_required=True):
    if report is None:
        fail(case, "the service was never started")
        return None
    if len(report.get("token", "")) != 64:
        fail(case, f"no token of 64 characters: {report}")
    if data_required and not report.get("data_dir", "").endswith("\\AppData\\Roaming\\" + IDENTIFIER):
        fail(case, f"data folder {report.get('data_dir')}")
    if report.get("addr") != "127.0.0.1:0":
        fail(case, f"address {report.get('addr')}")
    if report.get("order") != "TOVANA_DESKTOP_TOKEN,TOVANA_DESKTOP_DATA_DIR,TOVANA_DESKTOP_ADDR":
        fail(case, f"the variables' order {report.get('order')}")
    if report.get("console") != "none":
        fail(case, "the service has a console window")
    return report.get("pid")


def service_gone(case, pid, what):
    code, out = probe("gone", pid, WAIT)
    if out != "gone":
        fail(case, f"the service (pid {pid}) still runs after {what}")


def no_runtime(scratch, case, loader):
    """Without a runtime (or without the loader) the program says so, records it, stops its service."""
    before = log_text().count("WEB_VIEW_RUNTIME_MISSING")
    prog = Program(scratch, case, loader)
    try:
        code, text = probe("answer", TITLE, WAIT)
        if code != 0 or MISSING_TEXT not in text:
            fail(case, f"no message about the missing runtime (probe {code}: {text!r})")
        status = prog.wait()
        if status != 1:
            fail(case, f"exit status {status} after the message")
        # The service was started at once and is stopped before the message: if it got as far as
        # its report, it must be gone.
        if prog.report.is_file() and "pid=" in prog.report.read_text():
            service_gone(case, read_report(prog.report)["pid"], "the program ended")
        if log_text().count("WEB_VIEW_RUNTIME_MISSING") != before + 1:
            fail(case, f"the failure log has no line for it: {log_text()!r}")
    finally:
        prog.end()


def window_closed(scratch):
    case = "window"
    before = log_text()
    prog = Program(scratch, case, "fake")
    try:
        pid = check_service(case, read_report(prog.report))
        code, out = probe("wait", TITLE, WAIT)
        if out != "found":
            fail(case, "no window titled Tovana Desktop")
            return
        # The minimum (760 x 520 logical pixels, the frame added) holds against a smaller size.
        code, out = probe("shrink", TITLE)
        w, h = (int(v) for v in out.split()) if code == 0 else (0, 0)
        if w < 760 or h < 520:
            fail(case, f"the window took {w} x {h}, below its minimum")
        probe("close", TITLE)
        status = prog.wait()
        if status != 0:
            fail(case, f"exit status {status} after the window closed")
        if pid:
            service_gone(case, pid, "the window closed")
        if log_text() != before:
            fail(case, f"a closed window left a failure line: {log_text()[len(before):]!r}")
    finally:
        prog.end()


def program_killed(scratch):
    case = "killed"
    prog = Program(scratch, case, "fake")
    try:
        pid = check_service(case, read_report(prog.report))
        probe("wait", TITLE, WAIT)
        prog.proc.kill()  # as the task manager ends it: no chance to clean up
        prog.proc.wait()
        if pid:
            service_gone(case, pid, "the program was killed")
    finally:
        prog.end()


def service_fails(scratch):
    case = "service-fails"
    before = log_text().count("support_code=LOCAL_SERVICE_CONFIGURATION_INVALID")
    prog = Program(scratch, case, "fake", service_mode="token")
    try:
        check_service(case, read_report(prog.report))
        deadline = time.monotonic() + WAIT
        while log_text().count("support_code=LOCAL_SERVICE_CONFIGURATION_INVALID") == before:
            if time.monotonic() > deadline:
                fail(case, f"no LOCAL_SERVICE_CONFIGURATION_INVALID line: {log_text()!r}")
                break
            time.sleep(0.1)
        line = [l for l in log_text().splitlines() if "LOCAL_SERVICE_CONFIGURATION_INVALID" in l][-1:]
        if line and not line[0].startswith("timestamp="):
            fail(case, f"the line's form: {line[0]!r}")
        probe("close", TITLE)
        prog.wait()
    finally:
        prog.end()

# What an installation over an installed pair leaves (installer/windows/tovana-desktop.nsi).
JOURNAL = ".tovana-update.journal"
ROLLBACK = ".tovana-update.rolled-back"
PAIR = ("tovana-desktop.exe", "tovana-local-service.exe", "WebView2Loader.dll")


class Standins:
    """The previous release's pair: stand-ins that say when they run (and run until told to stop)."""

    VERSION = "0.0.1"

    def __init__(self, scratch):
        self.dir = pathlib.Path(scratch) / "standins"
        self.dir.mkdir()
        src = TOP / "installer" / "windows" / "tests" / "standin.c"
        for name, extra in (("tovana-desktop.exe", []), ("tovana-local-service.exe", ["-DSTANDIN_SERVICE"])):
            subprocess.run(["x86_64-w64-mingw32-gcc", "-O2", "-s", *extra, f'-DSTANDIN_VERSION="{self.VERSION}"',
                            "-o", str(self.dir / name), str(src)], check=True)
        (self.dir / "WebView2Loader.dll").write_text(f"stand-in loader {self.VERSION}\n")

    def bytes(self, name):
        return (self.dir / name).read_bytes()

    def keep_beside(self, folder, journal):
        """The folder as an installation over this pair leaves it: this pair kept, the journal."""
        for name in PAIR:
            shutil.copy(self.dir / name, folder / f".{name}.previous")
        (folder / JOURNAL).write_text(journal)

    def log(self, case):
        """The file a stand-in desktop program started in `case` writes to (TOVANA_STANDIN_LOG)."""
        return self.dir / f"{case}.log"

    def started(self, case):
        return self.log(case).is_file() and f"started {self.VERSION}" in self.log(case).read_text()

    def stop(self, case):
        pathlib.Path(str(self.log(case)) + ".stop").write_text("")


def program_version():
    r = subprocess.run([WINE, str(BUILD / "service" / "tovana-desktop.exe"), "--version"], capture_output=True,
                       text=True, timeout=WAIT, env=dict(os.environ, WINEPREFIX=str(PREFIX)))
    return r.stdout.split()[-1]


def kept_left(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".previous") or n == JOURNAL)


def previous_pair_runs(case, prog, standins):
    """The previous pair is whole in place again, without the kept files or the journal, and its
    program runs in place of the one started, which has ended."""
    if not wait_for(lambda: standins.started(case)):
        fail(case, "the previous program was not started")
    status = prog.wait()
    if status != 0:
        fail(case, f"the program started first ended with {status}")
    for name in PAIR:
        if (prog.dir / name).read_bytes() != standins.bytes(name):
            fail(case, f"{name} is not the previous release's")
    if kept_left(prog.dir):
        fail(case, f"kept files or the journal are left: {kept_left(prog.dir)}")


UNINSTALL = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tovana-desktop"


def reg(*args):
    return subprocess.run([WINE, "reg", *args], capture_output=True, text=True, timeout=WAIT,
                          env=dict(os.environ, WINEPREFIX=str(PREFIX)))


def entry_named(scratch, version):
    """The uninstall entry of the program's folder names the release in place, as after a rollback
    put back a release the later installer's entry no longer names."""
    case = "entry"

    def prepare(folder):
        reg("add", UNINSTALL, "/v", "InstallLocation", "/t", "REG_SZ", "/d", win(folder), "/f")
        reg("add", UNINSTALL, "/v", "DisplayVersion", "/t", "REG_SZ", "/d", "0.0.2", "/f")

    prog = Program(scratch, case, "fake", prepare=prepare)
    try:
        code, out = probe("wait", TITLE, WAIT)
        if out != "found":
            fail(case, "no window")
        got = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", reg("query", UNINSTALL, "/v", "DisplayVersion").stdout)
        if not got or got.group(1) != version:
            fail(case, f"the entry names {got.group(1) if got else None}, not {version}")
        probe("close", TITLE)
        prog.wait()
    finally:
        prog.end()
        reg("delete", UNINSTALL, "/f")


def trial_confirmed(scratch, standins):
    """The new pair's service becomes ready: the kept pair, the journal and an old rollback go."""
    case = "trial-confirmed"
    built = (BUILD / "service" / "tovana-desktop.exe").read_bytes()

    def prepare(folder):
        standins.keep_beside(folder, "installed")
        (folder / ROLLBACK).write_text('{"version":"0.0.2","told":true}')

    prog = Program(scratch, case, "fake", prepare=prepare)
    try:
        check_service(case, read_report(prog.report))
        if not wait_for(lambda: not kept_left(prog.dir) and not (prog.dir / ROLLBACK).exists()):
            fail(case, f"a ready service left the trial's files: {sorted(os.listdir(prog.dir))}")
        if (prog.dir / "tovana-desktop.exe").read_bytes() != built:
            fail(case, "the new program is no longer in place")
        code, out = probe("wait", TITLE, WAIT)
        if out != "found":
            fail(case, "the program did not go on with its window")
        probe("close", TITLE)
        if prog.wait() != 0:
            fail(case, "the program did not end with its window")
    finally:
        prog.end()


def trial_rolled_back(scratch, standins, version):
    """The new pair's service cannot start: the previous pair goes back, the rollback is recorded
    and the previous program runs instead."""
    case = "trial-rolled-back"
    prog = Program(scratch, case, "fake", service_mode="token",
                   prepare=lambda folder: standins.keep_beside(folder, "installed"),
                   env={"TOVANA_STANDIN_LOG": win(standins.log(case))})
    try:
        previous_pair_runs(case, prog, standins)
        record = prog.dir / ROLLBACK
        got = json.loads(record.read_text()) if record.is_file() else None
        if got != {"version": version, "told": False}:
            fail(case, f"the rollback record {got}")
    finally:
        standins.stop(case)
        prog.end()


def interrupted_restarts(scratch, standins):
    """An installation cut off while replacing is undone at the start, this very program with it:
    the previous program now in place runs instead."""
    case = "interrupted"
    prog = Program(scratch, case, "fake", prepare=lambda folder: standins.keep_beside(folder, "replacing"),
                   env={"TOVANA_STANDIN_LOG": win(standins.log(case))})
    try:
        previous_pair_runs(case, prog, standins)
        if prog.report.exists():
            fail(case, "the undone program started a service")
    finally:
        standins.stop(case)
        prog.end()


def main():
    with tempfile.TemporaryDirectory(prefix="tovana-program-") as scratch:
        no_runtime(scratch, "no-runtime", "real")
        no_runtime(scratch, "no-loader", None)
        window_closed(scratch)
        program_killed(scratch)
        service_fails(scratch)
        standins = Standins(scratch)
        trial_confirmed(scratch, standins)
        version = program_version()
        trial_rolled_back(scratch, standins, version)
        interrupted_restarts(scratch, standins)
        entry_named(scratch, version)
    if failures:
        print(f"program_test: {len(failures)} failed", file=sys.stderr)
        sys.exit(1)
    print("program_test: passed (no runtime, no loader, the window closed, the program killed, the service failing, "
          "a new pair confirmed, a new pair rolled back, an installation cut off, the entry's version)")


main()
