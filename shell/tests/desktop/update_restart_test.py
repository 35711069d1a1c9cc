#!/usr/bin/env python3
"""An update installed and the program started again, in a real window under Xvfb.

    update_restart_test.py --program <tovana-desktop-automation> <case>

A copy of the automation build and of the local service stand in a folder of their own; an
HTTPS server on 127.0.0.1 (certificate from a throwaway authority) serves what the release command
(scripts/release) made of the same two programs changed by a few trailing bytes, signed under a
minisign key pair made here. The running program is told it is older than that release.
  restart      a FIFO stands where the update journal goes: the program starts all the same, sets it
               aside and logs a support code. Then the pages' calls check, download and install the
               release, then restart: the program that runs afterwards is the new file, the service
               it starts is the new one, the workspace set up before opens with the same password,
               and nothing but the two programs (and the journal set aside) is left.
  interrupted  the install is cut off after each of its steps (the process ends there) and the
               program started again: a matching pair runs every time, and nothing else is left.
  rollback     the installed service cannot start: the previous pair is put back and runs, tells the
               pages once which release could not start, and its check does not offer that release again.
  locked       the install is cut off with the new desktop program in place beside the old service,
               and another process holds the program folder at the next start: that start says why in
               the window and starts no service; once the folder is free, a start finishes the update.
"""
import argparse
import base64
import contextlib
import fcntl
import http.server
import importlib.util
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("window_test", os.path.join(here, "window_test.py"))
wt = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wt)
check, Failure = wt.check, wt.Failure

PASSWORD = "correct horse battery staple"
MARK = b"\0tovana-test-update\0"


def run(*args, cwd):
    subprocess.run(list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_material(folder):
    run("openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=throwaway-test-ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign", cwd=folder)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf", cwd=folder)
    run("minisign", "-G", "-W", "-p", "test.pub", "-s", "test.key", cwd=folder)


def serve(folder, routes):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = routes.get(self.path)
            if body is None:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, "srv.pem"), os.path.join(folder, "srv.key"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class UpdatingDesktop(wt.Desktop):
    extra_env = {}
    release = ""  # the version the server offers

    def env(self):
        return {**super().env(), **self.extra_env}


def inode(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


def service_call(d, rt, method, path, body):
    return d.eval("""
        const r = await fetch(%s + %s, {method: %s, headers: {'Content-Type': 'application/json',
          'X-Tovana-Bootstrap': %s}, body: JSON.stringify(%s)});
        return r.status;
    """ % (json.dumps(rt["base_url"]), json.dumps(path), json.dumps(method), json.dumps(rt["token"]),
           json.dumps(body)))


TOP = os.path.normpath(os.path.join(here, "..", "..", ".."))
CURRENT = "0.0.1"  # what the running program is told its version is


def prepare(program, folder):
    """The installed pair in folder/bin and the server offering the release made of it."""
    bindir = os.path.join(folder, "bin")
    os.makedirs(bindir)
    desktop = os.path.join(bindir, "tovana-desktop")
    service = os.path.join(bindir, "tovana-local-service")
    shutil.copy2(program, desktop)
    shutil.copy2(os.path.join(os.path.dirname(os.path.abspath(program)), "tovana-local-service"), service)
    make_material(folder)
    build = os.path.join(folder, "release-build")
    os.makedirs(build)
    for path in (desktop, service):
        changed = os.path.join(build, os.path.basename(path))
        with open(changed, "wb") as f:
            f.write(open(path, "rb").read() + MARK)
        os.chmod(changed, 0o755)
    version = subprocess.run([desktop, "--version"], capture_output=True, text=True, check=True).stdout.split()[1]
    routes = {}
    server = serve(folder, routes)
    base = "https://127.0.0.1:%d" % server.server_address[1]
    out = os.path.join(folder, "release")
    made = subprocess.run([os.path.join(TOP, "scripts", "release"), "--build", build,
                           "--key", os.path.join(folder, "test.key"), "--version", version,
                           "--notes", "Test release.", "--url", base + "/tovana.tovpkg", "--out", out],
                          capture_output=True, text=True)
    check(made.returncode == 0, f"the release command failed: {made.stderr}")
    print(made.stdout, end="")
    [pkg] = [n for n in os.listdir(out) if n.endswith(".tovpkg")]
    routes["/tovana.tovpkg"] = open(os.path.join(out, pkg), "rb").read()
    routes["/downloads/tovana/update/latest.json"] = open(os.path.join(out, "latest.json"), "rb").read()
    UpdatingDesktop.extra_env = {
        "TOVANA_TEST_CURRENT_VERSION": CURRENT,
        "TOVANA_TEST_UPDATE_ENDPOINT": base + "/downloads/tovana/update/latest.json",
        "TOVANA_TEST_UPDATE_CA": os.path.join(folder, "ca.pem"),
        "TOVANA_TEST_UPDATE_PUBKEY": base64.b64encode(open(os.path.join(folder, "test.pub"), "rb").read()).decode(),
    }
    UpdatingDesktop.release = version
    return server, bindir, desktop, service


def is_new(path):
    return open(path, "rb").read().endswith(MARK)


def install(d, wait=True):
    """The pages' check and download_and_install; the progress events, or nothing when not waiting."""
    found = d.invoke("plugin:updater|check", {"timeout": 15000})
    check(found["ok"] and found["value"]["currentVersion"] == CURRENT, f"check: {found}")
    script = """
        const events = [];
        const ch = window.tovanaBridge.channel((m) => events.push(m.event));
        try {
          await window.tovanaBridge.invoke('plugin:updater|download_and_install',
                                           {rid: %d, onEvent: ch, timeout: 120000});
        } catch (e) { return 'failed: ' + e; }
        await new Promise((r) => setTimeout(r, 200));
        return events;
    """ % found["value"]["rid"]
    if wait:
        return d.eval(script, timeout=120)
    d.next_id += 1
    d.proc.stdin.write(json.dumps({"id": d.next_id, "op": "eval", "script": script}) + "\n")
    d.proc.stdin.flush()
    return None


def restart(d, previous_token):
    try:
        d.request("eval", timeout=3, script="window.tovanaBridge.invoke('plugin:process|restart'); return null;")
    except Failure:
        pass
    deadline = time.time() + 120
    while time.time() < deadline:
        try:
            r = d.invoke("desktop_runtime", timeout=3)
            if r["ok"] and r["value"]["status"] == "ready" and r["value"]["token"] != previous_token:
                return r["value"]
        except Failure:
            pass
        time.sleep(0.2)
    raise Failure("the program never came back with a ready service")


def check_pair(d, bindir, desktop, service, new, beside=()):
    """The running program and its service are the files in place, of one release, alone (but for
    the names in `beside`)."""
    check(d.proc.poll() is None, "the program is running")
    check(inode(f"/proc/{d.proc.pid}/exe") == inode(desktop), "the running program is the file in place")
    pids = d.service_pids()
    check(len(pids) == 1 and inode(f"/proc/{pids[0]}/exe") == inode(service), "the service is the file in place")
    check(is_new(desktop) == is_new(service), "the two programs are of one release")
    check(is_new(desktop) == new, f"the {'new' if new else 'previous'} release is in place")
    # The previous pair and the journal go once the first start of a new pair saw its service ready.
    expected = sorted(["tovana-desktop", "tovana-local-service", *beside])
    deadline, left = time.time() + 10, None
    while time.time() < deadline:
        left = sorted(os.listdir(bindir))
        if left == expected:
            break
        time.sleep(0.1)
    check(left == expected, f"left beside the programs: {left}")
    for path in (desktop, service):
        check(os.stat(path).st_mode & 0o7777 == 0o755, f"mode of {path}")


@contextlib.contextmanager
def started(desktop, name):
    """The program at `desktop` in a window of its own, once its service is ready."""
    d = UpdatingDesktop(desktop, "", name)
    try:
        d.window_id()
        yield d, d.ready_runtime()
    except Failure:
        print("---- program's standard error (tail)\n" + d.stderr_text()[-4000:], file=sys.stderr)
        raise
    finally:
        d.stop()


def failure_log(d):
    lines = []
    for root, _, files in os.walk(os.path.join(d.tmp, "home", "state")):
        lines += [line for f in files if f == "tovana-desktop.log" for line in open(os.path.join(root, f))]
    return lines


def case_restart(bindir, desktop, service):
    os.mkfifo(os.path.join(bindir, ".tovana-update.journal"))
    aside = ".tovana-update.journal.unreadable"
    with started(desktop, "update_restart") as (d, rt):
        check(sorted(os.listdir(bindir)) == [aside, "tovana-desktop", "tovana-local-service"],
              f"the journal set aside: {os.listdir(bindir)}")
        logged = failure_log(d)
        check(len(logged) == 1 and logged[0].endswith(" support_code=UPDATE_JOURNAL_SET_ASIDE\n"),
              f"failure log: {logged}")
        setup = {"idempotency_key": "update-test", "organization": "County Board", "workspace_name": "General",
                 "scope_type": "municipality", "scope_name": "Riverton", "division_key": "",
                 "admin_name": "Ada Admin", "admin_email": "ada@example.org", "admin_password": PASSWORD,
                 "telemetry": "disabled"}
        check(service_call(d, rt, "POST", "/v1/desktop/setup", setup) == 201, "set-up of the workspace")
        old_services = d.service_pids()
        events = install(d)
        check(isinstance(events, list) and events[0] == "Started" and events[-1] == "Finished",
              f"events: {events}")
        check(is_new(service) and is_new(desktop), "both programs replaced")
        second = restart(d, rt["token"])
        check(not any(wt.pid_alive(p) for p in old_services), "the old service was stopped")
        check_pair(d, bindir, desktop, service, new=True, beside=[aside])
        status = service_call(d, second, "POST", "/v1/desktop/unlock",
                              {"email": "ada@example.org", "password": PASSWORD})
        check(status == 200, f"the workspace opens with the same password ({status})")


STEPS = [("written", False), ("kept", False), ("journal", True), ("renamed tovana-desktop", True),
         ("renamed tovana-local-service", True), ("installed", True)]


def case_interrupted(bindir, desktop, service):
    installed = {p: open(p, "rb").read() for p in (desktop, service)}
    for step, new in STEPS:
        for path, data in installed.items():
            with open(path, "wb") as f:
                f.write(data)
        UpdatingDesktop.extra_env["TOVANA_TEST_UPDATE_STOP_AT"] = step
        with started(desktop, "update_interrupted") as (d, _):
            install(d, wait=False)
            check(d.proc.wait(timeout=120) == 75, f"the install did not stop at {step}")
        del UpdatingDesktop.extra_env["TOVANA_TEST_UPDATE_STOP_AT"]
        try:
            with started(desktop, "update_interrupted") as (d, _):
                check_pair(d, bindir, desktop, service, new)
        except Failure as e:
            raise Failure(f"after {step}: {e}")
        print(f"stopped after {step}: {'new' if new else 'previous'} pair runs, nothing left beside it")


def case_rollback(bindir, desktop, service):
    with started(desktop, "update_rollback") as (d, rt):
        events = install(d)
        check(isinstance(events, list) and events[-1] == "Finished", f"events: {events}")
        # The installed service cannot start.
        with open(service, "wb") as f:
            f.write(b"#!/bin/sh\necho 'broken release' >&2\nexit 1\n" + MARK)
        restart(d, rt["token"])
        check_pair(d, bindir, desktop, service, new=False, beside=[".tovana-update.rolled-back"])
        told = {"version": UpdatingDesktop.release, "currentVersion": CURRENT}
        notices = [d.invoke("plugin:updater|rollback_notice") for _ in range(2)]
        check(notices == [{"ok": True, "value": told}, {"ok": True, "value": None}],
              f"the pages are told once: {notices}")
        found = d.invoke("plugin:updater|check", {"timeout": 15000})
        check(found == {"ok": True, "value": None}, f"the release undone is offered again: {found}")


def case_locked(bindir, desktop, service):
    UpdatingDesktop.extra_env["TOVANA_TEST_UPDATE_STOP_AT"] = "renamed tovana-desktop"
    with started(desktop, "update_locked") as (d, _):
        install(d, wait=False)
        check(d.proc.wait(timeout=120) == 75, "the install did not stop half-way")
    del UpdatingDesktop.extra_env["TOVANA_TEST_UPDATE_STOP_AT"]
    journal = os.path.join(bindir, ".tovana-update.journal")
    half = lambda: is_new(desktop) and not is_new(service) and open(journal).read() == "replacing\n"
    check(half(), "the install did not stop with the new desktop program beside the old service")
    held = os.open(bindir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        d = UpdatingDesktop(desktop, SHOTS, "update_locked")
        try:
            # The start waits for the folder a while before its window shows.
            d.window_id(timeout=120)
            for attempt in ("start", "restart"):
                if attempt == "restart":
                    check(d.invoke("restart_local_service") == {"ok": True, "value": None}, "the restart command")
                rt = d.wait_for("const r = await window.tovanaBridge.invoke('desktop_runtime');"
                                "return r.status !== 'starting' && r;", timeout=120, what=f"the {attempt}'s outcome")
                check(rt["status"] == "failed" and rt["error_code"] == "UPDATE_UNFINISHED",
                      f"the {attempt} with the folder held: {rt}")
                check(d.service_pids() == [], f"a service runs beside the new desktop program after the {attempt}")
            d.wait_for("return document.body.innerText.includes('UPDATE_UNFINISHED')", what="the failure shown")
            d.shot("1-update-unfinished")
            check(half(), "the programs changed while the folder was held")
            logged = failure_log(d)
            check(len(logged) == 2 and all(line.endswith(" support_code=UPDATE_UNFINISHED\n") for line in logged),
                  f"failure log: {logged}")
        except Failure:
            print("---- program's standard error (tail)\n" + d.stderr_text()[-4000:], file=sys.stderr)
            raise
        finally:
            d.stop()
    finally:
        os.close(held)
    with started(desktop, "update_locked") as (d, _):
        check_pair(d, bindir, desktop, service, new=True)


CASES = {"restart": case_restart, "interrupted": case_interrupted, "rollback": case_rollback, "locked": case_locked}
SHOTS = ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--shots", default="")
    ap.add_argument("case", nargs="?", default="restart", choices=sorted(CASES))
    a = ap.parse_args()
    global SHOTS
    SHOTS = a.shots
    folder = __import__("tempfile").mkdtemp(prefix="tovana-update-")
    server = None
    try:
        server, bindir, desktop, service = prepare(a.program, folder)
        CASES[a.case](bindir, desktop, service)
    except Failure as e:
        print(f"FAILED update_{a.case}: {e}", file=sys.stderr)
        return 1
    finally:
        if server:
            server.shutdown()
        shutil.rmtree(folder, ignore_errors=True)
    print(f"passed update_{a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
