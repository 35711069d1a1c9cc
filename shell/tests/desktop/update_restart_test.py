#!/usr/bin/env python3
"""An update installed and the program started again, in a real window under Xvfb.

    update_restart_test.py --program <tovana-desktop-automation> --close-window <tool>

A copy of the automation build and of the local service stand in a folder of their own; an
HTTPS server on 127.0.0.1 (certificate from a throwaway authority) offers version 9.0.0 whose
package, signed by minisign under a key pair made here, holds both programs changed by a few
trailing bytes. The pages' calls check, download and install it, then restart: the program that
runs afterwards is the new file, the service it starts is the new one, and the workspace set up
before opens with the same password.
"""
import argparse
import base64
import http.server
import importlib.util
import json
import os
import shutil
import ssl
import struct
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


def package(entries):
    out = b"TOVPKG1\n" + struct.pack("<I", len(entries))
    for name, data in entries:
        out += struct.pack("<H", len(name)) + name.encode() + struct.pack("<Q", len(data)) + data
    return out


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


def test(program, folder):
    bindir = os.path.join(folder, "bin")
    os.makedirs(bindir)
    desktop = os.path.join(bindir, "tovana-desktop")
    service = os.path.join(bindir, "tovana-local-service")
    shutil.copy2(program, desktop)
    shutil.copy2(os.path.join(os.path.dirname(os.path.abspath(program)), "tovana-local-service"), service)
    make_material(folder)
    pkg = package([("tovana-desktop", open(desktop, "rb").read() + MARK),
                   ("tovana-local-service", open(service, "rb").read() + MARK)])
    with open(os.path.join(folder, "pkg"), "wb") as f:
        f.write(pkg)
    run("minisign", "-S", "-s", "test.key", "-m", "pkg", "-x", "pkg.minisig", "-t", "tovana 9.0.0", cwd=folder)
    routes = {"/pkg": pkg}
    server = serve(folder, routes)
    base = "https://127.0.0.1:%d" % server.server_address[1]
    routes["/downloads/tovana/update/latest.json"] = json.dumps({
        "version": "9.0.0", "notes": "Test release.", "pub_date": "2026-12-01T10:00:00Z",
        "platforms": {"linux-x86_64": {"url": base + "/pkg", "signature": base64.b64encode(
            open(os.path.join(folder, "pkg.minisig"), "rb").read()).decode()}}}).encode()
    UpdatingDesktop.extra_env = {
        "TOVANA_TEST_UPDATE_ENDPOINT": base + "/downloads/tovana/update/latest.json",
        "TOVANA_TEST_UPDATE_CA": os.path.join(folder, "ca.pem"),
        "TOVANA_TEST_UPDATE_PUBKEY": base64.b64encode(open(os.path.join(folder, "test.pub"), "rb").read()).decode(),
    }
    d = UpdatingDesktop(desktop, "", "update_restart")
    try:
        d.window_id()
        rt = d.ready_runtime()
        setup = {"idempotency_key": "update-test", "organization": "County Board", "workspace_name": "General",
                 "scope_type": "municipality", "scope_name": "Riverton", "division_key": "",
                 "admin_name": "Ada Admin", "admin_email": "ada@example.org", "admin_password": PASSWORD,
                 "telemetry": "disabled"}
        check(service_call(d, rt, "POST", "/v1/desktop/setup", setup) == 201, "set-up of the workspace")
        old_services = d.service_pids()

        found = d.invoke("plugin:updater|check", {"timeout": 15000})
        check(found["ok"] and found["value"]["version"] == "9.0.0", f"check: {found}")
        events = d.eval("""
            const events = [];
            const ch = window.tovanaBridge.channel((m) => events.push(m.event));
            try {
              await window.tovanaBridge.invoke('plugin:updater|download_and_install',
                                               {rid: %d, onEvent: ch, timeout: 120000});
            } catch (e) { return 'failed: ' + e; }
            await new Promise((r) => setTimeout(r, 200));
            return events;
        """ % found["value"]["rid"], timeout=120)
        check(isinstance(events, list) and events[0] == "Started" and events[-1] == "Finished", f"events: {events}")
        check(open(service, "rb").read().endswith(MARK) and open(desktop, "rb").read().endswith(MARK),
              "both programs replaced")

        try:
            d.request("eval", timeout=3, script="window.tovanaBridge.invoke('plugin:process|restart'); return null;")
        except Failure:
            pass
        deadline, second = time.time() + 40, None
        while time.time() < deadline and second is None:
            try:
                r = d.invoke("desktop_runtime", timeout=3)
                if r["ok"] and r["value"]["status"] == "ready" and r["value"]["token"] != rt["token"]:
                    second = r["value"]
            except Failure:
                pass
            time.sleep(0.2)
        check(second is not None, "the program came back with a ready service")
        check(d.proc.poll() is None, "the program is running")
        check(inode(f"/proc/{d.proc.pid}/exe") == inode(desktop), "the running program is the new file")
        check(not any(wt.pid_alive(p) for p in old_services), "the old service was stopped")
        pids = d.service_pids()
        check(len(pids) == 1 and inode(f"/proc/{pids[0]}/exe") == inode(service), "the service is the new one")
        status = service_call(d, second, "POST", "/v1/desktop/unlock",
                              {"email": "ada@example.org", "password": PASSWORD})
        check(status == 200, f"the workspace opens with the same password ({status})")
    except Failure:
        print("---- program's standard error (tail)\n" + d.stderr_text()[-4000:], file=sys.stderr)
        raise
    finally:
        d.stop()
        server.shutdown()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--close-window", default="")
    a = ap.parse_args()
    folder = __import__("tempfile").mkdtemp(prefix="tovana-update-")
    try:
        test(a.program, folder)
    except Failure as e:
        print(f"FAILED update_restart: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("passed update_restart")
    return 0


if __name__ == "__main__":
    sys.exit(main())
