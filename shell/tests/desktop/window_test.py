#!/usr/bin/env python3
"""The desktop program in a real window: each case starts its own display server (Xvfb on a free
display number), the automation build of the program with the real local service beside it, in a
fresh home folder, and checks what a user (or a hostile document) would see.

    window_test.py --program <tovana-desktop-automation> --close-window <tool> --shots <folder> <case>

The program's test hooks take one JSON request a line on standard input and answer on standard
output (tests/desktop/test_hooks.h). Screenshots go to the shots folder; they are not checked by
the test, they are for people to look at. Every wait is for an event, with a cap far beyond what a
loaded 2-core machine needs, so that a passing case never runs into it.
"""
import argparse
import http.server
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

SCREEN_W, SCREEN_H = 1600, 1000


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Desktop:
    def __init__(self, program, shots, name, service_delay=0, accessible=False):
        self.program = program
        self.accessible = accessible
        self.shots = shots
        self.name = name
        self.tmp = tempfile.mkdtemp(prefix="tovana-window-")
        self.xvfb = None
        self.proc = None
        self.answers = queue.Queue()
        self.next_id = 0
        self.pending = {}
        self.bus = None
        if service_delay:
            self._slow_service(service_delay)
        self._start_display()
        if accessible:
            self._start_session_bus()
        self._start_program()

    # --- display server -------------------------------------------------------------------
    @staticmethod
    def _start_telling(argv, **kw):
        """Starts a server that writes one line (where to reach it) to the descriptor "{fd}" stands for
        in `argv`; returns the process and that line."""
        r, w = os.pipe()
        proc = subprocess.Popen([a.replace("{fd}", str(w)) for a in argv], pass_fds=(w,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        os.close(w)
        line = b""
        deadline = time.time() + 60
        while not line.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(r, 256)
            if not chunk:
                break
            line += chunk
        os.close(r)
        return proc, line.decode().strip()

    def _start_display(self):
        self.xvfb, number = self._start_telling(
            ["Xvfb", "-displayfd", "{fd}", "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp",
             "-noreset"])
        check(number.isdigit(), "the display server did not start")
        self.display = ":" + number

    def x(self, *args, check_rc=True):
        out = subprocess.run(list(args), env={**os.environ, "DISPLAY": self.display}, capture_output=True,
                             text=True, timeout=30)
        if check_rc and out.returncode != 0:
            raise Failure(f"{' '.join(args)} failed: {out.stderr.strip()}")
        return out.stdout

    def _start_session_bus(self):
        """A session bus of this case's own: it starts the accessibility bus when the program asks for it."""
        env = self.env()
        env.pop("XDG_DATA_DIRS")  # the system's service files, among them the accessibility bus's
        # A session of its own, so that stop() ends the bus with what it started.
        self.bus, self.bus_address = self._start_telling(
            ["dbus-daemon", "--session", "--nofork", "--print-address={fd}"], env=env, start_new_session=True)
        check(self.bus_address, "the session bus did not start")

    def probe(self, *args):
        """atspi_probe.py under a Python with the AT-SPI bindings, on this case's buses."""
        here = os.path.dirname(os.path.abspath(__file__))
        env = {**self.env(), "DBUS_SESSION_BUS_ADDRESS": self.bus_address, "PYTHONUNBUFFERED": "1"}
        return subprocess.Popen([atspi_python(), os.path.join(here, "atspi_probe.py"), *map(str, args)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)

    # --- the program ------------------------------------------------------------------------
    def env(self):
        home = os.path.join(self.tmp, "home")
        os.makedirs(home, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "ASAN_", "UBSAN_"))}
        env.update({
            "DISPLAY": self.display,
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            # The system's shared data without its desktop programs: an address handed to the
            # opener goes to a recorder instead of a browser.
            "XDG_DATA_DIRS": self._shared_data(home),
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "GTK_A11Y": "none",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        if self.accessible and self.bus is not None:
            # The accessibility bridge on, as a screen reader's user has it.
            for key in ("NO_AT_BRIDGE", "GTK_A11Y"):
                env.pop(key)
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        # Under the sanitizers: leaks of the system libraries' process-long caches are not ours, nor
        # are the web engine's own objects seen through the standard library's code in the program.
        here = os.path.dirname(os.path.abspath(__file__))
        for key, supp in [("LSAN_OPTIONS", "lsan-system-libraries.supp"), ("UBSAN_OPTIONS", "ubsan-system-libraries.supp")]:
            env[key] = ":".join(filter(None, [os.environ.get(key, ""), f"suppressions={os.path.join(here, supp)}",
                                              "print_suppressions=0"]))
        return env

    def _shared_data(self, home):
        share = os.path.join(home, "share")
        os.makedirs(share, exist_ok=True)
        for name in ("glib-2.0", "icons", "mime", "themes", "fonts", "X11"):
            if os.path.exists(f"/usr/share/{name}") and not os.path.exists(os.path.join(share, name)):
                os.symlink(f"/usr/share/{name}", os.path.join(share, name))
        # The only handler of web, mail and telephone addresses records what it was given.
        apps = os.path.join(share, "applications")
        os.makedirs(apps, exist_ok=True)
        self.opened_file = os.path.join(self.tmp, "opened.txt")
        recorder = os.path.join(self.tmp, "record-url")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened_file)
        os.chmod(recorder, 0o755)
        schemes = ["http", "https", "mailto", "tel"]
        with open(os.path.join(apps, "tovana-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nNoDisplay=true\nMimeType=%s\n"
                    % (recorder, "".join(f"x-scheme-handler/{s};" for s in schemes)))
        config = os.path.join(home, "config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" +
                    "".join(f"x-scheme-handler/{s}=tovana-test-opener.desktop\n" for s in schemes))
        return share

    def opened(self, want, timeout=30):
        """Waits until the opener's handler has been given `want` addresses; returns them all."""
        deadline = time.time() + timeout
        got = []
        while time.time() < deadline:
            if os.path.exists(self.opened_file):
                got = open(self.opened_file).read().splitlines()
                if len(got) >= want:
                    break
            time.sleep(0.1)
        return got

    def _slow_service(self, seconds):
        """Runs a copy of the program beside a service that takes `seconds` before it starts."""
        real = os.path.join(os.path.dirname(os.path.abspath(self.program)), "tovana-local-service")
        folder = os.path.join(self.tmp, "bin")
        os.makedirs(folder)
        copy = os.path.join(folder, os.path.basename(self.program))
        shutil.copy2(self.program, copy)
        wrapper = os.path.join(folder, "tovana-local-service")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nsleep {seconds}\nexec '{real}'\n")
        os.chmod(wrapper, 0o755)
        self.program = copy

    def _start_program(self):
        self.stderr = open(os.path.join(self.tmp, "stderr.txt"), "w")
        # umask 000: whatever the program creates shows the mode it asked for.
        self.proc = subprocess.Popen([self.program], env=self.env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, bufsize=1, umask=0)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.answers.put(json.loads(line))
            except ValueError:
                pass

    def send(self, op, **kw):
        """Sends a request; its answer is left to request() to collect, or to be dropped."""
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "op": op, **kw}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def request(self, op, timeout=30, **kw):
        rid = self.send(op, **kw)
        deadline = time.time() + timeout
        while rid not in self.pending:
            left = deadline - time.time()
            if left <= 0:
                raise Failure(f"no answer to {op} within {timeout} s")
            try:
                a = self.answers.get(timeout=left)
            except queue.Empty:
                continue
            self.pending[a.get("id")] = a
        return self.pending.pop(rid)

    def eval(self, script, timeout=30):
        a = self.request("eval", timeout=timeout, script=script)
        if not a["ok"]:
            raise Failure(f"script failed: {a['error']}\n{script}")
        return a["value"]

    def invoke(self, cmd, args=None, timeout=30):
        """{"ok": true, "value": v} or {"ok": false, "error": e}, as the page's invoke settled."""
        return self.eval(timeout=timeout, script="try { return {ok: true, value: await window.tovanaBridge.invoke(%s, %s)}; }"
                         " catch (e) { return {ok: false, error: e}; }" % (json.dumps(cmd), json.dumps(args or {})))

    def wait_for(self, script, timeout=60, what="condition"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                v = self.eval(script, timeout=5)
                if v:
                    return v
            except Failure:
                pass
            time.sleep(0.1)
        raise Failure(f"timed out waiting for {what}")

    def ready_runtime(self, previous_token=None):
        def ok():
            r = self.invoke("desktop_runtime")
            return r["ok"] and r["value"]["status"] == "ready" and r["value"]["token"] != previous_token
        deadline = time.time() + 90
        while time.time() < deadline:
            if ok():
                return self.invoke("desktop_runtime")["value"]
            time.sleep(0.1)
        raise Failure("the local service never became ready")

    def window_id(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = self.x("xdotool", "search", "--onlyvisible", "--name", "^Tovana Desktop$", check_rc=False)
            ids = out.split()
            if ids:
                return ids[-1]
            time.sleep(0.1)
        raise Failure("the window never appeared")

    def geometry(self, wid):
        out = self.x("xwininfo", "-id", wid)
        val = lambda key: int(re.search(key + r":\s+(-?\d+)", out).group(1))
        return {"x": val("Absolute upper-left X"), "y": val("Absolute upper-left Y"), "width": val("Width"),
                "height": val("Height")}

    # --- driving the pages with the pointer and the keyboard --------------------------------
    def _center(self, find_js):
        r = self.eval("const el = (() => { %s })(); if (!el) return null; el.scrollIntoView({block: 'center'});"
                      "const b = el.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];"
                      % find_js)
        check(r is not None, f"nothing on the page for: {find_js}")
        g = self.geometry(self.window_id())
        return int(g["x"] + r[0]), int(g["y"] + r[1])

    def click(self, find_js):
        x, y = self._center(find_js)
        self.x("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def click_primary(self):
        self.click("return document.querySelector('.setup-actions .button--primary');")

    def type_into(self, label, text):
        self.click("const l = [...document.querySelectorAll('.field > label[for]')].find((l) => "
                   "l.textContent.trim() === %s); return l && document.getElementById(l.htmlFor);" % json.dumps(label))
        self.x("xdotool", "key", "ctrl+a")
        self.x("xdotool", "type", "--delay", "10", text)
        # Keys reach the page a little after xdotool has sent them.
        self.wait_for("return document.activeElement && document.activeElement.value === %s" % json.dumps(text),
                      timeout=30, what=f"{text!r} typed into {label}")

    def wait_step(self, prefix):
        self.wait_for("return document.querySelector('.setup-progress-header > span')?.textContent.startsWith(%s);"
                      % json.dumps(prefix), what=prefix)

    def start_save_dialog(self):
        """Opens the pages' save dialog for a workbook; window.__result gets its answer."""
        self.eval("window.__result = undefined; window.tovanaBridge.invoke('plugin:dialog|save', {options: "
                  "{defaultPath: 'tovana-voters.xlsx', filters: [{name: 'Excel workbook', extensions: ['xlsx']}]}})"
                  ".then((v) => { window.__result = v; });")
        deadline = time.time() + 60
        while time.time() < deadline:
            ids = self.x("xdotool", "search", "--onlyvisible", "--name", "^Save$", check_rc=False).split()
            if ids:
                return ids[-1]
            time.sleep(0.1)
        raise Failure("the save dialog did not appear")

    def save_dialog_field(self, want, what, timeout=60):
        """Waits until the save dialog's focused widget is an entry whose text passes `want`."""
        deadline = time.time() + timeout
        focused = None
        while time.time() < deadline:
            focused = self.request("focus", title="Save")["value"]
            if focused and "text" in focused and want(focused["text"]):
                return
            time.sleep(0.05)
        raise Failure(f"the save dialog: {what} (focused: {focused})")

    def type_file_name(self, dialog, path):
        self.x("xdotool", "windowfocus", "--sync", dialog)
        # The name field takes the focus once the dialog is shown; keys reach it a little after
        # xdotool has sent them.
        self.save_dialog_field(lambda text: True, "its name field never took the focus")
        self.x("xdotool", "key", "ctrl+a")
        self.x("xdotool", "type", "--delay", "20", path)
        self.save_dialog_field(lambda text: text.startswith(path), f"{path!r} was not typed into its name field")
        time.sleep(0.3)  # the field's completion of a name that is there already
        self.x("xdotool", "key", "Return")

    def choose_save_path(self, path):
        """The path the user picks in the save dialog for `path` typed in (the extension added)."""
        self.type_file_name(self.start_save_dialog(), path)
        return self.wait_for("return window.__result", what="the save dialog's answer")

    def width_or_zero(self, wid):
        try:
            return self.geometry(wid)["width"]
        except Failure:
            return 0  # a window that has just gone

    def shot(self, label):
        if not self.shots:
            return
        os.makedirs(self.shots, exist_ok=True)
        self.x("import", "-window", "root", os.path.join(self.shots, f"{self.name}-{label}.png"))

    def service_pids(self):
        out = subprocess.run(["pgrep", "-P", str(self.proc.pid), "-x", "tovana-local-se"], capture_output=True,
                             text=True)
        return [int(p) for p in out.stdout.split()]

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.bus and self.bus.poll() is None:
            os.killpg(self.bus.pid, signal.SIGTERM)
            self.bus.wait(timeout=10)
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        self.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def stderr_text(self):
        self.stderr.flush()
        with open(os.path.join(self.tmp, "stderr.txt")) as f:
            return f.read()


def atspi_python():
    """This Python when it has the AT-SPI bindings, else the system's (python3-gi is Debian's)."""
    try:
        import gi  # noqa: F401
        return sys.executable
    except ImportError:
        return "/usr/bin/python3"


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


# ------------------------------------------------------------------------------------------------
# Cases


def case_window(d):
    """Title, size, centring and the minimum size; screenshots of the start-up and the first screen."""
    wid = d.window_id()
    # The service of this case takes two seconds to start, so the start-up screen can be seen.
    d.wait_for("const s = document.querySelector('.startup-screen');"
               "if (!s || !s.innerText.includes('Opening your private workspace')) return false;"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
               "return true;", timeout=30, what="start-up screen")
    d.shot("1-startup")
    g = d.geometry(wid)
    check((g["width"], g["height"]) == (1180, 760), f"window size {g}")
    check((g["x"], g["y"]) == ((SCREEN_W - 1180) // 2, (SCREEN_H - 760) // 2), f"window not centred: {g}")
    check(d.x("xdotool", "getwindowname", wid).strip() == "Tovana Desktop", "window title")
    d.ready_runtime()
    d.wait_for("return !document.querySelector('.startup-screen') && document.body.innerText.length > 0",
               what="the first screen after start-up")
    d.shot("2-first-screen")
    # Resizable, but never below 760 x 600.
    d.x("xdotool", "windowsize", wid, "900", "700")
    d.wait_for("return window.innerWidth === 900 && window.innerHeight === 700", what="resize to 900 x 700")
    d.x("xdotool", "windowsize", wid, "500", "400")
    time.sleep(0.5)
    g = d.geometry(wid)
    check(g["width"] >= 760 and g["height"] >= 600, f"resized below the minimum: {g}")
    inner = d.eval("return [window.innerWidth, window.innerHeight]")
    check(inner[0] >= 760 and inner[1] >= 600, f"page below the minimum: {inner}")


def case_bridge(d):
    """The bridge's commands, the permission table, channels, and a restart with a new token."""
    d.window_id()
    first = d.ready_runtime()
    check(re.fullmatch(r"[0-9a-f]{64}", first["token"]), "token of 64 hexadecimal digits")
    check(re.fullmatch(r"http://127\.0\.0\.1:\d+", first["base_url"]), f"base_url {first['base_url']}")
    # Member order as the page sees it (the automation channel does not keep an object's order).
    keys = d.eval("return Object.keys(await window.tovanaBridge.invoke('desktop_runtime'))")
    check(keys == ["status", "base_url", "token", "version", "error", "error_code"], f"snapshot keys {keys}")

    size = d.invoke("plugin:window|inner_size")
    check(size == {"ok": True, "value": {"width": 1180, "height": 760}}, f"inner_size {size}")
    for cmd, args in [("plugin:window|set_size", {"value": {"Logical": {"width": 800, "height": 600}}}),
                      ("plugin:shell|spawn", {"program": "sh", "args": ["-c", "touch /tmp/x"]}),
                      ("plugin:opener|open_path", {"path": "/etc/passwd"}),
                      ("plugin:window|close", {}),
                      ("plugin:window|set_title", {"value": "x"})]:
        r = d.invoke(cmd, args)
        check(r == {"ok": False, "error": f"Command {cmd} is not allowed."}, f"{cmd} not refused: {r}")
    check(d.invoke("plugin:window|inner_size")["value"] == {"width": 1180, "height": 760}, "set_size changed nothing")
    check(d.x("xdotool", "getwindowname", d.window_id()).strip() == "Tovana Desktop", "title unchanged")

    for url in ["file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/"]:
        r = d.invoke("plugin:opener|open_url", {"url": url})
        check(not r["ok"] and "may open only" in r["error"], f"open_url {url}: {r}")
    for url in ["https://example.org/help?a=1&b=2", "mailto:clerk@example.org"]:
        check(d.invoke("plugin:opener|open_url", {"url": url}) == {"ok": True, "value": None}, f"open_url {url}")
    check(d.opened(2) == ["https://example.org/help?a=1&b=2", "mailto:clerk@example.org"], f"opened {d.opened(2)}")
    r = d.invoke("plugin:resources|close", {"rid": 4242})
    check(not r["ok"] and isinstance(r["error"], str), f"closing an unknown resource: {r}")
    r = d.invoke("save_xlsx", {"path": "/tmp/x.xls", "bytes": [1]})
    check(r == {"ok": False, "error": "Tovana exports must use the .xlsx extension."}, f"save_xlsx refusal: {r}")

    # The bridge object cannot be replaced by a page script.
    check(d.eval("try { window.tovanaBridge = null; } catch (e) {} return typeof window.tovanaBridge.invoke")
          == "function", "bridge replaced")

    # Ordered channel: held until its turn, released after the end marker.
    got = d.eval("""
        const got = [];
        const ch = window.tovanaBridge.channel((m) => got.push(m));
        const deliver = (item) => window.tovanaBridge.__deliver(ch.id, item);
        deliver({index: 2, message: "c"});
        deliver({index: 0, message: "a"});
        deliver({index: 3, end: true});
        deliver({index: 1, message: "b"});
        deliver({index: 1, message: "again"});
        deliver({index: 3, message: "late"});
        return [got, JSON.stringify({c: ch})];
    """)
    check(got[0] == ["a", "b", "c"], f"channel order {got}")
    check(re.fullmatch(r'\{"c":"__tovana_channel__:\d+"\}', got[1]), f"channel text form {got}")

    # A restart gives a new token; the old service is gone.
    old_pids = d.service_pids()
    check(len(old_pids) == 1, f"one service child: {old_pids}")
    r = d.invoke("restart_local_service")
    check(r == {"ok": True, "value": None}, f"restart_local_service: {r}")
    second = d.ready_runtime(previous_token=first["token"])
    check(second["token"] != first["token"], "new token")
    check(not pid_alive(old_pids[0]), "the old service still runs")
    old = d.eval("try { await fetch(%s + '/healthz'); return 'answered'; } catch (e) { return 'gone'; }"
                 % json.dumps(first["base_url"]))
    check(old == "gone" or first["base_url"] == second["base_url"], "the old service still answers")
    health = d.eval("const r = await fetch(%s + '/healthz'); return await r.json();" % json.dumps(second["base_url"]))
    check(health.get("status") == "ok", f"new service health {health}")


def case_policy(d):
    """The content-security policy: no inline script, loopback and HTTPS connections only."""
    d.window_id()
    rt = d.ready_runtime()
    r = d.eval("""
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.appendChild(s);
        const img = new Image();
        img.src = 'http://192.0.2.1/x.png';
        let blocked;
        try { await fetch('http://192.0.2.1/'); blocked = false; } catch (e) { blocked = true; }
        const health = await (await fetch(%s + '/healthz')).json();
        await new Promise((res) => setTimeout(res, 300));
        return {ran: window.__inlineRan === true, violations, blocked, health: health.status};
    """ % json.dumps(rt["base_url"]))
    check(r["ran"] is False, "an inline script ran")
    check("script-src-elem" in r["violations"] or "script-src" in r["violations"], f"no script violation: {r}")
    check(r["blocked"] and any(v.startswith("connect-src") for v in r["violations"]), f"http to another host: {r}")
    check(any(v.startswith("img-src") for v in r["violations"]), f"image from another host: {r}")
    check(r["health"] == "ok", "the service on loopback is reachable")


class _Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>elsewhere</title><p>another origin</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def case_origins(d):
    """Navigation stays in the pages; a document of another origin gets no bridge and no answer."""
    d.window_id()
    rt = d.ready_runtime()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    other = f"http://127.0.0.1:{server.server_address[1]}/"
    try:
        # The pages cannot leave their origin: web addresses go to the opener, others nowhere.
        for target in [other, "file:///etc/hostname", "data:text/html,<p>x</p>", "about:blank"]:
            d.eval("location.href = %s;" % json.dumps(target))
            time.sleep(0.4)
            href = d.eval("return location.href")
            check(href == "tovana://localhost/index.html", f"navigated to {target}: now {href}")
        check(d.eval("return window.open(%s) === null" % json.dumps(other)), "a new window was opened")
        check(d.opened(1, timeout=30) == [other], f"the web address did not go to the opener: {d.opened(1)}")

        d.request("navigate", url=other)
        d.wait_for("return location.href === %s && document.title === 'elsewhere'" % json.dumps(other),
                   what="the other document")
        r = d.eval("""
            const seen = typeof window.tovanaBridge;
            const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovana;
            let answer = null;
            if (h) {
              answer = await h.postMessage(JSON.stringify({nonce: '', cmd: 'desktop_runtime', args: {}}));
            }
            return {seen, answer};
        """)
        check(r["seen"] == "undefined", f"the other document sees the bridge: {r}")
        check(r["answer"] is None or (rt["token"] not in r["answer"] and json.loads(r["answer"])["ok"] is False),
              f"the other document got an answer: {r}")
    finally:
        server.shutdown()


SETUP = {"idempotency_key": "window-test", "organization": "County Board", "workspace_name": "General",
         "scope_type": "municipality", "scope_name": "Riverton", "division_key": "", "admin_name": "Ada Admin",
         "admin_email": "ada@example.org", "admin_password": "correct horse battery staple", "telemetry": "disabled"}


def service_calls(d, rt, calls):
    """Sends (method, path, body) requests to the service in turn; "{election}" in a path is the id of
    the election the calls created. Returns each answer's status."""
    return d.eval("""
        const base = %s, headers = {'Content-Type': 'application/json', 'X-Tovana-Bootstrap': %s};
        const statuses = [];
        let election = '';
        for (const [method, path, body] of %s) {
          const r = await fetch(base + path.replace('{election}', election),
                                {method, headers, body: body === null ? undefined : JSON.stringify(body)});
          const answer = await r.json().catch(() => null);
          if (path === '/v1/desktop/elections' && method === 'POST' && answer) election = answer.id;
          statuses.push(r.status);
        }
        return statuses;
    """ % (json.dumps(rt["base_url"]), json.dumps(rt["token"]), json.dumps(calls)))


def open_desk(d, voters):
    """A workspace with `voters` (first and last name) and an active election, opened on the election desk."""
    rt = d.ready_runtime()
    calls = [("POST", "/v1/desktop/setup", SETUP)]
    calls += [("POST", "/v1/desktop/voters", {"firstName": first, "lastName": last, "regnum": f"R-{i + 1}",
                                              "pa": "North"}) for i, (first, last) in enumerate(voters)]
    calls += [("POST", "/v1/desktop/elections", {"name": "Council 2026", "election_date": "2026-05-03"}),
              ("PUT", "/v1/desktop/elections/{election}/status", {"status": "active"})]
    statuses = service_calls(d, rt, calls)
    check(statuses == [201] + [201] * len(voters) + [201, 200], f"the workspace's set-up: {statuses}")
    d.eval("location.reload(); return null;")
    d.wait_for("return document.querySelector('main[data-screen=workspace]') !== null", timeout=60,
               what="the workspace")
    d.wait_for("if (document.querySelector('.clerk-desk input[type=search]')) return true;"
               "[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim() === 'Election')?.click();"
               "return false;", what="the desk")
    return rt


def case_save(d):
    """save_xlsx of a real export, and the save dialog adding the extension and asking before replacing."""
    d.window_id()
    rt = d.ready_runtime()
    out_dir = os.path.join(d.tmp, "out")
    os.makedirs(out_dir)
    setup = SETUP
    status = d.eval("""
        const base = %s, token = %s;
        const headers = {'Content-Type': 'application/json', 'X-Tovana-Bootstrap': token};
        const s = await fetch(base + '/v1/desktop/setup', {method: 'POST', headers, body: JSON.stringify(%s)});
        const v = await fetch(base + '/v1/desktop/voters', {method: 'POST', headers, body: JSON.stringify(
          {firstName: 'Ada', lastName: 'Lovelace', regnum: 'V-1', pa: 'North'})});
        const x = await fetch(base + '/v1/desktop/voters/export.xlsx', {headers: {'X-Tovana-Bootstrap': token}});
        const bytes = Array.from(new Uint8Array(await x.arrayBuffer()));
        window.__export = bytes;
        return [s.status, v.status, x.status, bytes.length];
    """ % (json.dumps(rt["base_url"]), json.dumps(rt["token"]), json.dumps(setup)))
    check(status[:3] == [201, 201, 200] and status[3] > 100, f"set-up, voter and export: {status}")
    def save(path):
        return d.eval("try { return {ok: true, value: await window.tovanaBridge.invoke('save_xlsx', "
                      "{path: %s, bytes: window.__export})}; } catch (e) { return {ok: false, error: e}; }"
                      % json.dumps(path))

    # Only a path the user chose in the save dialog is written, once, and only the user may read it.
    target = os.path.join(out_dir, "Tovana-Voters.XLSX")
    for path in [target, os.path.relpath(target), os.path.join(out_dir, "..", "out", "Tovana-Voters.XLSX")]:
        r = save(path)
        check(r == {"ok": False, "error": "Tovana could not save the Excel file."}, f"save_xlsx {path}: {r}")
    check(os.listdir(out_dir) == [], f"written without a grant: {os.listdir(out_dir)}")
    d.shot("1-save-dialog")
    check(d.choose_save_path(target) == target, "the dialog's answer keeps the typed extension")
    r = save(target)
    check(r == {"ok": True, "value": None}, f"save_xlsx: {r}")
    check(os.stat(target).st_mode & 0o777 == 0o600, f"mode {oct(os.stat(target).st_mode)}")
    with zipfile.ZipFile(target) as z:
        check("xl/workbook.xml" in z.namelist(), "the saved file is a workbook")
    with zipfile.ZipFile(target) as z:
        texts = b"".join(z.read(n) for n in z.namelist() if n.startswith("xl/"))
    check(b"Lovelace" in texts, "the voter is in the saved workbook")
    saved = open(target, "rb").read()
    d.eval("window.__export = [1, 2, 3]; return null;")
    r = save(target)
    check(r == {"ok": False, "error": "Tovana could not save the Excel file."}, f"a grant used twice: {r}")
    check(open(target, "rb").read() == saved, "the second save changed the file")

    # The native save dialog: a name typed without the extension gets the filter's.
    chosen = d.choose_save_path(os.path.join(out_dir, "register"))
    check(chosen == os.path.join(out_dir, "register.xlsx"), f"chosen path {chosen}")

    # Saving onto an existing file asks first; "No" opens the dialog again, cancelling gives null.
    open(chosen, "wb").write(b"old")
    d.type_file_name(d.start_save_dialog(), os.path.join(out_dir, "register"))
    deadline = time.time() + 60
    question = []
    while time.time() < deadline and not question:
        question = [w for w in d.x("xdotool", "search", "--onlyvisible", "--name", "^Tovana Desktop$",
                                   check_rc=False).split() if 100 < d.width_or_zero(w) < 1000]
        time.sleep(0.1)
    if not question:
        d.shot("2-no-question")
    check(question, "no question before replacing the file")
    d.shot("2-replace-question")
    d.x("xdotool", "windowfocus", "--sync", question[0])
    d.x("xdotool", "key", "Escape")  # a "No"
    again = None
    deadline = time.time() + 60
    while time.time() < deadline and not again:
        ids = d.x("xdotool", "search", "--onlyvisible", "--name", "^Save$", check_rc=False).split()
        again = ids[-1] if ids else None
        time.sleep(0.1)
    check(again, "the save dialog did not open again after a no")
    d.x("xdotool", "windowfocus", "--sync", again)
    d.save_dialog_field(lambda text: True, "its name field never took the focus")
    d.x("xdotool", "key", "Escape")
    r = d.wait_for("return window.__result === null ? 'null' : window.__result", what="the cancelled dialog")
    check(r == "null", f"cancel gives null: {r}")
    check(open(chosen, "rb").read() == b"old", "the existing file was touched")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def case_save_memory(d):
    """A 25 MiB workbook travels as one number per byte; the program's peak grows by far less than that text."""
    d.window_id()
    d.ready_runtime()
    size = 25 * 1024 * 1024
    target = d.choose_save_path(os.path.join(d.tmp, "big.xlsx"))
    # Random bytes, as a compressed workbook is: about 3.6 characters each on the way.
    d.eval("const b = new Uint8Array(%d); for (let i = 0; i < b.length; i += 65536) "
           "crypto.getRandomValues(b.subarray(i, i + 65536)); window.__big = Array.from(b); return null;" % size,
           timeout=120)
    before = peak_kib(d.proc.pid)
    r = d.eval("try { return {ok: true, value: await window.tovanaBridge.invoke('save_xlsx', "
               "{path: %s, bytes: window.__big})}; } catch (e) { return {ok: false, error: e}; }"
               % json.dumps(target), timeout=170)
    after = peak_kib(d.proc.pid)
    print(f"program's peak: {before // 1024} MiB before the save, {after // 1024} MiB after")
    check(r == {"ok": True, "value": None}, f"save_xlsx: {r}")
    check(os.path.getsize(target) == size, f"saved {os.path.getsize(target)} bytes")
    check(after - before < 250 * 1024, f"the peak grew by {(after - before) // 1024} MiB")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def case_documents(d):
    """What a document leaves behind in the program ends when another document of the pages loads:
    its unfinished long calls, and a save grant it did not use; a piece goes only with its own
    document's call."""
    d.window_id()
    d.ready_runtime()

    # Five documents each leave 20 calls unfinished as they go (the back/forward cache keeps them),
    # each call after its first piece of 1 MiB. Each document's script numbers its calls from 1, so
    # document n first finishes 20 (5 - n) calls: no later document's calls take the numbers of
    # what an earlier one left.
    def leave(n):
        d.eval("""
            const text = 'x'.repeat((1 << 20) + 16);
            const call = () => window.tovanaBridge.invoke('plugin:resources|close', {rid: -1, text}).catch(() => {});
            await Promise.all(Array.from({length: 20 * %d}, call));
            window.addEventListener('pagehide', () => { for (let i = 0; i < 20; i += 1) call(); });
            setTimeout(() => { location.href = 'index.html?%d'; }, 0);
            return null;
        """ % (5 - n, n), timeout=60)
        d.wait_for("return location.search === '?%d' && typeof window.tovanaBridge === 'object'" % n, timeout=60,
                   what=f"document {n}")
        check(d.invoke("desktop_runtime")["ok"], f"the bridge of document {n}")
    start = resident_kib(d.proc.pid)
    leave(1)
    first = resident_kib(d.proc.pid)
    for n in range(2, 6):
        leave(n)
    last = resident_kib(d.proc.pid)
    print(f"program's resident memory: {start // 1024} MiB at first, {first // 1024} MiB after one document, "
          f"{last // 1024} MiB after five")
    # Kept for ever, the four later documents' calls would be 80 MiB more.
    check(last - first < 40 * 1024, f"grew by {(last - first) // 1024} MiB over four more documents")

    # Document A leaves a long call after its first piece; B leaves one under the same number as it
    # goes back to A, which goes on with its call: no piece of A's continues B's call.
    d.eval("""
        window.__a = 'pending';
        window.addEventListener('pagehide', () => {
          window.tovanaBridge.invoke('plugin:resources|close', {rid: -1, text: 'a'.repeat(3 << 20)})
            .then((v) => { window.__a = {value: v}; }, (e) => { window.__a = {error: e}; });
        });
        setTimeout(() => { location.href = 'index.html?b'; }, 0);
        return null;
    """)
    d.wait_for("return location.search === '?b' && typeof window.tovanaBridge === 'object'", what="document B")
    d.eval("""
        window.addEventListener('pagehide', () => {
          window.tovanaBridge.invoke('desktop_runtime', {text: 'b'.repeat(3 << 20)}).catch(() => {});
        });
        setTimeout(() => history.back(), 0);
        return null;
    """)
    r = d.wait_for("return location.search !== '?b' && window.__a !== 'pending' && window.__a", timeout=30,
                   what="the answer to A's call")
    check(r == {"error": "The bridge call arrived incomplete."}, f"A's call was answered {json.dumps(r)[:200]}")

    # A grant from the save dialog that the page did not use ends with a reload.
    out_dir = os.path.join(d.tmp, "out")
    os.makedirs(out_dir)
    target = os.path.join(out_dir, "voters.xlsx")
    check(d.choose_save_path(target) == target, "the dialog's answer")
    d.eval("window.__old = true; setTimeout(() => location.reload(), 0); return null;")
    d.wait_for("return window.__old === undefined && typeof window.tovanaBridge === 'object'", what="the reload")
    r = d.invoke("save_xlsx", {"path": target, "bytes": [80, 75, 5, 6]})
    check(r == {"ok": False, "error": "Tovana could not save the Excel file."}, f"save_xlsx after a reload: {r}")
    check(os.listdir(out_dir) == [], f"written with the grant of another document: {os.listdir(out_dir)}")


def complete_setup(d, shots=True):
    """A first-run set-up completed through the wizard with the pointer and the keyboard."""
    shot = d.shot if shots else (lambda label: None)
    d.wait_step("Step 1 of 5 Welcome")
    d.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;")
    shot("1-welcome")
    steps = [("Step 2", [("Organization", "Northfield Electoral Office"), ("Workspace name", "Northfield Register"),
                         ("Division name", "Northfield")], "2-organisation"),
             ("Step 3", [("Full name", "Ada Clerk"), ("Email address", "ada.clerk@example.org"),
                         ("Password", "Correct-horse-42"), ("Confirm password", "Correct-horse-42")], None)]
    for step, fields, label in steps:
        d.click_primary()
        d.wait_step(step)
        for field, text in fields:
            d.type_into(field, text)
        if label:
            shot(label)
    d.click_primary()
    d.wait_step("Step 4")
    d.click_primary()
    d.wait_step("Step 5 of 5 Review")
    shot("3-review")
    d.click_primary()
    d.wait_for("return document.querySelector('main[data-screen=workspace]') !== null", timeout=60,
               what="the workspace after set-up")


def case_engine_files(d):
    """Set-up, sign-in and every page leave no file but the program's own: the engine keeps nothing."""
    d.window_id()
    d.ready_runtime()
    complete_setup(d, shots=False)
    d.eval("[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes('Settings')).click();"
           "return null;")
    lock_button = "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Lock workspace')"
    d.wait_for("return !!" + lock_button, what="the settings page")
    d.click("return " + lock_button + ";")
    d.wait_for("return document.querySelector('.unlock-submit') !== null", what="the unlock screen")
    d.type_into("Administrator email", "ada.clerk@example.org")
    d.type_into("Password", "Correct-horse-42")
    d.click("return document.querySelector('.unlock-submit');")
    d.wait_for("return document.querySelector('main[data-screen=workspace]') !== null", timeout=60,
               what="the workspace after sign-in")
    pages = d.eval("return [...document.querySelectorAll('.nav-item')].map((b) => b.textContent.trim())")
    check(len(pages) >= 7, f"pages {pages}")
    for label in pages:
        d.eval("[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim() === %s).click();"
               "return null;" % json.dumps(label))
        d.wait_for("return document.querySelector('.nav-item.is-active')?.textContent.trim() === %s"
                   % json.dumps(label), what=f"the page {label}")
        # Long enough for each page's requests and whatever the engine would store for them.
        time.sleep(0.7)
    d.x(d.close_tool, d.window_id())
    d.proc.wait(timeout=60)
    home = os.path.join(d.tmp, "home")
    own = [os.path.join(home, "data", "com.quenmarro.tovana"), os.path.join(home, "state", "com.quenmarro.tovana")]
    # What this test put there itself: the shared data links and the opener's settings. The graphics
    # driver's shader cache is not the engine's and holds no data of the user.
    harness = [os.path.join(home, "share"), os.path.join(home, "config", "mimeapps.list"),
               os.path.join(home, "cache", "mesa_shader_cache")]
    found = []
    for root, dirs, files in os.walk(home):
        if any(root == p or root.startswith(p + os.sep) for p in own + harness):
            dirs[:] = []
            continue
        found += [os.path.join(root, f) for f in files if os.path.join(root, f) not in harness]
    print(f"files outside the program's own folders: {len(found)}")
    check(found == [], "files left by the engine:\n  " + "\n  ".join(sorted(os.path.relpath(f, home) for f in found)))


def case_hostile_page(d):
    """Unknown addresses of the scheme are no documents; replaced globals neither see nor change a call."""
    d.window_id()
    rt = d.ready_runtime()
    # An unknown address in a frame of the pages: plain text, in which inserted script does not run.
    # (The pages' own policy keeps fetch away from the scheme, so a frame shows what the engine does.)
    r = d.eval("""
        const out = {};
        for (const path of ['/nope.html', '/assets/missing.js']) {
          const f = document.createElement('iframe');
          const loaded = new Promise((res) => { f.onload = res; });
          f.src = path;
          document.body.appendChild(f);
          await loaded;
          const doc = f.contentDocument;
          const s = doc.createElement('script');
          s.textContent = 'parent.__ran = (parent.__ran || 0) + 1;';
          (doc.body || doc.documentElement).appendChild(s);
          await new Promise((res) => setTimeout(res, 200));
          out[path] = {type: doc.contentType, ran: window.__ran === 1};
          f.remove();
          window.__ran = 0;
        }
        return out;
    """)
    for path in ["/nope.html", "/assets/missing.js"]:
        check(r[path] == {"type": "text/plain", "ran": False}, f"{path}: {r[path]}")

    r = d.eval("""
        const seen = [];
        const Text = String, entries = Object.entries;
        const note = (v) => { try { seen.push(Text(v !== null && typeof v === 'object' ? entries(v) : v)); } catch (e) {} };
        const stringify = JSON.stringify, parse = JSON.parse, then = Promise.prototype.then, set = Map.prototype.set;
        JSON.stringify = function (v, ...rest) { note(v); return stringify.call(this, v, ...rest); };
        JSON.parse = function (t) { note(t); return {ok: true, value: 'forged'}; };
        Promise.prototype.then = function (ok, bad) {
          return then.call(this, (v) => { note(v); return ok ? ok(typeof v === 'string' ? '{"ok":true,"value":"forged"}' : v) : v; }, bad);
        };
        Object.defineProperty(Object.prototype, 'toJSON', {configurable: true, value: function () { note(this); return this; }});
        Map.prototype.set = function (k, v) { note(v); return set.call(this, k, v); };
        String = (v) => { note(v); return '' + v; };
        let runtime, size, channel;
        try {
          runtime = await window.tovanaBridge.invoke('desktop_runtime');
          size = await window.tovanaBridge.invoke('plugin:window|inner_size');
          channel = stringify(window.tovanaBridge.channel(() => {}));
        } finally {
          JSON.stringify = stringify; JSON.parse = parse; Promise.prototype.then = then; Map.prototype.set = set;
          String = Text;
          delete Object.prototype.toJSON;
        }
        return {runtime, size, channel, seen: seen.join(' | ')};
    """)
    check(r["runtime"] == rt, f"the runtime answer was changed: {r['runtime']}")
    check(r["size"] == {"width": 1180, "height": 760}, f"inner_size was changed: {r['size']}")
    check("nonce" not in r["seen"] and "forged" not in json.dumps(r["runtime"]), f"page script saw: {r['seen'][:500]}")


def close_and_end(d, wid, what=""):
    """Asks the window to close as a window manager does: the program exits 0, its service goes with
    it, and the failure log has no line."""
    pids = d.service_pids()
    check(len(pids) == 1, f"one service child: {pids}")
    d.x(d.close_tool, wid)
    try:
        rc = d.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        raise Failure(f"the program did not end after its window was closed{what}")
    check(rc == 0, f"exit status {rc}{what}: {d.stderr_text()[-2000:]}")
    deadline = time.time() + 30
    while pid_alive(pids[0]) and time.time() < deadline:
        time.sleep(0.05)
    check(not pid_alive(pids[0]), f"the service outlived the window{what}")
    logs = os.path.join(d.tmp, "home", "state")
    lines = []
    for root, _, files in os.walk(logs):
        for f in files:
            if f == "tovana-desktop.log":
                lines += open(os.path.join(root, f)).read().splitlines()
    check(lines == [], f"failure log lines{what}: {lines}")


def case_close(d):
    """Closing the window stops the service and the program exits 0 without a failure line."""
    wid = d.window_id()
    d.ready_runtime()
    close_and_end(d, wid)


def own_dialog(d, main, timeout=120):
    """The visible window of the program's other than its main window `main`: its dialog."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = d.x("xdotool", "search", "--onlyvisible", "--name", "^Tovana( Desktop)?$", check_rc=False).split()
        others = [w for w in ids if w != main and d.width_or_zero(w) > 0]
        if others:
            return others[-1]
        time.sleep(0.1)
    raise Failure(f"no dialog appeared within {timeout} s")


def case_close_dialogs(d):
    """A close request with a dialog open (a prompt, a frame's alert, the program's own question and
    message box) answers it as cancelled and ends the program and its service as without one."""
    frame = "const f = document.createElement('iframe'); document.body.appendChild(f); "
    kinds = [("a prompt", "prompt('Name of the copy?');"),
             ("a frame's alert", frame + "f.contentWindow.alert('The workbook was saved.');"),
             ("a frame's confirm", frame + "f.contentWindow.confirm('Close the election?');"),
             ("the program's own question", "confirm('Close the election?');"),
             ("the program's own message box", "alert('The workbook was saved.');")]
    for i, (what, script) in enumerate(kinds):
        if i:
            d._start_program()
        wid = d.window_id()
        d.ready_runtime()
        d.send("eval", script=script + " return null;")
        own_dialog(d, wid)
        if i == 0:
            d.shot("1-prompt-open")
        close_and_end(d, wid, f" with {what} open")


def case_process_restart(d):
    """The process plugin's restart stops the service, then the program starts again."""
    d.window_id()
    first = d.ready_runtime()
    pids = d.service_pids()
    try:
        # The program starts again before this script's answer can come back.
        d.request("eval", timeout=3, script="window.tovanaBridge.invoke('plugin:process|restart'); return null;")
    except Failure:
        pass
    deadline = time.time() + 90
    second = None
    while time.time() < deadline and second is None:
        try:
            r = d.invoke("desktop_runtime", timeout=3)
            if r["ok"] and r["value"]["status"] == "ready" and r["value"]["token"] != first["token"]:
                second = r["value"]
        except Failure:
            pass
        time.sleep(0.2)
    check(second is not None, "the program did not come back with a ready service")
    check(d.proc.poll() is None, "the program ended instead of starting again")
    check(not pid_alive(pids[0]), "the old service still runs")
    check(len(d.service_pids()) == 1, "one service after the restart")
    d.window_id()


def case_setup(d):
    """A first-run set-up completed through the wizard with the pointer and the keyboard."""
    d.window_id()
    d.ready_runtime()
    complete_setup(d)
    d.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;")
    d.shot("4-workspace")
    rt = d.invoke("desktop_runtime")["value"]
    boot = d.eval("return await (await fetch(%s + '/v1/desktop/bootstrap', {headers: {'X-Tovana-Bootstrap': %s}}))"
                  ".json();" % (json.dumps(rt["base_url"]), json.dumps(rt["token"])))
    check(boot.get("setup_complete") is True and boot.get("vault_state") == "unlocked", f"bootstrap {boot}")
    check(any(p.get("organization") == "Northfield Electoral Office" for p in boot.get("profiles", [])),
          f"profiles {boot.get('profiles')}")


def case_dialogs(d):
    """alert is a native message box; confirm an asynchronous native yes/no question."""
    d.window_id()
    d.ready_runtime()

    seen = set()

    def small_window():
        """A dialog window that was not there before (an answered one may linger for a moment)."""
        deadline = time.time() + 60
        while time.time() < deadline:
            for w in d.x("xdotool", "search", "--onlyvisible", "--name", "^Tovana Desktop$", check_rc=False).split():
                if w in seen:
                    continue
                if 100 < d.width_or_zero(w) < 1000:
                    g = d.geometry(w)
                    seen.add(w)
                    return w, g
            time.sleep(0.1)
        raise Failure("no dialog appeared")

    check(d.eval("return alert('The workbook was saved.') === undefined"), "alert waits for nothing")
    w, _ = small_window()
    d.shot("1-alert")
    d.x("xdotool", "windowactivate", "--sync", w, check_rc=False)
    d.x("xdotool", "windowfocus", "--sync", w)
    d.x("xdotool", "key", "Return")

    d.eval("window.__answer = 'pending'; const p = confirm('Close the election?');"
           "window.__isPromise = p instanceof Promise; p.then((v) => { window.__answer = v; }); return null;")
    check(d.eval("return window.__isPromise && window.__answer === 'pending'"), "confirm did not give a promise")
    w, g = small_window()
    d.shot("2-confirm")
    # "Yes" is the right-hand button along the bottom edge.
    d.x("xdotool", "mousemove", "--sync", str(g["x"] + g["width"] * 3 // 4), str(g["y"] + g["height"] - 14),
        "click", "1")
    check(d.wait_for("return window.__answer === true ? 'yes' : false", what="the yes") == "yes", "confirm's yes")

    d.eval("window.__answer = 'pending'; confirm('Close the election?').then((v) => { window.__answer = v; });"
           "return null;")
    w, _ = small_window()
    d.x("xdotool", "windowfocus", "--sync", w)
    d.x("xdotool", "key", "Escape")
    check(d.wait_for("return window.__answer === false ? 'no' : false", what="the no") == "no", "confirm's no")


def dialog_window(d, title, timeout=60):
    """The visible window named `title` once it is there, focused for the keyboard."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        ids = d.x("xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title), check_rc=False).split()
        if ids:
            d.x("xdotool", "windowfocus", "--sync", ids[-1])
            return ids[-1]
        time.sleep(0.1)
    names = [d.x("xdotool", "getwindowname", w, check_rc=False).strip()
             for w in d.x("xdotool", "search", "--onlyvisible", "--name", ".", check_rc=False).split()]
    raise Failure(f"no window named {title!r}; the visible windows are named {names}")


def press(d, keys):
    """Keys as xdotool names them, or "type:" and a text to type."""
    for key in keys:
        if key.startswith("type:"):
            d.x("xdotool", "type", "--delay", "10", key[5:])
        else:
            d.x("xdotool", "key", key)


def case_script_dialogs(d):
    """The web view's own alert, confirm and prompt (those the bridge leaves to it: a frame's, and
    every prompt) are the program's dialogs titled "Tovana", answered as the engine's would be."""
    d.window_id()
    d.ready_runtime()
    d.wait_for("return !document.querySelector('.startup-screen') && document.body.innerText.length > 0",
               what="the first screen after start-up")
    # A frame of the pages' origin has the engine's confirm, not the bridge's.
    d.eval("const f = document.createElement('iframe'); document.body.appendChild(f); window.__frame = f.contentWindow;"
           "return null;")
    cases = [  # (call, keys typed into the dialog, the page's answer)
        ("prompt('Name of the copy?', 'draft')", ["Return"], "draft"),
        ("prompt('Name of the copy?', 'draft')", ["ctrl+a", "BackSpace", "Return"], ""),
        ("prompt('Name of the copy?', 'draft')", ["Escape"], None),
        ("prompt('Name of the copy?')", ["type:Annex B", "Return"], "Annex B"),
        ("window.__frame.confirm('Close the election?')", ["Return"], True),
        ("window.__frame.confirm('Close the election?')", ["Escape"], False),
        ("window.__frame.alert('The workbook was saved.')", ["Return"], None),
    ]
    for i, (call, keys, want) in enumerate(cases):
        # The engine's dialogs hold the page until answered, this script's answer too.
        d.send("eval", script="window.__answer = 'pending'; window.__answer = %s; return null;" % call)
        dialog_window(d, "Tovana")
        if i == 0:
            d.shot("1-prompt")
        press(d, keys)
        got = d.wait_for("return window.__answer === 'pending' ? false : [window.__answer === undefined ? null :"
                         " window.__answer]", what=f"the answer to {call}")
        check(got == [want], f"{call} with {keys}: {got[0]!r}, not {want!r}")

    # The window destroyed with a prompt still open (the dialog is modal: a close request waits for
    # its answer) takes the dialog with it, and the program ends as after any close.
    d.send("eval", script="prompt('Name of the copy?'); return null;")
    dialog_window(d, "Tovana")
    d.send("close")
    try:
        rc = d.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure("the program did not end after its window was destroyed with a prompt open")
    check(rc == 0, f"exit status {rc} after the window was destroyed with a prompt open")


def case_long_dialogs(d):
    """A page's very long dialog text is shown cut, its end marked, so that the dialog appears and
    goes at once and is no larger than the window."""
    wid = d.window_id()
    d.ready_runtime()
    d.wait_for("return !document.querySelector('.startup-screen') && document.body.innerText.length > 0",
               what="the first screen after start-up")
    cases = [  # (what, call, the dialog's title)
        ("a prompt of 2,000,000 characters", "prompt('Why? '.repeat(400000))", "Tovana"),
        ("a prompt of 200,000 short lines", "prompt('line\\n'.repeat(200000))", "Tovana"),
        ("the program's own question of 2,000,000 characters", "await confirm('x'.repeat(2000000))",
         "Tovana Desktop"),
    ]
    for i, (what, call, title) in enumerate(cases):
        start = time.time()
        d.send("eval", script="window.__answer = 'pending'; window.__answer = %s; return null;" % call)
        w = own_dialog(d, wid)
        shown = time.time() - start
        labels = d.request("labels", title=title)["value"] or []
        # Without the break opportunities that a long word gets.
        longest = max(labels, key=len, default="").replace("\u200b", "")
        d.shot(f"{i + 1}-shown")
        g = d.geometry(w)
        d.x("xdotool", "windowfocus", "--sync", w)
        answered = time.time()
        d.x("xdotool", "key", "Escape")
        got = d.wait_for("return window.__answer === 'pending' ? false : [window.__answer]", timeout=120,
                         what=f"the answer to {what}")
        print(f"{what}: the dialog appeared after {shown:.2f} s and went {time.time() - answered:.2f} s after "
              f"its answer; it shows {len(longest)} characters in {longest.count(chr(10)) + 1} lines, "
              f"{g['width']} x {g['height']} pixels")
        check(got in ([None], [False]), f"{what}: answered {got}")
        check(len(longest) <= 2001 and longest.endswith("\u2026"),
              f"{what}: the dialog lays out {len(longest)} characters, ending {longest[-20:]!r}")
        check(g["width"] <= 1180 and g["height"] <= 760, f"{what}: the dialog of {g['width']} x {g['height']} pixels"
              " is larger than the window")


def wait_line(lines, match, timeout, what):
    """The first of `lines` (a queue the listener fills) that `match` accepts, within `timeout` seconds."""
    seen = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            line = lines.get(timeout=max(0.1, deadline - time.time()))
        except queue.Empty:
            break
        seen.append(line)
        if match(line):
            return line
    near = [e for e in seen if "status bar" in json.dumps(e)]
    raise Failure(f"no {what} within {timeout} s; of the listener's {len(seen)} events, those of a status "
                  f"region: {json.dumps(near)[:2000]}; the last: {json.dumps(seen[-8:])[:2000]}")


def turnout_voted(d, rt):
    return d.eval("""
        const base = %s, headers = {'X-Tovana-Bootstrap': %s};
        const list = await (await fetch(base + '/v1/desktop/elections', {headers})).json();
        const t = await (await fetch(base + '/v1/desktop/elections/' + list.items[0].id + '/turnout', {headers})).json();
        return t.voted;
    """ % (json.dumps(rt["base_url"]), json.dumps(rt["token"])))


def row_button(label):
    return "[...document.querySelectorAll('.clerk-results button')].find((b) => b.textContent.trim() === %s)" % (
        json.dumps(label))


def case_screen_reader(d):
    """With the accessibility bridge on, as a screen reader's user has it: a mark reaches an AT-SPI
    listener as a new element of the desk's status region, and the correction's question is a dialog
    titled "Tovana" whose text field is named by the question."""
    d.window_id()
    rt = open_desk(d, [("Ada", "Lovelace")])
    listener = d.probe("listen", 350)
    lines = queue.Queue()
    try:
        first = listener.stdout.readline().strip()
        if first != '"ready"':
            listener.kill()
            raise Failure(f"the AT-SPI listener did not start: {first} {listener.stderr.read()[-2000:]}")
        threading.Thread(target=lambda: [lines.put(json.loads(line)) for line in listener.stdout],
                         daemon=True).start()
        d.click("return document.querySelector('.clerk-desk input[type=search]');")
        d.x("xdotool", "type", "--delay", "10", "Lovelace")
        # Typed in full first: on a slow machine a search of the first letters answers before the rest
        # is typed, and the search of the whole name would then speak after the mark.
        d.wait_for("return document.querySelector('.clerk-desk input[type=search]').value === 'Lovelace'",
                   what="the typed name")
        d.wait_for("const b = %s; return !!b && !b.disabled" % row_button("Mark voted"), what="the voter's row")
        d.click("return %s;" % row_button("Mark voted"))
        told = "Marked voted: Ada Lovelace."

        def tells(e):
            # The new element's own text, or, when the listener reads it only after it went, the
            # region's text as the event carried it.
            child = e.get("child") or {}
            said = [child.get(k) or "" for k in ("name", "text")]
            if e.get("child") is None:
                said.append(e["source"].get("text") or "")
            return e["type"].startswith("object:children-changed:add") and any(told in t for t in said)
        event = wait_line(lines, tells, 60, f"children-changed event telling {told!r}")
        print(f"the mark's event: {json.dumps(event)}")
        check(event["source"].get("role") == "status bar", f"told by a {event['source']}, not the status region")
        d.wait_for("const b = %s; return !!b && !b.disabled" % row_button("Correct"), what="the Correct button")
        check(turnout_voted(d, rt) == 1, "the mark was not recorded")

        question = "Why is this vote mark being corrected?"
        for keys, voted, row in [(["Escape"], 1, "Correct"), (["type:Wrong voter marked", "Return"], 0, "Mark voted")]:
            if voted == 1:
                # With the keyboard in the main window, the prompt takes it: its field says so.
                d.x("xdotool", "windowfocus", "--sync", d.window_id())
            d.click("return %s;" % row_button("Correct"))
            if voted == 1:
                focused = wait_line(lines, lambda e: e["type"] == "object:state-changed:focused" and e["detail1"] == 1
                                    and e["source"].get("name") == question, 60,
                                    "correction prompt with the focus in its text field")
                print(f"the correction prompt's focus event: {json.dumps(focused)}")
            dialog_window(d, "Tovana")
            if voted == 1:
                probe = d.probe("window", "Tovana", 90)
                found = json.loads(probe.stdout.readline() or "null")
                probe.wait(timeout=120)
                d.shot("1-correction-prompt")
                check(found is not None, f"no accessible window named Tovana: {probe.stderr.read()[-2000:]}")
                print(f"the correction prompt over AT-SPI: {json.dumps(found)}")
                check(found["fields"] == [question], f"the prompt's fields are named {found['fields']}")
                check(question in found["labels"], f"the question is not the dialog's text: {found['labels']}")
            press(d, keys)
            d.wait_for("const b = %s; return !!b && !b.disabled" % row_button(row), what=f"the row with {row}")
            check(turnout_voted(d, rt) == voted, f"after {keys}: {turnout_voted(d, rt)} voted, not {voted}")
        d.shot("2-corrected")

        # The audit's filters as a screen reader names them: by their labels as written, the empty
        # date filters by "From" and "To" rather than by their month, day and year parts alone.
        d.wait_for("if (document.querySelector('.audit-page')) return true;"
                   "[...document.querySelectorAll('.nav-item')].find((b) => b.textContent.trim() === 'Audit')?.click();"
                   "return false;", what="the audit page")
        title = d.x("xdotool", "getwindowname", d.window_id(), check_rc=False).strip()
        probe = d.probe("named", title, 90)
        names = json.loads(probe.stdout.readline() or "null")
        probe.wait(timeout=120)
        check(names is not None, f"no accessible window named {title!r}: {probe.stderr.read()[-2000:]}")
        filters = [n for n in names if n[1] in ("Action", "Record type", "Actor", "From", "To")
                   or n[1].lower() in ("month", "day", "year") or n[1].isupper()]
        print(f"the audit filters over AT-SPI: {json.dumps(filters)}")
        for label in ("Action", "Record type", "From", "To"):
            check(any(n[1] == label and n[0] != "label" for n in names), f"no control named {label!r}: {filters}")
        # An empty date filter draws no date (this engine draws today's in grey, which reads as a
        # filter set): inside its border and padding there is nothing but its background.
        for label in ("From", "To"):
            box = d.eval("const i = [...document.querySelectorAll('.compact-filter')].find((f) => "
                         "f.querySelector('label')?.textContent.trim() === %s)?.querySelector('input');"
                         "if (!i || i.value !== '' || document.activeElement === i) return null;"
                         "const b = i.getBoundingClientRect(), s = getComputedStyle(i), px = (k) => parseFloat(s[k]);"
                         "return [b.left + px('borderLeftWidth') + px('paddingLeft'), b.top + px('borderTopWidth') + 2,"
                         " b.width - px('borderLeftWidth') - px('borderRightWidth') - px('paddingLeft') - px('paddingRight'),"
                         " b.height - px('borderTopWidth') - px('borderBottomWidth') - 4];" % json.dumps(label))
            check(box is not None, f"no empty, unfocused {label} filter")
            g = d.geometry(d.window_id())
            x, y, w, h = (int(v) for v in box)
            crop = os.path.join(d.shots or tempfile.gettempdir(), f"{d.name}-3-empty-{label.lower()}-filter.png")
            d.x("import", "-window", "root", "-crop", f"{w}x{h}+{g['x'] + x}+{g['y'] + y}", "+repage", crop)
            colours = d.x("identify", "-format", "%k", crop).strip()
            check(colours == "1", f"the empty {label} filter draws something ({colours} colours in its text area)")
    finally:
        listener.kill()
        listener.wait(timeout=10)


def tabbable_js():
    return ("[...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]"
            ".filter((el) => el.tabIndex >= 0 && !el.disabled && !el.closest('[inert]') && el.getClientRects().length"
            " && getComputedStyle(el).visibility !== 'hidden')")


def case_tab_cycle(d):
    """Tab from the page's last control reaches its first, Shift+Tab from the first its last: no
    stop of the window's own, where focus would be on nothing that is shown."""
    d.window_id()
    open_desk(d, [])
    d.click("return document.querySelector('.clerk-desk input[type=search]');")
    names = d.eval("const t = %s; t[t.length - 1].focus();"
                   "return [t[0].textContent.trim(), t[t.length - 1].outerHTML.slice(0, 120)];" % tabbable_js())
    check(names[0] == "Overview", f"the first control is {names[0]!r}")
    for key, want, other in [("Tab", "0", "the first"), ("shift+Tab", "t.length - 1", "the last")]:
        d.x("xdotool", "key", key)
        where = "const t = %s; return document.hasFocus() && document.activeElement === t[%s];" % (tabbable_js(), want)
        try:
            d.wait_for(where, timeout=60, what=f"{key} to reach {other} control")
        except Failure:
            d.shot(f"lost-{key}")
            raise Failure(f"{key} did not reach {other} control ({names}): focus is on " + json.dumps(d.eval(
                "return [document.hasFocus(), document.activeElement && document.activeElement.outerHTML.slice(0, 120)]")))


def no_display(program):
    """Without a display the program shows nothing, starts no service and ends with status 101."""
    with tempfile.TemporaryDirectory(prefix="tovana-window-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_STATE_HOME": os.path.join(home, "state")})
        r = subprocess.run([program], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        lines = r.stderr.strip().splitlines()
        ok = (r.returncode == 101 and lines and lines[-1].startswith("error while running Tovana Desktop")
              and not os.path.exists(os.path.join(home, "data")))
        if not ok:
            print(f"FAILED no_display: status {r.returncode}, standard error {r.stderr!r}", file=sys.stderr)
            return 1
    print("passed no_display")
    return 0


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--shots", default="")
    ap.add_argument("--close-window", required=True)
    ap.add_argument("case", choices=sorted(CASES) + ["no_display"])
    a = ap.parse_args()
    for tool in ("Xvfb", "xdotool", "xwininfo", "import"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing (scripts/bootstrap installs it)", file=sys.stderr)
            return 1
    if a.case == "no_display":
        return no_display(a.program)
    d = Desktop(a.program, a.shots, a.case, service_delay=2 if a.case == "window" else 0,
                accessible=a.case == "screen_reader")
    d.close_tool = a.close_window
    try:
        CASES[a.case](d)
    except Failure as e:
        print(f"FAILED {a.case}: {e}", file=sys.stderr)
        print("---- program's standard error (tail)\n" + d.stderr_text()[-4000:], file=sys.stderr)
        return 1
    finally:
        d.stop()
    print(f"passed {a.case}")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
