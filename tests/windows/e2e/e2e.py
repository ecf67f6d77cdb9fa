#!/usr/bin/python3
"""The Windows program end to end: the real usbboardtest.exe under wine, on
our MPUSBAPI.dll, clicked through its controls and typed at with xdotool, its
memo read back by probe.exe (WM_GETTEXT: wine's EDIT does not select all with
ctrl+a).

    e2e.py GROUP WINE_RUN PREFIX BIN_DIR

GROUP is one of: board (every operation, every fault, plug and unplug between
clicks), keys (the Tab cycle, Enter and Escape, typing in the memo, closing by
the system menu), binding (no DLL, a DLL without an ordinal, the creation of
the window or of one control refused by a CBT hook; USBBOARDTEST_CAPTURE, a
file it makes and one it cannot). Each group runs its cases in one session
of the program.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

CAPTION = "DEMO example for ZEMTA USB controller board"
COUNT1 = "1 device(s) with vid_04d8&pid_000c currently attached"
FAILED = "USB Operation Failed"
DUMP = ["Read 48 bytes from Pic ", ""] + [
    "".join(f"  {v:02d}" for v in range(row, min(row + 10, 48))) for row in range(0, 48, 10)
]
BUTTONS = {
    "version": "Get USB Driver Version",
    "summary": "Get Summary",
    "firmware": "Read USB Firmware Version from PIC",
    "data": "Write and Read Data",
    "led": "Switch LED 3 (CLKZ on/off",
    "close": "Close Program",
}
# What each operation logs on a working board.
GOOD = {
    "summary": [COUNT1, "Instance Index 0"],
    "firmware": ["USB Demo Firmware Version 1.0"],
    "data": DUMP,
    "led": [],
}
FAULTS = ["no-reply", "short-reply", "long-reply", "wrong-code", "stall-out", "stall-in", "gone",
          "no-access", "late"]
TAB_CYCLE = ["btnGetUSBDriverVersion", "btnClose", "btnWriteReadData", "btnGetSummary",
             "btnReadUSBFirmwareVersion", "chkSwitchLed3", "Memo1"]
CAPTION_OF = {
    "btnGetUSBDriverVersion": BUTTONS["version"],
    "btnClose": BUTTONS["close"],
    "btnWriteReadData": BUTTONS["data"],
    "btnGetSummary": BUTTONS["summary"],
    "btnReadUSBFirmwareVersion": BUTTONS["firmware"],
    "chkSwitchLed3": BUTTONS["led"],
    "Memo1": "Memo1",
}


def fault_lines(op, fault):
    """What the window logs when `fault` strikes `op`, as on the Linux bus."""
    if op == "summary":
        return [COUNT1] if fault == "no-access" else GOOD["summary"]
    if op == "led":
        return ["Error Code 31"] if fault == "stall-out" else []
    return {
        "no-reply": ["Error Code 121", FAILED],
        "late": ["Error Code 121", FAILED],
        "short-reply": [FAILED],
        "long-reply": ["Error Code 234", FAILED],
        "wrong-code": ["upper cerita is error!"],
        "stall-out": ["Error Code 31", FAILED],
        "stall-in": ["Error Code 31", FAILED],
        "gone": ["Error Code 1167", FAILED],
        "no-access": ["Failed to open data pipes."] if op == "firmware"
        else ["Failed to open out data pipe", "Failed to open in data pipe"],
    }[fault]


class Failure(Exception):
    pass


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Session:
    """One run of the program in a folder of its own, and the probe beside it."""

    def __init__(self, wine_run, prefix, exe, dll, setup=()):
        self.dir = tempfile.mkdtemp(prefix="e2e-", dir=os.path.dirname(prefix))
        shutil.copy(exe, self.dir)
        if dll:
            shutil.copy(dll, os.path.join(self.dir, "MPUSBAPI.dll"))
        self.control = os.path.join(self.dir, "control.txt")
        self.log = os.path.join(self.dir, "board.log")
        self.opened = os.path.join(self.dir, "opened.txt")
        probe = os.path.join(os.path.dirname(exe), "probe.exe")
        env = dict(os.environ, USBTEST_OPENED=self.opened)
        # xdotool on the display the prefix's programs are on (scripts/wine-run).
        with open(prefix + ".display") as f:
            env["DISPLAY"] = f.readline().strip()
        self.env = env
        self.wine_run, self.prefix = wine_run, prefix
        self.probe = subprocess.Popen([wine_run, prefix, probe], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, env=env, text=True)
        self.ask(f"env VBOARD_CONTROL {windows_path(self.control)}")
        self.ask(f"env VBOARD_LOG {windows_path(self.log)}")
        for command in setup:
            if self.ask(command) != "ok":
                raise Failure(f"the probe could not {command!r}")
        if self.ask("start " + windows_path(os.path.join(self.dir, os.path.basename(exe)))) != "ok":
            raise Failure("the program did not start")

    def ask(self, command):
        self.probe.stdin.write(command + "\n")
        self.probe.stdin.flush()
        return self.probe.stdout.readline().rstrip("\n")

    def until(self, what, check, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.02)
        raise Failure(f"timed out waiting for {what}")

    def wine(self, *args):
        subprocess.run([self.wine_run, self.prefix, *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def xdotool(self, *args):
        if subprocess.run(["xdotool", *args], env=self.env, stdout=subprocess.DEVNULL).returncode:
            raise Failure("xdotool " + " ".join(args) + " failed")

    def close(self):
        self.ask("kill")
        self.probe.stdin.close()
        self.probe.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def dismiss_box(self, what, done):
        """A user's Return on the box's OK button until done(). The box takes
        keys once it has put its focus on OK: until then a Return is lost, so
        it is pressed again."""
        def pressed():
            if done():
                return True
            self.xdotool("search", "--name", "^usbboardtest$", "windowfocus")
            self.key("Return")
            time.sleep(0.3)
            return False
        self.until(what, pressed)

    # The window.
    def shown(self):
        self.until("the window", lambda: self.ask("window") == "1")
        # No window manager: the keyboard goes where the X focus is put.
        self.xdotool("search", "--sync", "--name", f"^{CAPTION}$", "windowfocus")

    def text(self):
        return self.ask("text").replace("\\n", "\n").replace("\\\\", "\\")

    def focus(self):
        return self.ask("focus")

    def checked(self):
        return self.ask("checked") == "1"

    def click(self, caption, repeat=1):
        x, y, w, h = (int(v) for v in self.ask(f"rect {caption}").split())
        self.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "--repeat",
                     str(repeat), "--delay", "60", "1")

    def key(self, *keys):
        self.xdotool("key", "--delay", "30", *keys)

    def board(self, *lines):
        """Control lines for our DLL, taken before its next operation."""
        with open(self.control + ".new", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(self.control + ".new", self.control)

    def board_log(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def exit_code(self):
        return int(self.until("the program's exit", lambda: (lambda a: a != "running" and a)(
            self.ask("wait"))))


def appended(before, lines):
    """The memo after logging `lines`: each a new last line, except that a
    memo not ending in a line break (after the driver version, or typing)
    has that line ended first."""
    text = before
    for line in lines:
        text += line + "\n" if text == "" or text.endswith("\n") else "\n" + line
    return text


class Runner:
    def __init__(self):
        self.failures = []
        self.count = 0

    def case(self, name, fn):
        self.count += 1
        try:
            fn()
            print(f"PASS {name}")
        except Failure as e:
            self.failures.append(name)
            print(f"FAIL {name}: {e}")

    @staticmethod
    def equal(what, actual, expected):
        if actual != expected:
            raise Failure(f"{what}: got {actual!r}, expected {expected!r}")


def operate(s, op, lines):
    """Clicks op's control and checks what it appended to the memo."""
    before = s.text()
    checked = s.checked()
    s.click(BUTTONS[op])
    if op == "led":
        # The box toggles, then the handler runs; the probe is answered after.
        s.until("the check box", lambda: s.checked() != checked)
        if lines:
            s.until("the memo", lambda: s.text() != before)
    else:
        s.until("the memo", lambda: s.text() != before)
    Runner.equal(f"{op}: memo", s.text(), appended(before, lines))


def board_group(s, r):
    s.shown()
    r.case("start: memo empty and focused, box clear", lambda: (
        Runner.equal("memo", s.text(), ""), Runner.equal("focus", s.focus(), "Memo1"),
        Runner.equal("checked", s.checked(), False)))

    def version():
        s.click(BUTTONS["version"])
        s.until("the version line", lambda: s.text().startswith("USB Driver Version"))
        Runner.equal("memo", s.text(), "USB Driver Version 1.0.0.0")
    r.case("driver version replaces the memo", version)

    for op in ["summary", "firmware", "data"]:
        r.case(f"{op} on a working board", lambda op=op: operate(s, op, GOOD[op]))

    def led(on):
        operate(s, "led", [])
        s.until("the LED", lambda: any(f"LED 3 {'on' if on else 'off'}" in l
                                        for l in s.board_log()[-1:]))
    r.case("LED on", lambda: led(True))
    r.case("LED off", lambda: led(False))

    for op in ["summary", "firmware", "data", "led"]:
        for fault in FAULTS:
            def run(op=op, fault=fault):
                s.board(f"fault 0 {fault} {'always' if fault == 'no-access' else 'once'}")
                operate(s, op, fault_lines(op, fault))
                # Over: the operation works again without a restart.
                s.board("clear 0", "plug 0")
                operate(s, op, GOOD[op])
            r.case(f"{op}, {fault}, then working again", run)

    def late_then_each_its_own():
        # The click that meets the late reply fails; each click after it shows
        # its own answer. The version changes before each firmware click, so
        # that an answer one click behind shows.
        s.board("fault 0 late once")
        operate(s, "firmware", fault_lines("firmware", "late"))
        for n in range(1, 4):
            s.board(f"version 1.{n}")
            operate(s, "firmware", [f"USB Demo Firmware Version 1.{n}"])
            operate(s, "data", DUMP)
            on = not s.checked()
            operate(s, "led", [])
            s.until("the LED", lambda on=on: any(f"LED 3 {'on' if on else 'off'}" in l
                                                  for l in s.board_log()[-1:]))
    r.case("a late reply, then three clicks of each operation, each its own", late_then_each_its_own)

    def unplugged():
        s.board("unplug 0")
        operate(s, "summary", ["No device found"])
        operate(s, "firmware", ["Failed to open data pipes."])
        operate(s, "data", ["Failed to open out data pipe", "Failed to open in data pipe"])
        s.board("plug 0")
        operate(s, "summary", GOOD["summary"])
        s.board("add")
        operate(s, "summary", ["2 device(s) with vid_04d8&pid_000c currently attached",
                               "Instance Index 0", "Instance Index 1"])
    r.case("unplug, plug and a second board between clicks", unplugged)

    def web():
        # A double-click opens the page once; winebrowser hands the address
        # to the browser the prefix names, which writes it down.
        s.wine("reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d",
               os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser.sh"), "/f")
        s.click("www.zemta.com", repeat=2)
        s.until("the page", lambda: os.path.exists(s.opened))
        time.sleep(1)
        with open(s.opened) as f:
            Runner.equal("pages opened", f.read().splitlines(), ["https://www.zemta.com/"])
    r.case("double-click on the web label opens the page once", web)

    def close():
        before = s.text()
        s.click(BUTTONS["close"])
        Runner.equal("exit code", s.exit_code(), 0)
        Runner.equal("memo untouched on the way", before != "", True)
    r.case("Close Program ends the program", close)


def keys_group(s, r):
    s.shown()

    def cycle():
        for name in TAB_CYCLE:
            s.key("Tab")
            s.until(f"focus on {name}", lambda name=name: s.focus() == CAPTION_OF[name])
        for name in reversed(TAB_CYCLE[:-1]):
            s.key("shift+Tab")
            s.until(f"focus on {name}", lambda name=name: s.focus() == CAPTION_OF[name])
        s.key("shift+Tab")
        s.until("focus back on the memo", lambda: s.focus() == "Memo1")
        Runner.equal("memo", s.text(), "")
    r.case("Tab cycles in the layout's order, Shift+Tab back", cycle)

    def to(name):
        for _ in TAB_CYCLE:
            if s.focus() == CAPTION_OF[name]:
                return
            s.key("Tab")
            time.sleep(0.05)
        s.until(f"focus on {name}", lambda: s.focus() == CAPTION_OF[name])

    def nothing_then_tab(name, key):
        # Keys are taken in order: once the Tab after it has moved the focus,
        # the key before it has had its effect, if any.
        to(name)
        before, checked = s.text(), s.checked()
        s.key(key, "Tab")
        following = TAB_CYCLE[(TAB_CYCLE.index(name) + 1) % len(TAB_CYCLE)]
        s.until("the Tab after it", lambda: s.focus() == CAPTION_OF[following])
        Runner.equal("memo", s.text(), before)
        Runner.equal("checked", s.checked(), checked)
        Runner.equal("window", s.ask("window"), "1")

    for name in ["Memo1", "btnClose", "btnGetSummary", "chkSwitchLed3"]:
        r.case(f"Escape on {name} does nothing", lambda name=name: nothing_then_tab(name, "Escape"))
    for key in ["Return", "KP_Enter"]:
        r.case(f"{key} on the check box does nothing",
               lambda key=key: nothing_then_tab("chkSwitchLed3", key))

    def enter(name, key, expect):
        to(name)
        before = s.text()
        s.key(key)
        s.until("the memo", lambda: s.text() != before)
        Runner.equal("memo", s.text(), expect(before))
    r.case("Return presses Get USB Driver Version",
           lambda: enter("btnGetUSBDriverVersion", "Return",
                         lambda _: "USB Driver Version 1.0.0.0"))
    r.case("keypad Enter presses Get Summary",
           lambda: enter("btnGetSummary", "KP_Enter", lambda b: appended(b, GOOD["summary"])))
    r.case("Return presses Read USB Firmware Version",
           lambda: enter("btnReadUSBFirmwareVersion", "Return",
                         lambda b: appended(b, GOOD["firmware"])))

    def space_on_box():
        to("chkSwitchLed3")
        s.key("space")
        s.until("the check box", lambda: s.checked())
        s.until("the LED", lambda: any("LED 3 on" in l for l in s.board_log()))
    r.case("Space toggles the check box and the LED", space_on_box)

    def typed():
        to("Memo1")
        s.key("ctrl+End")
        before = s.text()
        s.xdotool("type", "--delay", "30", "typed")
        s.key("Return")
        s.until("the line break", lambda: s.text() == before + "typed\n")
        # The next line follows the typed one directly.
        to("btnReadUSBFirmwareVersion")
        s.key("Return")
        s.until("the memo", lambda: s.text() != before + "typed\n")
        Runner.equal("memo", s.text(), appended(before + "typed\n", GOOD["firmware"]))
    r.case("Return in the memo is a line break", typed)

    def taskbar():
        # The program file's name, as the platform's application object
        # shows it; the window keeps its caption.
        Runner.equal("taskbar", s.ask("taskbar"), "usbboardtest")
        s.xdotool("search", "--sync", "--name", f"^{CAPTION}$")
    r.case("the taskbar and Alt+Tab show the program file's name", taskbar)

    def system_close():
        s.key("alt+F4")
        Runner.equal("exit code", s.exit_code(), 0)
    r.case("the system menu's Close ends the program", system_close)


def binding_group(wine_run, prefix, bin_dir, r):
    exe = os.path.join(bin_dir, "usbboardtest.exe")
    dll = os.path.join(bin_dir, "MPUSBAPI.dll")
    hook = f"hook {windows_path(os.path.join(bin_dir, 'refuse.dll'))}"
    # The name, the setup (the DLL in the folder, the probe's commands first),
    # and what the box must say.
    cases = [
        ("no MPUSBAPI.dll", None, [], ["MPUSBAPI.dll could not be loaded"]),
        ("a DLL without ordinal 3", os.path.join(bin_dir, "binding", "lacking3", "MPUSBAPI.dll"),
         [], ["ordinal 3"]),
        ("a DLL without ordinal 7", os.path.join(bin_dir, "binding", "lacking7", "MPUSBAPI.dll"),
         [], ["ordinal 7"]),
    ]
    # One creation refused by the system, from outside the program.
    for window, name in [("TForm", "The window frmUsbTest"), ("EDIT", "control Memo1"),
                         ("Get Summary", "control btnGetSummary"),
                         ("TPanel", "control Panel1"), ("Tarnwick.hex", "control Label7")]:
        cases.append((f"the {window} window refused", dll,
                      [f"env USBTEST_REFUSE {window}", hook],
                      [f"{name} could not be created (error 8: "]))
    for name, dll, setup, message in cases:
        def run(dll=dll, setup=setup, message=message):
            s = Session(wine_run, prefix, exe, dll, setup)
            try:
                box = s.until("the message box", lambda: (lambda b: b != "-" and b)(s.ask("box")))
                for part in message:
                    if part not in box:
                        raise Failure(f"the box says {box!r}, not {part!r}")
                Runner.equal("window", s.ask("window"), "0")
                s.dismiss_box("the box to go", lambda: s.ask("wait") != "running")
                Runner.equal("exit code", s.exit_code(), 1)
            finally:
                s.close()
        r.case(f"binding: {name}: a box naming it, then exit code 1", run)


def capture_cases(wine_run, prefix, bin_dir, r):
    exe = os.path.join(bin_dir, "usbboardtest.exe")
    dll = os.path.join(bin_dir, "MPUSBAPI.dll")

    # Slashes: the probe reads a backslash back doubled. A file that cannot
    # be written is told as one that cannot be made, once: the window then
    # runs without it, and its exchanges ask nothing more.
    for case, where, parts in (
            ("made", "Z:/no/such/folder/session.pcap",
             ['cannot create the capture file "Z:/no/such/folder/session.pcap": ',
              "; running without capture"]),
            ("written (a full disk)", "Z:/dev/full",
             ['cannot write the capture file "Z:/dev/full": ', "; the capture stops there"])):
        def unwritable(where=where, parts=parts):
            s = Session(wine_run, prefix, exe, dll, [f"env USBBOARDTEST_CAPTURE {where}"])
            try:
                box = s.until("the message box",
                              lambda: (lambda b: b != "-" and b)(s.ask("box")))
                for part in parts:
                    if part not in box:
                        raise Failure(f"the box says {box!r}, not {part!r}")
                Runner.equal("window before the box goes", s.ask("window"), "0")
                s.dismiss_box("the window after the box", lambda: s.ask("window") == "1")
                s.shown()
                s.click(BUTTONS["firmware"])
                s.until("the version line", lambda: "USB Demo Firmware Version" in s.text())
                Runner.equal("a box after the exchange", s.ask("box"), "-")
            finally:
                s.close()
        r.case(f"capture: a file that cannot be {case}: a box before the window, then the window",
               unwritable)

    def recorded():
        folder = tempfile.mkdtemp(prefix="e2e-capture-", dir=os.path.dirname(prefix))
        path = os.path.join(folder, "session.pcap")
        s = Session(wine_run, prefix, exe, dll, [f"env USBBOARDTEST_CAPTURE {windows_path(path)}"])
        try:
            s.shown()
            s.click(BUTTONS["firmware"])
            s.until("the version line", lambda: "USB Demo Firmware Version" in s.text())
            payloads = subprocess.run(
                ["tshark", "-r", path, "--disable-protocol", "usbboard", "-T", "fields",
                 "-e", "usb.urb_type", "-e", "usb.endpoint_address", "-e", "usb.capdata"],
                capture_output=True, text=True).stdout.split("\n")
            Runner.equal("records", [p for p in payloads if p], [
                "'S'\t0x01\t0002", "'C'\t0x01\t", "'S'\t0x81\t", "'C'\t0x81\t00020001"])
        finally:
            s.close()
            shutil.rmtree(folder, ignore_errors=True)
    r.case("capture: the window records its exchange into the file", recorded)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    group, wine_run, prefix, bin_dir = sys.argv[1:]
    r = Runner()
    start = time.monotonic()
    if group == "binding":
        binding_group(wine_run, prefix, bin_dir, r)
        capture_cases(wine_run, prefix, bin_dir, r)
    else:
        s = Session(wine_run, prefix, os.path.join(bin_dir, "usbboardtest.exe"),
                    os.path.join(bin_dir, "MPUSBAPI.dll"))
        try:
            {"board": board_group, "keys": keys_group}[group](s, r)
        except Failure as e:
            r.failures.append(f"session: {e}")
            print(f"FAIL session: {e}")
        finally:
            s.close()
    print(f"{r.count} cases, {len(r.failures)} failed, {time.monotonic() - start:.1f} s")
    sys.exit(1 if r.failures else 0)


main()
