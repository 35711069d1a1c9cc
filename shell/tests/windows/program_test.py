#!/usr/bin/env python3
"""tovana-desktop.exe itself under Wine and Xvfb (DISPLAY set by the caller), up to the web view.

Each case runs the program from a folder of its own holding the program, the fake service as
tovana-local-service.exe (its report file tells what it was started with) and a loader DLL: the
SDK's real one (Wine has no WebView2 runtime: the program must say so and end), none at all, or
the tests' fake one (the window then stays, so it can be measured, closed and killed). Windows are
found, measured, closed and answered by window_probe.exe, a Windows program of the tests.

usage: program_test.py BUILD_DIR WINEPREFIX
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

BUILD, PREFIX = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
WAIT = 120  # seconds: far beyond what any step takes on a loaded 2-core machine
TITLE = "Tovana Desktop"
IDENTIFIER = "com.quenmarro.tovana"
PROBE = BUILD / "shell" / "tovana_window_probe.exe"
MISSING_TEXT = "the Microsoft Edge WebView2 Runtime is not installed"
failures = []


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

    def __init__(self, scratch, name, loader, service_mode="ready"):
        self.dir = pathlib.Path(scratch) / name
        self.dir.mkdir()
        shutil.copy(BUILD / "service" / "tovana-desktop.exe", self.dir)
        shutil.copy(BUILD / "shell" / "fake" / "tovana-local-service.exe", self.dir)
        if loader == "real":
            shutil.copy(BUILD / "service" / "WebView2Loader.dll", self.dir)
        elif loader == "fake":
            shutil.copy(BUILD / "shell" / "fake-webview" / "WebView2Loader.dll", self.dir)
        self.report = self.dir / "report.txt"
        env = dict(os.environ, WINEPREFIX=str(PREFIX), TOVANA_FAKE_SERVICE_MODE=service_mode,
                   TOVANA_FAKE_SERVICE_REPORT="Z:" + str(self.report).replace("/", "\\"))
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


def main():
    with tempfile.TemporaryDirectory(prefix="tovana-program-") as scratch:
        no_runtime(scratch, "no-runtime", "real")
        no_runtime(scratch, "no-loader", None)
        window_closed(scratch)
        program_killed(scratch)
        service_fails(scratch)
    if failures:
        print(f"program_test: {len(failures)} failed", file=sys.stderr)
        sys.exit(1)
    print("program_test: passed (no runtime, no loader, the window closed, the program killed, the service failing)")


main()
