#!/usr/bin/env python3
"""The Windows service program under Wine, driven from the Linux side over loopback.

One office's round: the readiness line, set-up, unlock, a workbook import, a search, a mark, an
export read back by openpyxl, a backup and a restore, a lock, and an orderly stop on Ctrl+C (the
console's control event); then the workspace opens again and no file holds a voter in the clear.
The workspace lives in the default data folder (roaming application data joined with Tovana), the
backup in a folder whose name has non-ASCII letters.

usage: blackbox.py SERVICE_EXE WINEPREFIX
"""
import io
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys
import threading
import time
import urllib.request
import uuid

import openpyxl

EXE, PREFIX = sys.argv[1], pathlib.Path(sys.argv[2])
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
TOKEN = secrets.token_hex(24)
EMAIL, PASSWORD = "ada@example.org", "correct horse battery staple 42"
WAIT = 180  # seconds: far beyond what any step takes on a loaded 2-core machine
SECRET_NAMES = ["Ångström-Blackbox", "Zyxwvut-Blackbox"]


STARTED = []


def fail(msg):
    print(f"blackbox: FAILED: {msg}", file=sys.stderr)
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()
    sys.exit(1)


class Service:
    def __init__(self, env):
        self.proc = subprocess.Popen([WINE, EXE], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        STARTED.append(self.proc)
        self.err = []
        def read_err():
            for line in self.proc.stderr:
                self.err.append(line)

        threading.Thread(target=read_err, daemon=True).start()
        self.lines = []
        ready = threading.Event()

        def read_out():
            for line in self.proc.stdout:
                self.lines.append(line.decode())
                if line.startswith(b"TOVANA_DESKTOP_READY "):
                    ready.set()
            ready.set()

        threading.Thread(target=read_out, daemon=True).start()
        if not ready.wait(WAIT) or not self.lines:
            self.proc.kill()
            fail(f"no readiness line; stderr: {self.stderr()}")
        info = json.loads(self.lines[-1].split(" ", 1)[1])
        host, port = info["address"].rsplit(":", 1)
        if host != "127.0.0.1":
            fail(f"listening on {info['address']}, not loopback")
        self.base = f"http://{host}:{port}"

    def stderr(self):
        return b"".join(self.err).decode(errors="replace")

    def call(self, method, target, body=None, headers=None, raw=False):
        data = body if isinstance(body, bytes) else (json.dumps(body).encode() if body is not None else None)
        h = {"X-Tovana-Bootstrap": TOKEN}
        if data is not None and not isinstance(body, bytes):
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        req = urllib.request.Request(self.base + target, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                status, payload = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, payload = e.code, e.read()
        except (urllib.error.URLError, OSError) as e:
            fail(f"{method} {target}: {e}; exit status {self.proc.poll()}; stderr: {self.stderr()}")
        if raw:
            return status, payload
        return status, (json.loads(payload) if payload else None)

    def expect(self, status, method, target, body=None, **kw):
        got, payload = self.call(method, target, body, **kw)
        if got != status:
            fail(f"{method} {target}: {got}, wanted {status}: {payload!r}")
        return payload

    def stop(self):
        # Ctrl+C: Wine hands the console's interrupt to the program's control handler.
        self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail(f"no orderly stop after Ctrl+C; stderr: {self.stderr()}")
        return code


def main():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "TOVANA_DESKTOP_DATA_DIR")}
    env.setdefault("WINEDEBUG", "-all")
    env.update({"WINEPREFIX": str(PREFIX), "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "TOVANA_DESKTOP_TOKEN": TOKEN, "TOVANA_TELEMETRY_ENDPOINT": "https://telemetry.tovana.invalid/v1"})
    users = PREFIX / "drive_c" / "users"
    roaming = [p for p in users.glob("*/AppData/Roaming") if p.parent.parent.name != "Public"]
    if len(roaming) != 1:
        fail(f"cannot tell the user's roaming folder in {users}: {roaming}")
    data = roaming[0] / "Tovana"
    backup_dir = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"tovana-blackbox-{uuid.uuid4().hex[:8]}" / "Sauvegardes été"
    backup_dir.mkdir(parents=True)
    backup_win = "Z:" + str(backup_dir / "bureau").replace("/", "\\")

    svc = Service(env)
    if not data.is_dir():
        fail(f"the data folder is not the roaming application-data one: {data} missing")
    svc.expect(201, "POST", "/v1/desktop/setup", {
        "idempotency_key": "first-run-1", "organization": "County Board", "workspace_name": "General",
        "scope_type": "municipality", "scope_name": "Riverton", "division_key": "", "admin_name": "Ada Admin",
        "admin_email": EMAIL, "admin_password": PASSWORD, "telemetry": "disabled"})
    svc.expect(204, "POST", "/v1/desktop/lock")
    svc.expect(200, "POST", "/v1/desktop/unlock", {"email": EMAIL, "password": PASSWORD})

    # The import: the service's own template, filled by openpyxl.
    status, template = svc.call("GET", "/v1/desktop/imports/template.xlsx", raw=True)
    if status != 200:
        fail(f"template: {status}")
    book = openpyxl.load_workbook(io.BytesIO(template))
    sheet = book[book.sheetnames[0]]
    header = [c.value for c in sheet[1]]
    col = {name: i for i, name in enumerate(header)}
    for need in ("regnum", "lastName", "firstName", "pa"):
        if need not in col:
            fail(f"template has no {need} column: {header}")
    for i in range(30):
        row = [None] * len(header)
        row[col["regnum"]] = f"BB-{i:03d}"
        row[col["lastName"]] = SECRET_NAMES[i % 2]
        row[col["firstName"]] = f"Voter{i}"
        row[col["pa"]] = "PA-1"
        sheet.append(row)
    out = io.BytesIO()
    book.save(out)
    boundary = "tovana-blackbox-boundary"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\nsupplementary\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"strategy\"\r\n\r\nskip\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"register.xlsx\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + out.getvalue() + f"\r\n--{boundary}--\r\n".encode()
    job = svc.expect(202, "POST", "/v1/desktop/imports", form,
                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    deadline = time.monotonic() + WAIT
    while True:
        job = svc.expect(200, "GET", f"/v1/desktop/imports/{job['id']}")
        if job["status"] in ("completed", "failed") or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if job["status"] != "completed" or job.get("inserted_rows") != 30:
        fail(f"import: {job}")

    # A search, then a mark at the election desk.
    found = svc.expect(200, "GET", "/v1/desktop/voters?q=%C3%85ngstr%C3%B6m&page_size=100")
    if found["total"] != 15 or any(v["lastName"] != SECRET_NAMES[0] for v in found["items"]):
        fail(f"search: {found}")
    election = svc.expect(201, "POST", "/v1/desktop/elections", {"name": "General", "election_date": "2026-11-03"})
    base = f"/v1/desktop/elections/{election['id']}"
    svc.expect(200, "PUT", base + "/status", {"status": "active"})
    turnout = svc.expect(200, "POST", f"{base}/voters/{found['items'][0]['id']}/mark")
    if turnout["voted"] != 1 or turnout["total"] != 30:
        fail(f"mark: {turnout}")

    # The export, as openpyxl reads it.
    status, exported = svc.call("GET", "/v1/desktop/voters/export.xlsx", raw=True)
    if status != 200:
        fail(f"export: {status}")
    rows = list(openpyxl.load_workbook(io.BytesIO(exported)).worksheets[0].iter_rows(values_only=True))
    if len(rows) != 31 or sum(1 for r in rows if SECRET_NAMES[1] in r) != 15:
        fail(f"export holds {len(rows)} rows")

    # A backup, a change, and the restore that undoes it.
    saved = svc.expect(201, "POST", "/v1/desktop/backups", {"destination": backup_win})
    backup_file = backup_dir / "bureau.tovana-backup"
    if not backup_file.is_file():
        fail(f"no backup at {backup_file}: {saved}")
    changed = svc.expect(200, "POST", f"{base}/voters/{found['items'][1]['id']}/mark")
    if changed["voted"] != 2:
        fail(f"second mark: {changed}")
    restored = svc.expect(200, "POST", "/v1/desktop/restores",
                          {"source": str(backup_win) + ".tovana-backup", "password": PASSWORD, "confirmed": True})
    if restored.get("vault_state") != "unlocked":
        fail(f"restore: {restored}")
    after = svc.expect(200, "GET", base + "/turnout")
    if after["voted"] != 1 or after["total"] != 30:
        fail(f"after restore: {after}")

    svc.expect(204, "POST", "/v1/desktop/lock")
    code = svc.stop()
    if code != 0:
        fail(f"exit status {code} after Ctrl+C; stderr: {svc.stderr()}")
    if "desktop shutdown requested" not in svc.stderr():
        fail(f"the stop was not the orderly one; stderr: {svc.stderr()}")

    # Intact: a new start opens the same workspace.
    again = Service(env)
    again.expect(200, "POST", "/v1/desktop/unlock", {"email": EMAIL, "password": PASSWORD})
    if again.expect(200, "GET", "/v1/desktop/summary")["voters"] != 30:
        fail("the workspace did not come back whole")
    again.expect(204, "POST", "/v1/desktop/lock")
    if again.stop() != 0:
        fail(f"second stop; stderr: {again.stderr()}")

    # Nothing on disk in the clear: not a voter's name, nor the administrator's address.
    needles = [n.encode() for n in SECRET_NAMES] + [n.encode("utf-16-le") for n in SECRET_NAMES] + [EMAIL.encode()]
    files = [p for p in data.rglob("*") if p.is_file()] + [backup_file]
    for p in files:
        blob = p.read_bytes()
        for n in needles:
            if n in blob:
                fail(f"{p} holds {n!r} in the clear")
    for text in (svc.stderr(), again.stderr()):
        if PASSWORD in text or SECRET_NAMES[0] in text:
            fail("the log holds a secret")
    print(f"blackbox: passed ({len(files)} files checked, data folder {data.relative_to(PREFIX)})")


main()
