"""What a screen reader gets from the desktop program over AT-SPI, for window_test.py. Runs under
a Python that has the GObject bindings (python3-gi, gir1.2-atspi-2.0), on the session bus and the
accessibility bus of the program it looks at.

    atspi_probe.py listen SECONDS   reads every window's tree, then writes a line "ready" and one JSON
                                    line per object:children-changed and object:state-changed:focused
                                    event
    atspi_probe.py window TITLE SECONDS
                                    the first window named TITLE: its role, the names of its text
                                    fields and the texts of its labels, as one JSON line (null if none)
    atspi_probe.py named TITLE SECONDS
                                    the first window named TITLE: [role, name] of every object with a
                                    name, in tree order, as one JSON line (null if none)
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def out(value):
    print(json.dumps(value), flush=True)


def text_of(acc):
    try:
        if "Text" not in acc.get_interfaces():
            return None
        return Atspi.Text.get_text(acc, 0, -1)
    except GLib.Error:
        return None


def describe(acc):
    if not isinstance(acc, Atspi.Accessible):
        return None
    try:
        return {"role": acc.get_role_name(), "name": acc.get_name(), "text": text_of(acc)}
    except GLib.Error:
        return None


def listen(seconds):
    reading = [True]

    def on_event(event):
        if reading[0]:
            return  # the engine building its tree for the reading below
        source = describe(event.source) or {}
        out({"type": event.type, "detail1": event.detail1, "source": source, "child": describe(event.any_data)})

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:children-changed")
    listener.register("object:state-changed:focused")

    def read_and_listen():
        # The whole tree once, as a screen reader reads a window when it starts: the engine makes
        # the objects of its page only once they are asked for.
        for _, w in windows():
            for _ in walk(w):
                pass
        reading[0] = False
        out("ready")
        return False

    GLib.timeout_add(int(seconds * 1000), Atspi.event_quit)
    GLib.idle_add(read_and_listen)
    Atspi.event_main()


def walk(acc, depth=0):
    yield acc
    if depth > 30:
        return
    try:
        count = acc.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = acc.get_child_at_index(i)
        except GLib.Error:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def windows():
    """(application name, window) of every application on the accessibility bus."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            w = app.get_child_at_index(j)
            if w is not None:
                yield app.get_name(), w


def find_window(title, seconds):
    """The first window named `title`, waited for up to `seconds`; None if none came."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            w = next((w for _, w in windows() if w.get_name() == title), None)
        except GLib.Error:
            w = None
        if w is not None:
            return w
        time.sleep(0.2)
    return None


def window(title, seconds):
    w = find_window(title, seconds)
    if w is None:
        out(None)
        print("windows: " + json.dumps([[app, w.get_role_name(), w.get_name()] for app, w in windows()]), file=sys.stderr)
        return
    fields, labels = [], []
    for acc in walk(w):
        role = acc.get_role()
        if role in (Atspi.Role.TEXT, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT):
            fields.append(acc.get_name())
        elif role == Atspi.Role.LABEL:
            labels.append(acc.get_name())
    out({"role": w.get_role_name(), "fields": fields, "labels": labels})


def named(title, seconds):
    w = find_window(title, seconds)
    if w is None:
        out(None)
        return
    found = []
    for acc in walk(w):
        try:
            if acc.get_name():
                found.append([acc.get_role_name(), acc.get_name()])
        except GLib.Error:
            pass
    out(found)


def main():
    Atspi.init()
    if sys.argv[1] == "listen":
        listen(float(sys.argv[2]))
    elif sys.argv[1] == "window":
        window(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "named":
        named(sys.argv[2], float(sys.argv[3]))
    else:
        raise SystemExit(f"unknown mode {sys.argv[1]}")


if __name__ == "__main__":
    main()
