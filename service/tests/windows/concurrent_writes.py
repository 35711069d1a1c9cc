#!/usr/bin/env python3
"""The Windows service program under Wine holds concurrent writers.

Each round starts the program on a workspace of its own, sets it up, and has 8 clients create 40
voters each at the same moment; the round passes when every create answers 201, the summary counts
all 320 and the program then stops in order on Ctrl+C. Rounds run a few at a time (ROUNDS, default
12; PARALLEL, default 3). A program that dies mid-round fails the test with its exit status and its
standard error (where the crash handler writes the faulting address).

usage: concurrent_writes.py SERVICE_EXE WINEPREFIX
"""
import concurrent.futures
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

EXE, PREFIX = sys.argv[1], pathlib.Path(sys.argv[2])
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
ROUNDS = int(os.environ.get("ROUNDS", "12"))
PARALLEL = int(os.environ.get("PARALLEL", "3"))
WRITERS, EACH = 8, 40
WAIT = 180  # seconds: far beyond what any step takes on a loaded 2-core machine
EMAIL, PASSWORD = "ada@example.org", "correct horse battery staple 42"


class RoundFailed(Exception):
    pass


def run_round(number, base_env, scratch):
    token = secrets.token_hex(24)
    data = pathlib.Path(scratch) / f"round-{number}"
    env = dict(base_env, TOVANA_DESKTOP_TOKEN=token, TOVANA_DESKTOP_DATA_DIR="Z:" + str(data).replace("/", "\\"))
    proc = subprocess.Popen([WINE, EXE], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    err = []
    threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True).start()
    ready = threading.Event()
    lines = []

    def read_out():
        for line in proc.stdout:
            lines.append(line.decode())
            if line.startswith(b"TOVANA_DESKTOP_READY "):
                ready.set()
        ready.set()

    threading.Thread(target=read_out, daemon=True).start()

    def failed(what):
        code = proc.poll()
        if code is None:
            proc.kill()
            proc.wait()
        text = b"".join(err).decode(errors="replace")[-4000:]
        return RoundFailed(f"round {number}: {what}; exit status {code}; stderr:\n{text}")

    try:
        if not ready.wait(WAIT) or not lines or not lines[-1].startswith("TOVANA_DESKTOP_READY "):
            raise failed("no readiness line")
        base = "http://" + json.loads(lines[-1].split(" ", 1)[1])["address"]

        def call(method, target, body=None):
            data = json.dumps(body).encode() if body is not None else None
            req = urllib.request.Request(base + target, data=data, method=method,
                                         headers={"X-Tovana-Bootstrap": token, "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=WAIT) as r:
                    payload = r.read()
                    return r.status, json.loads(payload) if payload else None
            except urllib.error.HTTPError as e:
                return e.code, e.read()
            except (urllib.error.URLError, OSError) as e:
                raise failed(f"{method} {target}: {e}")

        status, body = call("POST", "/v1/desktop/setup", {
            "idempotency_key": f"round-{number}", "organization": "County Board", "workspace_name": "General",
            "scope_type": "municipality", "scope_name": "Riverton", "division_key": "", "admin_name": "Ada Admin",
            "admin_email": EMAIL, "admin_password": PASSWORD, "telemetry": "disabled"})
        if status != 201:
            raise failed(f"set-up answered {status}: {body!r}")

        start = threading.Barrier(WRITERS)

        def writer(w):
            start.wait()
            for i in range(EACH):
                got, answer = call("POST", "/v1/desktop/voters",
                                   {"regnum": f"W{w}-{i:03d}", "firstName": f"Writer{w}", "lastName": f"Voter{i}"})
                if got != 201:
                    raise failed(f"writer {w}, voter {i}: {got} {answer!r}")

        with concurrent.futures.ThreadPoolExecutor(WRITERS) as pool:
            for f in [pool.submit(writer, w) for w in range(WRITERS)]:
                f.result()
        status, summary = call("GET", "/v1/desktop/summary")
        if status != 200 or summary.get("voters") != WRITERS * EACH:
            raise failed(f"summary {status}: {summary!r}")
        proc.send_signal(signal.SIGINT)
        try:
            code = proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            raise failed("no orderly stop after Ctrl+C")
        if code != 0:
            raise failed("the stop was not clean")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "TOVANA_DESKTOP_DATA_DIR")}
    env.setdefault("WINEDEBUG", "-all")
    env.update({"WINEPREFIX": str(PREFIX), "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "TOVANA_TELEMETRY_ENDPOINT": "https://telemetry.tovana.invalid/v1"})
    failures = []
    with tempfile.TemporaryDirectory(prefix="tovana-writers-") as scratch:
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = [pool.submit(run_round, n, env, scratch) for n in range(ROUNDS)]
            for f in futures:
                try:
                    f.result()
                except RoundFailed as e:
                    failures.append(str(e))
    if failures:
        for text in failures:
            print(f"concurrent_writes: FAILED: {text}", file=sys.stderr)
        print(f"concurrent_writes: {len(failures)} of {ROUNDS} rounds failed", file=sys.stderr)
        sys.exit(1)
    print(f"concurrent_writes: passed ({ROUNDS} rounds of {WRITERS} writers x {EACH} voters)")


main()
