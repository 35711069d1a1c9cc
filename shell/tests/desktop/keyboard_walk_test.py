#!/usr/bin/env python3
"""A clerk's day by keyboard alone in the real window: set-up, an import, an election created and
activated, a search and a mark at the desk, a backup, a restore, lock and unlock. After every
action the focused element must be shown, drawn with its focus ring, and never the page's body;
Tab from there must reach a control.

    keyboard_walk_test.py --program <tovana-desktop-automation> --shots <folder>

The window, its display server and the program's test hooks are those of window_test.py. Keys are
typed with xdotool into the window as a user types them; scripts only read where focus is.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

from window_test import Desktop, Failure, check

EMAIL, PASSWORD = "ada.clerk@example.org", "Correct-horse-42"

# The focused element: what it is, and whether a user can see where the next key goes.
FOCUSED = """
    const at = document.activeElement;
    if (!document.hasFocus()) return {where: 'outside the page'};
    if (!at || at === document.body) return {where: 'body'};
    const style = getComputedStyle(at);
    const label = at.labels && at.labels[0] ? at.labels[0].textContent : '';
    // a bare input inside a framed control (the searches) draws its ring on the frame
    const holder = style.outlineStyle === 'none' && at.parentElement ? getComputedStyle(at.parentElement) : style;
    return {
      where: at.tagName.toLowerCase() + ' ' + (at.getAttribute('aria-label') || label || at.textContent).trim(),
      shown: at.getClientRects().length > 0 && style.visibility !== 'hidden' && !at.disabled,
      // a heading that took the focus by script is underlined rather than ringed
      ring: at.matches(':focus-visible') && (/^H[12]$/.test(at.tagName)
        ? style.textDecorationLine.includes('underline') && parseFloat(style.textDecorationThickness) >= 2
        : holder.outlineStyle !== 'none' && parseFloat(holder.outlineWidth) >= 2),
    };
"""


def focused(d):
    return d.eval(FOCUSED)


def key(d, *names):
    for name in names:
        d.x("xdotool", "key", name)


def type_text(d, text):
    d.x("xdotool", "type", "--delay", "15", text)


def expect_focus(d, step, want, timeout=60):
    """Waits until focus is on an element whose text matches `want` (a regular expression), shown and
    ringed; a screenshot is taken either way."""
    deadline = time.time() + timeout
    seen = None
    while time.time() < deadline:
        seen = focused(d)
        if re.fullmatch(want, seen["where"], re.S) and seen.get("shown") and seen.get("ring"):
            d.shot(step)
            print(f"{step}: focus on {seen['where'][:80]!r}")
            return
        time.sleep(0.1)
    d.shot(f"{step}-lost")
    raise Failure(f"after {step}: focus is on {json.dumps(seen)[:300]}, not a shown, ringed {want!r}")


def tab_to(d, want, limit=80, name="Tab"):
    """Presses Tab (or `name`) until focus is on an element whose text matches `want`."""
    for _ in range(limit):
        where = focused(d)["where"]
        if re.fullmatch(want, where, re.S):
            return
        key(d, name)
        # the key reaches the page a little after xdotool sent it
        d.wait_for("return %s !== %s" % (FOCUSED_WHERE, json.dumps(where)), timeout=10, what="Tab to move focus")
    raise Failure(f"{name} never reached {want!r}")


# The first control of the page area that Tab stops at, named as FOCUSED names it.
FIRST_CONTROL = """
    const stops = document.querySelectorAll(".app-content :is(button, input, select, textarea, a[href], [tabindex='0'])"
      + ":not(:disabled):not([tabindex='-1'])");
    const at = [...stops].find((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
    if (!at) return 'none';
    const label = at.labels && at.labels[0] ? at.labels[0].textContent : '';
    return at.tagName.toLowerCase() + ' ' + (at.getAttribute('aria-label') || label || at.textContent).trim();
"""


def sidebar_choices(d):
    """Each sidebar choice, made with Return, leaves the focus in its page: on the heading, from which
    one Tab reaches the page's first control, or at the desk in its search."""
    for label in ("Voters", "Imports", "Election", "Reports", "Audit", "Tovana Cloud", "Settings", "Overview"):
        tab_to(d, r"button " + re.escape(label) + r"(PLUS)?", limit=40, name="shift+Tab")
        key(d, "Return")
        slug = label.lower().replace(" ", "-")
        if label == "Election":
            expect_focus(d, f"20-sidebar-{slug}", r"input Registration number or voter name")
            continue
        expect_focus(d, f"20-sidebar-{slug}", r"h1 .+")
        key(d, "Tab")
        d.wait_for("return %s !== 'h1' && !%s.startsWith('h1 ')" % (FOCUSED_WHERE, FOCUSED_WHERE), timeout=10,
                   what="Tab to leave the heading")
        first = d.eval(FIRST_CONTROL)
        check(focused(d)["where"] == first, f"one Tab from the {label} heading reached {focused(d)['where']!r}, not {first!r}")


FOCUSED_WHERE = "(() => { %s })().where" % FOCUSED


def field(label):
    """A text field's focused form, by its label."""
    return r"(input|textarea) " + re.escape(label)


def fill(d, label, text):
    tab_to(d, field(label))
    key(d, "ctrl+a")
    type_text(d, text)
    d.wait_for("return document.activeElement.value === %s" % json.dumps(text), timeout=30, what=f"{label} typed")


def other_window(d, main, timeout=60):
    """A visible window of the program other than the main one (a file chooser or a question)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for w in d.x("xdotool", "search", "--onlyvisible", "--pid", str(d.proc.pid), check_rc=False).split():
            if w != main and d.width_or_zero(w) > 100:
                d.x("xdotool", "windowfocus", "--sync", w)
                return w
        time.sleep(0.1)
    raise Failure("no dialog appeared")


def dialog_focus(d, window, want, what, timeout=60):
    """Waits until the focused widget of the program's window `window` passes `want`."""
    title = d.x("xdotool", "getwindowname", window, check_rc=False).strip()
    deadline = time.time() + timeout
    focused = None
    while time.time() < deadline:
        focused = d.request("focus", title=title)["value"]
        if focused and want(focused):
            return
        time.sleep(0.05)
    raise Failure(f"{title!r}: {what} (focused: {focused})")


def choose_file(d, main, path):
    """In the file chooser that is open: the path typed into its location field, then Return."""
    chooser = other_window(d, main)
    dialog_focus(d, chooser, lambda f: True, "the chooser never took the focus")
    key(d, "ctrl+l")
    dialog_focus(d, chooser, lambda f: "text" in f, "its location field never took the focus")
    type_text(d, path)
    dialog_focus(d, chooser, lambda f: f.get("text", "").startswith(path), f"{path!r} was not typed")
    time.sleep(0.3)  # the field's completion of a name that is there already, as in the save dialog
    key(d, "Return")
    d.x("xdotool", "windowfocus", "--sync", main, check_rc=False)


def workbook(path, rows):
    # Debian's Python, which has openpyxl (scripts/bootstrap installs it)
    subprocess.run(["/usr/bin/python3", "-c", """
import sys
from openpyxl import Workbook
book = Workbook()
sheet = book.active
sheet.append(["regnum", "regDate", "pa", "lastName", "firstName", "street"])
for n in range(1, int(sys.argv[2]) + 1):
    sheet.append(["W-%04d" % n, "2024-03-01", "PA %d" % (n % 12 + 1), "Last%d" % n, "First%d" % n, "%d Hill Street" % n])
book.save(sys.argv[1])
""", path, str(rows)], check=True, timeout=120)


def walk(d):
    main = d.window_id()
    d.ready_runtime()
    d.wait_step("Step 1 of 5 Welcome")
    d.x("xdotool", "windowfocus", "--sync", main)

    # Set-up: the scope is one Tab stop whose arrow keys choose.
    tab_to(d, r"button Begin setup.*")
    key(d, "Return")
    d.wait_step("Step 2")
    expect_focus(d, "1-setup-organisation", field("Organization"))
    type_text(d, "Northfield Electoral Office")
    fill(d, "Workspace name", "Northfield Register")
    key(d, "Tab")
    expect_focus(d, "2-setup-scope", r"button Division")
    key(d, "Right")
    expect_focus(d, "3-setup-scope-moved", r"button Municipality")
    check(d.eval("return document.activeElement.getAttribute('aria-checked')") == "true", "the arrow key did not choose")
    key(d, "Tab")
    expect_focus(d, "4-setup-scope-name", field("Municipality name"))
    type_text(d, "Northfield")
    key(d, "Return")
    d.wait_step("Step 3")
    expect_focus(d, "5-setup-administrator", field("Full name"))
    type_text(d, "Ada Clerk")
    fill(d, "Email address", EMAIL)
    fill(d, "Password", PASSWORD)
    fill(d, "Confirm password", PASSWORD)
    key(d, "Return")
    d.wait_step("Step 4")
    tab_to(d, r"button Continue.*")
    key(d, "Return")
    d.wait_step("Step 5")
    tab_to(d, r"button Create workspace.*")
    key(d, "Return")
    expect_focus(d, "6-workspace", r"h1 Northfield Register")

    # An import, from the overview's card.
    book = os.path.join(d.tmp, "register.xlsx")
    workbook(book, 3000)
    tab_to(d, r"button Import an Excel list.*")
    key(d, "Return")
    expect_focus(d, "7-imports", r"h1 Bring in a voter list")
    tab_to(d, r"button Choose an XLSX workbook.*")
    key(d, "Return")
    other_window(d, main)
    filters = d.request("filters", title="Open")["value"]
    if filters != ["Excel workbook"]:
        raise Failure(f"the workbook chooser's filters: {filters}")
    choose_file(d, main, book)
    d.wait_for("return !!document.querySelector('.file-drop.is-selected')", what="the chosen workbook")
    tab_to(d, r"button Process workbook")
    key(d, "Return")
    expect_focus(d, "8-import-started", r"h2 register\.xlsx")
    d.wait_for("return document.querySelector('.job-result .status-chip')?.textContent === 'Completed'", timeout=120,
               what="the import to complete")

    # An election created and activated.
    tab_to(d, r"button Election")
    key(d, "Return")
    d.wait_for("return !!document.querySelector('.first-election')", what="the election desk")
    fill(d, "Election name", "Council 2026")
    key(d, "Return")
    expect_focus(d, "9-election-created", r"button Activate election")
    key(d, "Return")
    expect_focus(d, "10-election-active", r"h2 Council 2026")

    # The desk: five voters in a row by number, each with the number, Tab and Enter. After a mark the
    # search holds the focus with its text selected, so a stray Enter there corrects nothing and the
    # next number replaces the last.
    tab_to(d, r"input Registration number or voter name")
    for n in range(7, 12):
        number = "W-%04d" % n
        type_text(d, number)
        d.wait_for("return [...document.querySelectorAll('.clerk-results article')].some((a) => "
                   "a.querySelector('small').textContent.startsWith(%s + ' ') && "
                   "[...a.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Mark voted' && !b.disabled))"
                   % json.dumps(number), what=f"{number} found")
        key(d, "Tab")
        expect_focus(d, f"11-mark-{n}", r"button Mark voted")
        key(d, "Return")
        expect_focus(d, f"12-marked-{n}", r"input Registration number or voter name")
        check(d.eval("const s = document.activeElement; return s.selectionStart === 0 && s.selectionEnd === s.value.length "
                     "&& s.value === %s" % json.dumps(number)), f"the search does not hold {number} selected")
        key(d, "Return")
    d.wait_for("return document.querySelectorAll('.turnout-card strong')[1]?.textContent === '5'", what="five voters marked")
    time.sleep(0.5)  # a question the stray Enter opened would be shown by now
    windows = d.x("xdotool", "search", "--onlyvisible", "--pid", str(d.proc.pid), check_rc=False).split()
    check([w for w in windows if w != main and d.width_or_zero(w) > 100] == [], "a stray Enter opened a question")
    check(d.eval("return document.querySelectorAll('.clerk-results .marked-label').length") == 1,
          "the last voter is not shown marked")

    # A backup through the save dialog.
    backup = os.path.join(d.tmp, "ward.tovana-backup")
    tab_to(d, r"button Settings")
    key(d, "Return")
    tab_to(d, r"button Choose location and back up")
    key(d, "Return")
    d.type_file_name(other_window(d, main), backup)
    d.x("xdotool", "windowfocus", "--sync", main, check_rc=False)
    d.wait_for("return document.querySelector('.backup-panel .notice--success')?.textContent.startsWith("
               "'Encrypted backup created')", what="the backup's outcome")
    expect_focus(d, "13-backup", r"button Choose location and back up")
    check(d.eval("const n = document.querySelector('.backup-panel .notice--success').getBoundingClientRect();"
                 "return n.top >= 0 && n.bottom <= innerHeight"), "the backup's outcome is out of view")

    # A restore of that backup, confirmed in the program's question.
    tab_to(d, r"button Select a \.tovana-backup file.*")
    key(d, "Return")
    choose_file(d, main, backup)
    d.wait_for("return document.querySelector('.restore-select strong')?.textContent === 'Backup selected'",
               what="the chosen backup")
    fill(d, "Backup administrator password", PASSWORD)
    key(d, "Tab")
    expect_focus(d, "14-review", r"button Review and restore")
    key(d, "Return")
    question = other_window(d, main)
    dialog_focus(d, question, lambda f: True, "the question never took the focus")
    key(d, "alt+y")
    d.x("xdotool", "windowfocus", "--sync", main, check_rc=False)
    expect_focus(d, "15-restored", r"div Backup restored and verified\.")
    check(d.eval("const n = document.querySelector('.backup-panel .notice--success').getBoundingClientRect();"
                 "return n.top >= 0 && n.bottom <= innerHeight"), "the restore's outcome is out of view")
    for name in ("Tab", "shift+Tab"):
        before = focused(d)["where"]
        key(d, name)
        d.wait_for("return %s !== %s" % (FOCUSED_WHERE, json.dumps(before)), timeout=10, what=f"{name} to move")
        seen = focused(d)
        check(seen.get("shown") and seen.get("ring"), f"{name} after the restore reached {json.dumps(seen)}")
    d.x("xdotool", "windowsize", main, "760", "700")
    d.wait_for("return innerWidth === 760 && document.querySelector('.app-sidebar').getBoundingClientRect().right <= 0",
               what="the window at 760 px")
    d.eval("document.querySelector('.backup-panel .notice--success').scrollIntoView({block: 'center'}); return null;")
    d.shot("16-restored-760")
    d.x("xdotool", "windowsize", main, "1180", "760")
    d.wait_for("return innerWidth === 1180", what="the window at 1180 px")

    # Lock and unlock.
    tab_to(d, r"button Lock workspace")
    key(d, "Return")
    d.wait_for("return !!document.querySelector('.unlock-submit')", what="the unlock screen")
    expect_focus(d, "17-locked", field("Administrator email"))
    type_text(d, EMAIL)
    fill(d, "Password", PASSWORD)
    key(d, "Return")
    expect_focus(d, "18-unlocked", r"h1 Northfield Register")
    sidebar_choices(d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--shots", default="")
    a = ap.parse_args()
    d = Desktop(a.program, a.shots, "keyboard_walk")
    try:
        walk(d)
    except Failure as e:
        print(f"FAILED keyboard_walk: {e}", file=sys.stderr)
        print("---- program's standard error (tail)\n" + d.stderr_text()[-4000:], file=sys.stderr)
        return 1
    finally:
        d.stop()
    print("passed keyboard_walk")
    return 0


if __name__ == "__main__":
    sys.exit(main())
