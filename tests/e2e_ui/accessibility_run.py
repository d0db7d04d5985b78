#!/usr/bin/python3
"""The program as a screen reader meets it.

Starts the real program under the display with a session bus of its own and the accessibility bridge
on, then finds what a screen reader would read by the names it reads: the connect sheet and its
controls, "Not now", the menu's "Settings…" and the Settings window's tabs, and "Quit", which ends the
program cleanly.

Usage: accessibility_run.py <quillmoor binary>

A missing prerequisite (a display, the session bus, the accessibility client) skips the run with a line
"SKIPPED: <why>" that ctest shows as skipped, or fails it when CI is set.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

INSIDE = "--inside-session"


def say(text):
    print(text, flush=True)


def missing_prerequisite():
    if not os.environ.get("DISPLAY"):
        return "no display (run under xvfb-run)"
    if not shutil.which("dbus-run-session"):
        return "dbus-run-session is not installed (dbus-bin): no session bus"
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        return "the accessibility bus (at-spi2-core) is not installed"
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        return "python3-pyatspi is not installed"
    return None


def skip_or_fail(why):
    if os.environ.get("CI"):
        say("FAILED: a prerequisite is missing (CI is set): " + why)
        sys.exit(1)
    say("SKIPPED: " + why)
    sys.exit(0)


# ---- inside the session bus


class Failure(Exception):
    pass


def walk(node, depth=0, limit=40):
    """Every node below `node`, depth first; nodes that go away while walked are passed over."""
    if node is None or depth > limit:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1, limit)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def showing(node):
    import pyatspi

    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def wait_for(what, find, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.2)
    raise Failure("not found within %d s: %s" % (seconds, what))


def find_app(pid):
    import pyatspi

    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def find(root, node_role, node_name, only_showing=True):
    """A node of that role (or any of those roles) and name."""
    roles = node_role if isinstance(node_role, tuple) else (node_role,)
    for node in walk(root):
        if role(node) in roles and name(node) == node_name and (not only_showing or showing(node)):
            return node
    return None


def find_window(app, window_name):
    """A window of the program by its title: a top-level node of the application."""
    for i in range(app.childCount):
        try:
            node = app.getChildAtIndex(i)
        except Exception:
            continue
        if name(node) == window_name and showing(node):
            return node
    return None


def press(node, what):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("press", "click", "Press", "activate", "Toggle"):
            action.doAction(i)
            return
    if action.nActions:
        action.doAction(0)
        return
    raise Failure(what + " has no action to press")


def display_answers():
    """Whether the X server DISPLAY names takes a connection now (libxcb, as the program connects)."""
    import ctypes

    xcb = ctypes.CDLL("libxcb.so.1")
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    connection = xcb.xcb_connect(None, None)
    answered = xcb.xcb_connection_has_error(connection) == 0
    xcb.xcb_disconnect(connection)
    return answered


def run(binary):
    # The run's own X server may still be coming up on a busy machine: the program is started once it
    # answers, so that a failure to reach it is the program's.
    wait_for("the display %s answering" % os.environ.get("DISPLAY"), display_answers)
    home = tempfile.mkdtemp(prefix="qm-a11y-")
    env = dict(os.environ)
    env.update({
        "QM_UITEST_HOME": os.path.join(home, "data"),
        "QM_NO_KEYRING": "1",
        "QM_REDUCE_MOTION": "1",
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "share"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_ACCESSIBILITY": "1",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    log = open(os.path.join(home, "program.log"), "wb")
    program = subprocess.Popen([binary], env=env, stdout=log, stderr=subprocess.STDOUT)
    app = None
    try:
        app = wait_for("the program on the accessibility bus", lambda: find_app(program.pid))

        # The first start: the connect sheet, its two steps' controls and its footer.
        sheet = wait_for('the connect sheet "Connect Quillmoor"',
                         lambda: find(app, "dialog", "Connect Quillmoor"))
        for node_role, node_name in (("push button", "Sign in with Plex"),
                                     (("password text", "text"), "Real-Debrid API token"),
                                     ("push button", "Connect"),
                                     ("push button", "Not now")):
            if not find(sheet, node_role, node_name):
                raise Failure('the connect sheet has no %s named "%s"' % (" or ".join(node_role) if isinstance(node_role, tuple) else node_role, node_name))
        say("found the connect sheet with Sign in with Plex, the token field, Connect and Not now")
        press(find(sheet, "push button", "Not now"), '"Not now"')
        wait_for("the connect sheet to close", lambda: not find(app, "dialog", "Connect Quillmoor"))
        say('pressed "Not now": the sheet closed')

        # The walls are named for a screen reader: the Collections wall stands from the start (the
        # Movies and TV Shows walls come with their first titles), apart from the section's button.
        buttons = ("push button", "toggle button", "radio button", "check box", "page tab", "menu item")
        wait_for("the Collections wall by its name",
                 lambda: next((node for node in walk(app)
                               if name(node) == "Collections" and role(node) not in buttons), None))
        say("found the Collections wall by its name")

        # The menu's Settings… opens the Settings window with its four tabs.
        settings_item = wait_for('the menu entry "Settings…"',
                                 lambda: find(app, "menu item", "Settings\u2026", only_showing=False))
        press(settings_item, '"Settings…"')
        window = wait_for('the Settings window', lambda: find_window(app, "Settings"))
        for tab in ("Connection", "Quality", "Activity", "About"):
            if not find(window, "page tab", tab, only_showing=False):
                raise Failure('the Settings window has no tab "%s"' % tab)
        say("opened Settings from the menu: Connection, Quality, Activity, About")

        quit_item = wait_for('the menu entry "Quit"',
                             lambda: find(app, "menu item", "Quit", only_showing=False))
        press(quit_item, '"Quit"')
        try:
            status = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure('the program did not end after "Quit"')
        if status != 0:
            raise Failure("the program ended with status %d" % status)
        say('pressed "Quit": the program ended')
    except Failure:
        if app is not None:
            say("what the reader found:")
            for node in walk(app, limit=12):
                if showing(node) and (name(node) or role(node) in ("push button", "text", "entry")):
                    say("  %s: %s" % (role(node), name(node)))
        raise
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        log.close()
        with open(os.path.join(home, "program.log"), "rb") as written:
            output = written.read().decode("utf-8", "replace")
        shutil.rmtree(home, ignore_errors=True)
        if sys.exc_info()[0] is not None:
            say("the program wrote:\n" + output[-4000:])
    return output


def inside(binary):
    output = ""
    try:
        output = run(binary)
    except Failure as failure:
        say("FAILED: " + str(failure))
        sys.exit(1)
    say("PASSED")
    if os.environ.get("QM_A11Y_VERBOSE"):
        say(output)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == INSIDE:
        inside(sys.argv[2])
        return
    if len(sys.argv) != 2:
        say("usage: accessibility_run.py <quillmoor binary>")
        sys.exit(2)
    why = missing_prerequisite()
    if why:
        skip_or_fail(why)
    # The program and this reader share a session bus of their own, with its accessibility bus.
    result = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), INSIDE,
                             sys.argv[1]], timeout=240)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()
