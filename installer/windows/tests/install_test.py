#!/usr/bin/env python3
"""The Windows installer, its uninstaller and the updater's Windows path under Wine, read back
from the Linux side. One Wine prefix for every case, in order: a fresh install; an install over a
running program; an installation cut off half-way; the updater's path against an HTTPS server on
loopback (tampered, signed for another version, broken off, then the real update); the uninstaller.

    install_test.py --work <folder> --probe <update_probe.exe> --fresh <folder> --fresh-version <v>

<folder> (--work) holds p0.4.0/, p0.5.0/ and p0.6.0/ (stand-in pairs that report their version),
the test certificates in certs/, and receives the installers. --fresh names the pair the fresh
install uses (the real programs where the Windows build has them). WINEPREFIX and WINE come from the
environment; the passive installer's progress window goes to a virtual display of its own.
"""
import argparse
import base64
import glob
import hashlib
import http.server
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")
PREFIX = os.environ["WINEPREFIX"]
FILES = ("tovana-desktop.exe", "tovana-local-service.exe", "WebView2Loader.dll")
KEY = r"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tovana-desktop"
# The update folder's name carries a blank, as a user name with one puts one in every user folder.
IDENTIFIER = "com.quenmarro.tovana test"
failures = []


def check(ok, what):
    print(f"  {'ok' if ok else 'FAILED'}: {what}", flush=True)
    if not ok:
        failures.append(what)
    return ok


def win(path):
    return "Z:" + path.replace("/", "\\")


def user_folder():
    found = [p for p in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*", "AppData"))
             if os.path.basename(os.path.dirname(p)) != "Public"]
    assert len(found) == 1, found
    return found[0]


def install_dir():
    return os.path.join(user_folder(), "Local", "Programs", "Tovana Desktop")


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pair_of(folder):
    return {name: digest(os.path.join(folder, name)) for name in FILES}


def installed():
    return {name: digest(os.path.join(install_dir(), name)) for name in FILES
            if os.path.exists(os.path.join(install_dir(), name))}


def leftovers():
    return sorted(n for n in os.listdir(install_dir()) if n.startswith("."))


# What an installation over an installed pair leaves until the new program has started once: the
# old pair kept, and the journal saying so.
TRIAL = [".WebView2Loader.dll.previous", ".tovana-desktop.exe.previous", ".tovana-local-service.exe.previous",
         ".tovana-update.journal"]


def kept():
    return {name: digest(os.path.join(install_dir(), f".{name}.previous")) for name in FILES}


def probe_run(probe, *args):
    return wine(probe, *args, env={"DISPLAY": ""}).stdout.split()


def wait_for(condition, cap=120):
    deadline = time.time() + cap
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return False


def wine(*args, env=None, timeout=300):
    return subprocess.run([WINE, *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


def wineserver_wait():
    subprocess.run([os.path.join(os.path.dirname(WINE), "wineserver"), "-w"], timeout=300)


def uninstall_entry():
    """The uninstall entry as Wine's registry file holds it, once the server has written it (it
    does when it ends, after the last program)."""
    wineserver_wait()
    with open(os.path.join(PREFIX, "user.reg"), encoding="utf-8", errors="replace") as f:
        text = f.read()
    start = text.find(f"[{KEY}]")
    if start < 0:
        return None
    values = {}
    for line in text[start:].split("\n")[1:]:
        if line.startswith("["):
            break
        if "=" in line and line.startswith('"'):
            name, value = line.split("=", 1)
            if value.startswith('"') and value.endswith('"'):
                value = re.sub(r"\\(.)", lambda m: m.group(1), value[1:-1])
            values[name.strip('"')] = value
    return values


def shortcut():
    return os.path.join(user_folder(), "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                        "Tovana Desktop.lnk")


class Running:
    """An installed desktop program that runs until stopped, as an open window holds its file."""

    def __init__(self, work, name):
        self.log = os.path.join(work, f"{name}.log")
        for p in (self.log, self.log + ".stop"):
            if os.path.exists(p):
                os.unlink(p)
        self.proc = subprocess.Popen([WINE, os.path.join(install_dir(), "tovana-desktop.exe")],
                                     env={**os.environ, "TOVANA_STANDIN_LOG": win(self.log)},
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: os.path.exists(self.log)), "the installed program did not start"

    def stop(self):
        open(self.log + ".stop", "w").close()
        self.proc.wait(timeout=120)


def make_installers(work):
    for v in ("0.4.0", "0.5.0", "0.6.0"):
        r = subprocess.run([os.path.join(TOP, "installer", "windows", "make-installer"), os.path.join(work, f"p{v}"),
                            v, os.path.join(work, f"setup-{v}.exe")], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        print(r.stdout.strip())


def case_fresh_install(work, fresh, version, real_desktop):
    print("fresh install", flush=True)
    r = subprocess.run([os.path.join(TOP, "installer", "windows", "make-installer"), fresh, version,
                        os.path.join(work, "setup-fresh.exe")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    print(r.stdout.strip())
    r = wine(os.path.join(work, "setup-fresh.exe"), "/S")
    check(r.returncode == 0, f"the silent install exits 0 (got {r.returncode})")
    wineserver_wait()
    check(installed() == pair_of(fresh), "the programs and the loader are in the user's Programs folder, as built")
    names = set(os.listdir(install_dir()))
    check(names == set(FILES) | {"tovana.ico", "uninstall.exe"}, f"nothing else is there: {sorted(names)}")
    with open(shortcut(), "rb") as f:
        lnk = f.read()
    target = "tovana-desktop.exe"
    check(lnk[:4] == b"L\0\0\0" and (target.encode("utf-16-le") in lnk or target.encode() in lnk),
          "the Start-menu shortcut leads to tovana-desktop.exe")
    check("tovana.ico".encode("utf-16-le") in lnk, "the shortcut carries the program's icon")
    entry = uninstall_entry() or {}
    check(entry.get("DisplayName") == "Tovana Desktop" and entry.get("DisplayVersion") == version
          and entry.get("Publisher") == "Quenmarro Ltd.", f"the uninstall entry names the package: {entry}")
    check(entry.get("UninstallString", "").endswith('\\uninstall.exe"'), "the entry leads to the uninstaller")
    # The installed programs, started from where they were installed.
    r = wine(os.path.join(install_dir(), "tovana-desktop.exe"), "--version", env={"DISPLAY": ""})
    check(r.stdout.split() == ["tovana-desktop", version], f"the installed program answers --version: {r.stdout!r}")
    env = {"TOVANA_DESKTOP_TOKEN": secrets.token_hex(32), "TOVANA_DESKTOP_DATA_DIR": win(os.path.join(work, "data"))}
    proc = subprocess.Popen([WINE, os.path.join(install_dir(), "tovana-local-service.exe")],
                            env={**os.environ, **env}, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode("utf-8", "replace")
    proc.stdin.close()
    proc.terminate()
    proc.wait(timeout=60)
    ready = line.startswith("TOVANA_DESKTOP_READY ") and json.loads(line.split(" ", 1)[1]).get("version") == version
    check(ready, f"the installed service starts beside it and reports ready: {line.strip()!r}")
    if real_desktop:
        # As far as Wine reaches: the installed program starts from its folder, with the loader
        # beside it, and finds no web view runtime, which it records before it says so.
        log = os.path.join(user_folder(), "Local", "com.quenmarro.tovana", "logs", "tovana-desktop.log")
        err = os.path.join(work, "desktop.err")
        with open(err, "w") as f:
            proc = subprocess.Popen([WINE, os.path.join(install_dir(), "tovana-desktop.exe")],
                                    stdout=subprocess.DEVNULL, stderr=f)
        seen = wait_for(lambda: os.path.exists(log) and "WEB_VIEW_RUNTIME_MISSING" in open(log).read())
        proc.kill()
        proc.wait(timeout=60)
        if not check(seen, "the installed program starts and gets as far as the missing web view runtime"):
            print(f"    its output: {open(err).read()[-800:]!r} (display {os.environ.get('DISPLAY')})")
        os.unlink(log)


def case_over_running(work, probe):
    print("install over a running program", flush=True)
    before = installed()
    r = wine(os.path.join(work, "setup-0.4.0.exe"), "/S")
    check(r.returncode == 0 and installed() == pair_of(os.path.join(work, "p0.4.0")),
          "an install over an installed pair replaces it whole")
    check(leftovers() == TRIAL and kept() == before, "the pair it replaced is kept until the new one starts")
    running = Running(work, "running")
    r = wine(os.path.join(work, "setup-0.5.0.exe"), "/S", "/WAIT=2")
    check(r.returncode == 3, f"an install while the program runs fails loudly (exit {r.returncode})")
    check(installed() == pair_of(os.path.join(work, "p0.4.0")), "the old pair is whole")
    check(leftovers() == TRIAL, f"nothing of the new release is left beside it: {leftovers()}")
    running.stop()
    check((uninstall_entry() or {}).get("DisplayVersion") == "0.4.0", "the entry still names the old release")
    out = probe_run(probe, "recover", win(install_dir()), win(os.path.join(install_dir(), "tovana-desktop.exe")))
    check(out == ["undone", "0", "restart", "0", "trial", "1"], f"the next start finds the new pair on trial: {out}")
    out = probe_run(probe, "confirm", win(install_dir()))
    check(out == ["confirmed"] and leftovers() == [] and installed() == pair_of(os.path.join(work, "p0.4.0")),
          f"once its service was ready, the kept pair goes: {leftovers()}")


def plant_cut_off(work):
    """The state a run cut off after its first rename leaves: the new desktop program in place,
    the old one kept, the new service staged, the journal written."""
    d, old, new = install_dir(), os.path.join(work, "p0.4.0"), os.path.join(work, "p0.5.0")
    os.replace(os.path.join(d, "tovana-desktop.exe"), os.path.join(d, ".tovana-desktop.exe.previous"))
    for name, src in (("tovana-desktop.exe", new), (".tovana-local-service.exe.update", new)):
        with open(os.path.join(src, name.lstrip(".").replace(".update", "")), "rb") as f, \
                open(os.path.join(d, name), "wb") as g:
            g.write(f.read())
    with open(os.path.join(d, ".tovana-update.journal"), "w") as f:
        f.write("replacing")
    assert installed() != pair_of(old)


def case_cut_off(work, probe):
    print("an installation cut off half-way", flush=True)
    plant_cut_off(work)
    me = win(os.path.join(install_dir(), "tovana-desktop.exe"))
    out = probe_run(probe, "recover", win(install_dir()), me)
    check(out == ["undone", "1", "restart", "1", "trial", "0"], f"the program's start undoes it: {out}")
    check(installed() == pair_of(os.path.join(work, "p0.4.0")) and leftovers() == [],
          f"the pair before that run is back, nothing else: {leftovers()}")
    plant_cut_off(work)
    r = wine(os.path.join(work, "setup-0.4.0.exe"), "/S")
    check(r.returncode == 0 and installed() == pair_of(os.path.join(work, "p0.4.0")) and leftovers() == TRIAL
          and kept() == pair_of(os.path.join(work, "p0.4.0")),
          f"so does the next installer run before it installs (exit {r.returncode}, {leftovers()})")
    probe_run(probe, "confirm", win(install_dir()))


class Server:
    """HTTPS on loopback with the test authority's certificate: the update document and the files,
    each answer chosen by the case."""

    def __init__(self, certs):
        self.answers = {}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body, cut = outer.answers.get(self.path, (None, False))
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2] if cut else body)
                self.wfile.flush()
                self.close_connection = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, "srv.pem"), os.path.join(certs, "srv.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"


def release(work, key, version):
    out = os.path.join(work, f"release-{version}")
    r = subprocess.run([os.path.join(TOP, "scripts", "release"), "--build", os.path.join(work, f"p{version}"),
                        "--key", key, "--version", version, "--notes", f"Release {version}",
                        "--url", f"https://127.0.0.1/files/{version}.exe", "--platform", "windows-x86_64",
                        "--out", out], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    with open(os.path.join(out, "latest.json")) as f:
        doc = json.load(f)
    with open(os.path.join(out, f"tovana-desktop-{version}-windows-x86_64-setup.exe"), "rb") as f:
        return doc, f.read()


def case_release(work, key):
    print("releases for Windows", flush=True)
    bad = os.path.join(work, "p-mixed")
    os.makedirs(bad, exist_ok=True)
    for name, src in (("tovana-desktop.exe", "p0.5.0"), ("tovana-local-service.exe", "p0.4.0"),
                      ("WebView2Loader.dll", "p0.5.0")):
        with open(os.path.join(work, src, name), "rb") as f, open(os.path.join(bad, name), "wb") as g:
            g.write(f.read())
    r = subprocess.run([os.path.join(TOP, "scripts", "release"), "--build", bad, "--key", key, "--version", "0.5.0",
                        "--notes", "x", "--url", "https://127.0.0.1/x.exe", "--platform", "windows-x86_64",
                        "--out", os.path.join(work, "release-mixed")], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL)
    check(r.returncode != 0 and "tovana-local-service.exe" in r.stderr and "0.4.0" in r.stderr,
          f"a build whose service reports another version is refused: {r.stderr.strip()!r}")
    doc, _ = release(work, key, "0.5.0")
    signature = base64.b64decode(doc["platforms"]["windows-x86_64"]["signature"]).decode()
    check("trusted comment: tovana-desktop 0.5.0 windows-x86_64" in signature,
          "the installer's signature names the version and the Windows platform")


def probe_update(work, probe, server, pub, current="0.4.0", endpoint=None, authority="certs"):
    # The installer it starts starts the new program, which reports to the same log. Its output
    # goes to a file: the installer may outlive it.
    out = os.path.join(work, "probe.out")
    with open(out, "w") as f:
        subprocess.run([WINE, probe, "update", endpoint or server.url("/downloads/tovana/update/latest.json"), pub,
                        win(os.path.join(work, authority, "ca.pem")), current, win(install_dir()),
                        IDENTIFIER], stdout=f, stderr=subprocess.STDOUT, timeout=300,
                       env={**os.environ, "TOVANA_STANDIN_LOG": win(os.path.join(work, "before.log"))})
    with open(out) as f:
        return f.read()


def updates(work):
    return os.path.join(user_folder(), "Local", IDENTIFIER, "updates")


def panel_code(text):
    """What the update panel makes of a failure of the install step."""
    words = ("signature", "public key", "pubkey", "verify", "json", "semver", "platform")
    return "UPDATE_INVALID" if any(w in text.lower() for w in words) else "UPDATE_INSTALL_FAILED"


def case_updater(work, probe, key, pub):
    print("the updater's Windows path", flush=True)
    server = Server(os.path.join(work, "certs"))
    doc5, setup5 = release(work, key, "0.5.0")
    doc6, setup6 = release(work, key, "0.6.0")
    old = pair_of(os.path.join(work, "p0.4.0"))

    def offer(doc, body, cut=False):
        doc = json.loads(json.dumps(doc))
        doc["platforms"]["windows-x86_64"]["url"] = server.url("/files/setup.exe")
        server.answers = {"/downloads/tovana/update/latest.json": (json.dumps(doc).encode(), False),
                          "/files/setup.exe": (body, cut)}

    tampered = bytearray(setup5)
    tampered[len(tampered) // 2] ^= 0x01
    other = json.loads(json.dumps(doc5))
    other["platforms"]["windows-x86_64"]["signature"] = doc6["platforms"]["windows-x86_64"]["signature"]
    plain = json.loads(json.dumps(doc5))
    plain["platforms"]["windows-x86_64"]["url"] = "http://127.0.0.1:9/setup.exe"
    os.makedirs(os.path.join(work, "other-certs"), exist_ok=True)
    subprocess.run(["sh", os.path.join(TOP, "service", "tests", "fixtures", "make_test_certs.sh"),
                    os.path.join(work, "other-certs")], check=True)
    # what, document, installer, broken off, authority trusted, panel code
    refusals = [("a tampered installer", doc5, bytes(tampered), False, "certs", "UPDATE_INVALID"),
                ("an installer signed for another version", other, setup6, False, "certs", "UPDATE_INVALID"),
                ("a server that breaks off", doc5, setup5, True, "certs", "UPDATE_INSTALL_FAILED"),
                ("a server whose certificate is not trusted", doc5, setup5, False, "other-certs", None),
                ("an installer offered over plain HTTP", plain, setup5, False, "certs", None)]
    for what, doc, body, cut, authority, code in refusals:
        running = Running(work, "before")
        offer(doc, body, cut)
        if doc is plain:
            # offer() points the entry at the test server: put the plain address back.
            served = json.loads(server.answers["/downloads/tovana/update/latest.json"][0])
            served["platforms"]["windows-x86_64"]["url"] = plain["platforms"]["windows-x86_64"]["url"]
            server.answers["/downloads/tovana/update/latest.json"] = (json.dumps(served).encode(), False)
        out = probe_update(work, probe, server, pub, authority=authority)
        last = out.strip().split("\n")[-1]
        # The last two fail at the check already, which the panel classifies by its own rule.
        check(last.startswith("failed:") and code in (None, panel_code(last)), f"{what} is refused: {last!r}")
        check(not os.path.exists(updates(work)), f"{what}: no installer was written or run")
        running.stop()
        check(installed() == old and leftovers() == [], f"{what}: the old pair is whole")

    # An installer that fails before it staged (here: its file cannot be written) ends without a
    # word of its own: the program still runs and the panel tells.
    running = Running(work, "before")
    offer(doc5, setup5)
    blocker = os.path.join(install_dir(), ".tovana-desktop.exe.update")
    os.makedirs(os.path.join(blocker, "in-the-way"))
    last = probe_update(work, probe, server, pub).strip().split("\n")[-1]
    check(last == "failed: Tovana could not install the update: the installer ended with code 3"
          and panel_code(last) == "UPDATE_INSTALL_FAILED", f"an installer that fails is the update's failure: {last!r}")
    running.stop()
    os.rmdir(os.path.join(blocker, "in-the-way"))
    os.rmdir(blocker)
    check(installed() == old and leftovers() == [], "an installer that fails: the old pair is whole")

    running = Running(work, "before")
    out = probe_update(work, probe, server, pub)
    events = [line.split()[1] for line in out.split("\n") if line.startswith("event ")]
    check(events[:1] == ["Started"] and "Progress" in events and events[-1:] == ["Finished"],
          f"the download's progress events arrive in order: {events[:2]}...{events[-1:]}")
    check(out.strip().endswith("ending\nstaged 0.5.0") and os.path.exists(os.path.join(updates(work), "staged")),
          f"the verified installer runs and stages the new files, then the program ends: {out[-40:]!r}")
    check(installed() == old, "the old pair stays in place while the program still runs")
    # The program ends, as the updater's program does once the installer has staged.
    new_log = os.path.join(work, "before.log")
    running.stop()
    check(wait_for(lambda: installed() == pair_of(os.path.join(work, "p0.5.0")) and leftovers() == TRIAL),
          f"once it ended, the new pair is in place, the old one kept beside it: {leftovers()}")
    check(kept() == old, "the kept pair is the old one")
    check(wait_for(lambda: "started 0.5.0" in open(new_log).read()), "the installer starts the new program")
    check((uninstall_entry() or {}).get("DisplayVersion") == "0.5.0", "the entry names the new release")
    # The new program's service cannot start: the old pair goes back and the release is recorded.
    me = win(os.path.join(install_dir(), "tovana-desktop.exe"))
    out = probe_run(probe, "recover", win(install_dir()), me)
    check(out == ["undone", "0", "restart", "0", "trial", "1"], f"the new program's start finds it on trial: {out}")
    out = probe_run(probe, "restore", win(install_dir()), me, "0.5.0")
    check(out == ["restart", "1"] and installed() == old and leftovers() == [".tovana-update.rolled-back"],
          f"a new pair that cannot start is undone, the old program runs instead: {out} {leftovers()}")
    out = probe_run(probe, "rolled-back", win(install_dir()))
    check(out == ["0.5.0", "told", "0"], f"the release undone is recorded for the notice: {out}")


def case_uninstall(work):
    print("uninstall", flush=True)
    user = user_folder()
    kept = {os.path.join(user, "Roaming", "com.quenmarro.tovana", "vault.json"): b"vault",
            os.path.join(user, "Roaming", "com.quenmarro.tovana", "workspace.db"): b"db",
            os.path.join(user, "Local", "com.quenmarro.tovana", "logs", "tovana-desktop.log"): b"line\n",
            os.path.join(user, "..", "Documents", "tovana-backup.tovbak"): b"backup"}
    for path, data in kept.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    r = wine(os.path.join(install_dir(), "uninstall.exe"), "/S")
    check(r.returncode == 0, f"the silent uninstall starts (exit {r.returncode})")
    # The uninstaller runs on from a copy of itself in the temporary folder.
    check(wait_for(lambda: not os.path.exists(install_dir())), "the install folder is removed")
    wineserver_wait()
    check(not os.path.exists(shortcut()), "the shortcut is removed")
    check(uninstall_entry() is None, "the uninstall entry is removed")
    for path, data in kept.items():
        with open(path, "rb") as f:
            check(f.read() == data, f"{os.path.relpath(path, user)} is untouched")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--fresh", required=True)
    ap.add_argument("--fresh-version", required=True)
    ap.add_argument("--real-desktop", action="store_true", help="--fresh holds the Windows build's desktop program")
    a = ap.parse_args()
    work = a.work
    # A display of its own for the passive installer's progress window, numbered by the server
    # itself so that runs side by side never race for one.
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    os.environ["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
    os.close(r)
    try:
        run(a, work)
    finally:
        xvfb.terminate()
        xvfb.wait()


def run(a, work):
    key, pub = os.path.join(work, "test.key"), os.path.join(work, "test.pub")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True, capture_output=True)
    with open(pub, "rb") as f:
        pub64 = base64.b64encode(f.read()).decode()
    make_installers(work)
    case_fresh_install(work, a.fresh, a.fresh_version, a.real_desktop)
    case_over_running(work, a.probe)
    case_cut_off(work, a.probe)
    case_release(work, key)
    case_updater(work, a.probe, key, pub64)
    case_uninstall(work)
    installer = os.path.join(work, "setup-fresh.exe")
    print(f"installer size: {os.path.getsize(installer)} bytes ({a.fresh_version}, {a.fresh})")
    if failures:
        print(f"windows install checks: {len(failures)} failed", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        sys.exit(1)
    print("windows install checks: all passed")


if __name__ == "__main__":
    main()
