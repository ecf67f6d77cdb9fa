#!/usr/bin/env python3
"""usbboard's cases, on the virtual boards: the launcher's on Linux, our
MPUSBAPI.dll under wine on Windows (--wine PREFIX). Reports are read with
json and junitparser, and the JUnit file is validated against junit.xsd.

    cli_cases.py USBBOARD VBOARD GROUP            (Linux)
    cli_cases.py USBBOARD --wine PREFIX GROUP     (Windows)
"""
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import junitparser

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK_STEPS = ["open", "firmware", "data", "led on", "led off"]


@dataclass
class Rig:
    """Boards, their firmware and faults; run as the launcher's options or as
    the DLL's VBOARD_SETUP lines."""
    boards: int = 1
    firmware: str = ""
    faults: list = field(default_factory=list)  # (kind, mode, board)
    unplugged: bool = False  # every board taken off the bus before the run
    launcher: list = field(default_factory=list)  # the launcher's own options (Linux)


class Runner:
    def __init__(self, usbboard, vboard=None, wine=None):
        self.usbboard = usbboard
        self.vboard = vboard
        self.wine = wine

    def run(self, rig, args, timeout=120, env_extra=None, stdout=None, file_limit=None):
        """stdout: a descriptor for usbboard's stdout, SIGPIPE left ignored;
        file_limit: the size past which usbboard's writes fail as on a full
        disk (RLIMIT_FSIZE; Linux, whose launcher is not held to it)."""
        cmd, env = self.command(rig, args, file_limit)
        env.update(env_extra or {})
        p = subprocess.run(cmd, stdout=stdout if stdout is not None else subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=timeout,
                           restore_signals=stdout is None)
        out = (p.stdout or b"").decode().replace("\r\n", "\n")
        return p.returncode, out, p.stderr.decode()

    def command(self, rig, args, file_limit=None):
        if rig is None:  # arguments only, no bus at all
            cmd = self.base() + args
            env = dict(os.environ)
            if self.wine:
                env.update(VBOARD_SETUP="unplug 0", VBOARD_CONTROL="")
        elif self.wine:
            lines = ["add" for _ in range(rig.boards - 1)]
            if rig.firmware:
                lines.append("version all " + rig.firmware)
            lines += [f"fault {b} {k} {m}" for k, m, b in rig.faults]
            if rig.unplugged:
                lines.append("unplug all")
            env = dict(os.environ, VBOARD_SETUP=";".join(lines), VBOARD_CONTROL="")
            cmd = self.base() + args
        else:
            cmd = [self.vboard, "--boards", str(rig.boards)] + rig.launcher
            if rig.firmware:
                cmd += ["--firmware", rig.firmware]
            cmd += [f"--fault={k}:{m}@{b}" for k, m, b in rig.faults]
            env = dict(os.environ)
            if rig.unplugged:
                # The launcher acts on a control line shortly after it comes:
                # wait until the survey sees no board, then check.
                script = ('echo "unplug all" > "$VBOARD_CONTROL"; i=0; '
                          'while "$0" list >/dev/null 2>&1; [ $? != 3 ] && [ $i -lt 100 ]; '
                          'do i=$((i+1)); sleep 0.05; done; exec "$0" "$@"')
                cmd += ["--", "sh", "-c", script, self.usbboard] + args
            else:
                cmd += ["--", self.usbboard] + args
        if file_limit is not None:
            assert not self.wine and not rig.unplugged
            at = cmd.index(self.usbboard)
            cmd[at:at + 1] = [sys.executable, "-c", LIMITED, str(file_limit), self.usbboard]
        return cmd, env

    def base(self):
        if self.wine:
            return [os.path.join(HERE, "../../scripts/wine-run"), self.wine, self.usbboard]
        return [self.usbboard]


# Runs argv[2:] with its writes failing past argv[1] bytes of a file, as on
# a disk that is full there.
LIMITED = ("import os, resource, signal, sys; n = int(sys.argv[1]); "
           "resource.setrlimit(resource.RLIMIT_FSIZE, (n, n)); "
           "signal.signal(signal.SIGXFSZ, signal.SIG_IGN); os.execv(sys.argv[2], sys.argv[2:])")

failures = []
ANY = object()  # a field not looked at


def expect(case, what, ok):
    if not ok:
        failures.append(f"{case}: {what}")


def check_json(case, r, rig, args, status, failed=(), step=None, error=ANY, code=ANY,
               firmware="1.0", runs=1, serials=True):
    rc, out, err = r.run(rig, args + ["--json"])
    expect(case, f"exit status {rc}, wanted {status}; stderr: {err[-300:]}", rc == status)
    try:
        doc = json.loads(out)
    except json.JSONDecodeError as e:
        expect(case, f"stdout is not JSON ({e}): {out[:200]!r}", False)
        return None
    boards = doc["boards"]
    summary = doc["summary"]
    expect(case, f"summary {summary}", summary["failed_boards"] == list(failed) and
           summary["boards"] == len(boards) and
           summary["passed"] == len(boards) - len(failed) and summary["exit_status"] == rc)
    for b in boards:
        bad = b["index"] in failed
        expect(case, f"board {b['index']} passed={b['passed']} "
               f"{[(s['name'], s['error']) for s in b['steps'] if s['error']]}",
               b["passed"] == (not bad))
        expect(case, f"board {b['index']} runs {b['runs']}", b["runs"] == runs)
        if serials and rig is not None and not r.wine and b["steps"][0]["passed"]:
            expect(case, f"board {b['index']} serial {b['serial']}",
                   b["serial"] == "VB%04d" % (b["index"] + 1) and b["bus"] == 99)
        if r.wine:
            expect(case, "serial without an inventory", b["serial"] is None)
        if not bad:
            expect(case, f"board {b['index']} firmware {b['firmware']}", b["firmware"] == firmware)
            expect(case, f"board {b['index']} steps",
                   all(s["passed"] and s["error"] is None for s in b["steps"]))
            continue
        names = [s["name"] for s in b["steps"]]
        failing = [s for s in b["steps"] if s["status"] == "failed"]
        failing_names = [s["name"] for s in failing]
        expect(case, f"board {b['index']} failed steps {[(s['name'], s['error']) for s in failing]}",
               failing_names == [step] if runs == 1 else step in failing_names)
        for s in [s for s in failing if s["name"] == step][:1]:
            expect(case, f"board {b['index']} error {s['error']!r}, wanted {error!r}",
                   error is ANY or s["error"] == error)
            expect(case, f"board {b['index']} code {s['code']}, wanted {code}",
                   code is ANY or s["code"] == code)
            after = names[names.index(step) + 1:]
            expect(case, "steps after the failure skipped", runs > 1 or
                   all(x["status"] == "skipped" for x in b["steps"] if x["name"] in after))
    return doc


# A fault on one board among several: which step fails and with what lines.
FAULTS = [
    # kind, failing step, error, code
    ("wrong-code", "firmware", "upper cerita is error!", None),
    ("short-reply", "firmware", "USB Operation Failed", None),
    ("long-reply", "firmware", "Error Code 234; USB Operation Failed", 234),
    ("no-reply", "firmware", "Error Code 121; USB Operation Failed", 121),
    ("late", "firmware", "Error Code 121; USB Operation Failed", 121),
    ("stall-in", "firmware", "Error Code 31; USB Operation Failed", 31),
    ("stall-out", "firmware", "Error Code 31; USB Operation Failed", 31),
    ("gone", "firmware", "Error Code 1167; USB Operation Failed", 1167),
    ("no-access", "open",
     "Failed to open out data pipe; Error Code 5; Failed to open in data pipe", 5),
]


def group_healthy(r):
    check_json("healthy 4", r, Rig(boards=4), ["check", "--all"], 0)
    check_json("healthy one", r, Rig(boards=3), ["check", "--board", "2"], 0)
    check_json("firmware 2.15", r, Rig(boards=2, firmware="2.15"), ["firmware", "--all"], 0,
               firmware="2.15")
    doc = check_json("data", r, Rig(), ["data"], 0, firmware=None)
    if doc:
        lines = doc["boards"][0]["steps"][1]["lines"]
        expect("data", f"rows {lines}", lines[0] == "Read 48 bytes from Pic " and
               lines[2].split() == ["%02d" % i for i in range(10)] and len(lines) == 7)
    rc, out, _ = r.run(Rig(boards=2), ["check", "--all"])
    expect("text", f"summary line in {out!r}", rc == 0 and out.endswith("2 of 2 boards passed\n"))
    rc, out, _ = r.run(Rig(), ["firmware"])
    expect("firmware text", repr(out), rc == 0 and out == "USB Demo Firmware Version 1.0\n")
    rc, out, _ = r.run(Rig(), ["version"])
    expect("version", repr(out), rc == 0 and out.startswith("USB Driver Version "))
    for state in ("on", "off"):
        rc, out, err = r.run(Rig(), ["led", state])
        expect(f"led {state}", f"{rc} {out!r}", rc == 0 and out == "")
        if not r.wine and state == "on":
            expect(f"led {state}", "the board's LED", f"board 0: LED 3 {state}" in err)
    rc, out, _ = r.run(Rig(boards=3, faults=[("no-access", "always", 1)]), ["list"])
    rows = out.splitlines()
    expect("list", repr(out), rc == 1 and len(rows) == 4 and rows[2].startswith("1 ") and
           rows[2].endswith("does not open: Error Code 5") and rows[1].endswith("opens"))


def group_faults(r):
    for kind, step, error, code in FAULTS:
        # Our DLL cannot say where a board sits, so a board that leaves
        # renumbers those after it for good: there, it is the last one.
        bad = 4 if r.wine and kind == "gone" else 2
        check_json(f"fault {kind}", r, Rig(boards=5, faults=[(kind, "always", bad)]),
                   ["check", "--all"], 1, failed=[bad], step=step, error=error, code=code)
    # Unplugged in the middle of the check: the runs after it cannot open.
    bad = 2 if r.wine else 1
    rig = Rig(boards=3, faults=[("gone", "once", bad)])
    doc = check_json("unplug mid-check", r, rig, ["check", "--all", "--repeat", "3"], 1,
                     failed=[bad], step="open", runs=3)
    if doc:
        b = doc["boards"][bad]
        expect("unplug mid-check", f"{b['failed_runs']}", b["failed_runs"] == 3)
        first = b["steps"][1]
        expect("unplug mid-check", f"{first}", first["error"] ==
               "Error Code 1167; USB Operation Failed" and first["failures"] == 1)
    rc, out, _ = r.run(Rig(boards=5, faults=[("no-reply", "always", 3)]), ["check", "--all"])
    expect("fault text", repr(out), rc == 1 and "4 of 5 boards passed" in out and
           "board 3" in out and "FAILED at firmware: Error Code 121; USB Operation Failed" in out)
    rc, out, _ = r.run(Rig(boards=2, faults=[("wrong-code", "always", 0)]),
                       ["check", "--all", "--quiet"])
    expect("quiet", f"{rc} {out!r}", rc == 1 and out == "")


def group_no_board(r):
    for args in (["check"], ["check", "--all"], ["firmware"], ["list"], ["led", "on"]):
        rc, out, err = r.run(Rig(unplugged=True), args)
        expect(f"no board {args}", f"{rc} {out!r} {err[-200:]}",
               rc == 3 and out == "No device found\n")
    doc = check_json("no board json", r, Rig(unplugged=True), ["check", "--all"], 3)
    if doc:
        expect("no board json", str(doc), doc["boards"] == [] and doc["attached"] == 0)


def group_usage(r):
    bad = [[], ["frob"], ["check", "--repeat", "0"], ["check", "--repeat", "x"],
           ["check", "--repeat"], ["led"], ["led", "blink"], ["--board", "x", "check"],
           ["--board", "127", "check"], ["--timeout", "-1", "check"], ["--bogus", "check"],
           ["list", "--all"], ["firmware", "--repeat", "2"], ["check", "extra"],
           ["--json=1", "check"], ["--junit", "", "check"], ["--all", "--board", "1", "check"]]
    for args in bad:
        rc, out, err = r.run(None, args)
        expect(f"usage {args}", f"{rc} {out!r} {err!r}",
               rc == 2 and out == "" and "usage: usbboard" in err and err.startswith("usbboard: "))
    rc, out, _ = r.run(None, ["--help"])
    expect("help", out[:80], rc == 0 and "Exit status" in out and "3  no board" in out)
    # The range the help gives --repeat is the parser's: its ends are taken
    # (no board, so nothing runs), one below and one above refused.
    span = re.search(r"--repeat N .*?N from ([0-9]+) to ([0-9]+)", out)
    expect("help gives --repeat's range", out[:200], span is not None)
    if span:
        low, high = int(span.group(1)), int(span.group(2))
        for n in (low, high):
            rc, out, err = r.run(Rig(unplugged=True), ["check", "--repeat", str(n)])
            expect(f"--repeat {n}, an end of the help's {low} to {high}", f"{rc} {err!r}", rc == 3)
        for n in (low - 1, high + 1):
            rc, out, err = r.run(None, ["check", "--repeat", str(n)])
            expect(f"--repeat {n}, outside the help's {low} to {high}", f"{rc} {err!r}",
                   rc == 2 and "usage: usbboard" in err)
    rc, out, _ = r.run(None, ["--version"])
    expect("version option", repr(out), rc == 0 and out.startswith("usbboard "))


def group_repeat(r):
    check_json("repeat healthy", r, Rig(boards=2), ["check", "--all", "--repeat", "5"], 0, runs=5)
    # A fault once costs its run alone, and the runs after it each get their
    # own answers: a late reply, left waiting in the board, included.
    for kind, bad, code in (("stall-in", 0, 31), ("late", 1, 121)):
        case = f"repeat {kind} once"
        doc = check_json(case, r, Rig(boards=3, faults=[(kind, "once", bad)]),
                         ["check", "--all", "--repeat", "4"], 1, failed=[bad], step="firmware",
                         error=f"Error Code {code}; USB Operation Failed", code=code, runs=4)
        if doc:
            b = doc["boards"][bad]
            expect(case, str(b), b["failed_runs"] == 1 and b["steps"][1]["failures"] == 1 and
                   all(s["status"] == "passed" and s["failures"] == 0 for s in b["steps"][2:]))
    # Gone in run 1's firmware step, the runs after it fail to open: the
    # summary names the step that failed first, in the run it failed in.
    rc, out, _ = r.run(Rig(faults=[("gone", "once", 0)]), ["check", "--repeat", "3"])
    first = re.search(r"first in run (\d+) at ([a-z ]+):", out)
    expect("repeat gone once", repr(out), rc == 1 and first is not None and
           first.groups() == ("1", "firmware"))


def group_stale(r):
    """A reply left in the board by a one-shot check that ended at its failure,
    or by one killed while its read waited, costs the next check at most: the
    checks after it, each a process of its own, get their own answers."""
    for case, first, spared in (("ended at its failure", '"$0" check', 0),
                                ("killed in mid-read", 'timeout -s KILL 0.3 "$0" check', 1)):
        with tempfile.TemporaryDirectory() as tmp:
            script = (first + ' >/dev/null; echo $? > "$1/first"; '
                      'for i in 1 2 3 4 5; do "$0" check --json > "$1/$i.json"; done')
            cmd = [r.vboard, "--fault=late:once", "--", "sh", "-c", script, r.usbboard, tmp]
            p = subprocess.run(cmd, capture_output=True, timeout=120)
            try:
                with open(os.path.join(tmp, "first")) as f:
                    first_rc = f.read().strip()
            except OSError:
                first_rc = f"none (launcher: {p.returncode} {p.stderr.decode()[-300:]!r})"
            passed = []
            for i in range(1, 6):
                try:
                    with open(os.path.join(tmp, f"{i}.json")) as f:
                        passed.append(json.load(f)["boards"][0]["passed"])
                except (OSError, ValueError, KeyError, IndexError) as e:
                    passed.append(repr(e))
            expect(f"stale {case}", f"first check's exit status {first_rc}",
                   first_rc == ("1" if spared == 0 else "137"))
            expect(f"stale {case}", f"checks after it passed {passed}",
                   all(p is True for p in passed[spared:]) and
                   all(p in (True, False) for p in passed))


def group_progress(r):
    """Progress on stderr while --all runs on a terminal, and not into a pipe."""
    rc, out, err = r.run(Rig(boards=3), ["check", "--all"])
    expect("progress piped", repr(err), rc == 0 and "boards done" not in err)
    leader, follower = pty.openpty()
    cmd = [r.vboard, "--boards", "3", "--", "sh", "-c", 'exec "$0" check --all 2>"$1"',
           r.usbboard, os.ttyname(follower)]
    p = subprocess.run(cmd, capture_output=True, timeout=60)
    os.close(follower)
    seen = b""
    while select.select([leader], [], [], 0)[0]:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(leader)
    expect("progress on a terminal", repr(seen), p.returncode == 0 and
           b"usbboard: 3 of 3 boards done" in seen and
           p.stdout.decode().endswith("3 of 3 boards passed\n"))


def group_reports(r):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.xml")
        faults = [("no-reply", "always", 4), ("wrong-code", "always", 17)]
        doc = check_json("31 boards", r, Rig(boards=31, faults=faults),
                         ["check", "--all", "--junit", path], 1, failed=[4, 17], step="firmware")
        if doc is None:
            return
        expect("31 boards", str(doc["summary"]), doc["summary"]["passed"] == 29)
        xsd = os.path.join(HERE, "junit.xsd")
        v = subprocess.run(["xmllint", "--noout", "--schema", xsd, path], capture_output=True)
        expect("junit schema", v.stderr.decode()[-500:], v.returncode == 0)
        xml = junitparser.JUnitXml.fromfile(path)
        suites = list(xml)
        expect("junit suites", str(len(suites)), len(suites) == 31)
        failed = {}
        for suite in suites:
            cases = list(suite)
            expect("junit cases", suite.name, [c.name for c in cases] == CHECK_STEPS)
            for c in cases:
                for res in c.result:
                    if isinstance(res, junitparser.Failure):
                        failed[suite.name.split(" (")[0]] = (c.name, res.message)
        expect("junit failures", str(failed), failed == {
            "board 4": ("firmware", "Error Code 121; USB Operation Failed"),
            "board 17": ("firmware", "upper cerita is error!")})
        expect("junit totals", f"{xml.tests} {xml.failures}", xml.tests == 155 and xml.failures == 2)


CHECK_PACKETS = ["Version request", "Version reply", "Data test request", "Data test reply",
                 "LED 3 on", "LED 3 off"]
CAPTURE_FIELDS = ["frame.number", "frame.time_epoch", "usb.urb_id", "usb.urb_type", "usb.bus_id",
                  "usb.device_address", "usb.endpoint_address", "usb.urb_status", "usbboard.name",
                  "usbboard.request_in"]


def read_capture(case, path):
    """The records of a capture, as tshark and the tree's dissector read them."""
    lua = os.path.join(HERE, "../../packaging/wireshark/usbboard.lua")
    p = subprocess.run(["tshark", "-2", "-n", "-r", path, "-X", "lua_script:" + lua,
                        "-T", "fields", "-E", "separator=/t"] +
                       [a for f in CAPTURE_FIELDS for a in ("-e", f)],
                       capture_output=True, timeout=60)
    err = "\n".join(l for l in p.stderr.decode().splitlines() if "as user" not in l)
    expect(case, f"tshark: {p.returncode} {err[-300:]}", p.returncode == 0 and err == "")
    return [dict(zip(CAPTURE_FIELDS, line.split("\t")))
            for line in p.stdout.decode().splitlines()]


def check_capture(case, path, devices):
    """One file for every board: each record whole, in time order, each
    completion after its own submission, and on each of `devices` (bus,
    device) the packets of one check, decoded."""
    records = read_capture(case, path)
    expect(case, f"{len(records)} records for {len(devices)} boards",
           len(records) == 12 * len(devices))
    times = [float(r["frame.time_epoch"]) for r in records]
    expect(case, "records out of time order", times == sorted(times))
    open_ids = {}
    seen = set()
    per_device = {}
    asked, replies = {}, []
    for r in records:
        where = (int(r["usb.bus_id"]), int(r["usb.device_address"]))
        key = (r["usb.urb_id"], where, r["usb.endpoint_address"])
        if r["usb.urb_type"] == "'S'":
            expect(case, f"id {r['usb.urb_id']} used twice", r["usb.urb_id"] not in seen)
            seen.add(r["usb.urb_id"])
            open_ids[r["usb.urb_id"]] = key
        else:
            expect(case, f"completion {key} without its submission",
                   open_ids.pop(r["usb.urb_id"], None) == key)
            expect(case, f"completion {key} status {r['usb.urb_status']}",
                   r["usb.urb_status"] == "0")
        if r["usbboard.name"]:
            per_device.setdefault(where, []).append(r["usbboard.name"])
            # Each reply names the request before it on its own board, the
            # boards' packets interleaved (tshark's two passes, no filter).
            if r["usbboard.name"].endswith(" reply"):
                replies.append((where, r["usbboard.request_in"], asked.get(where)))
            elif r["usbboard.name"].endswith(" request"):
                asked[where] = r["frame.number"]
    expect(case, f"submissions never completed: {open_ids}", not open_ids)
    expect(case, f"devices {sorted(per_device)}, wanted {sorted(devices)}",
           sorted(per_device) == sorted(set(devices)))
    for where, names in per_device.items():
        n = devices.count(where)
        # Our DLL does not say where a board sits: there every board is
        # device 0, and the boards' packets interleave.
        expect(case, f"device {where}: {names}", names == CHECK_PACKETS if n == 1 else
               sorted(names) == sorted(CHECK_PACKETS * n))
        if n == 1:
            pairs = [(got, wanted) for w, got, wanted in replies if w == where]
            expect(case, f"device {where}: replies' requests (got, wanted) {pairs}",
                   len(pairs) == 2 and all(got == wanted for got, wanted in pairs))


def group_capture(r):
    with tempfile.TemporaryDirectory() as tmp:
        path, env_path = os.path.join(tmp, "option.pcap"), os.path.join(tmp, "env.pcap")
        rc, out, err = r.run(Rig(boards=4), ["check", "--all", "--capture", path],
                             env_extra={"USBBOARDTEST_CAPTURE": env_path})
        expect("capture --all", f"{rc} {out!r} {err[-300:]}",
               rc == 0 and out.endswith("4 of 4 boards passed\n"))
        expect("capture option wins", "the variable's file made", not os.path.exists(env_path))
        # "vboard: board 0 plugged in (bus 099 device 002, serial VB0001)"
        devices = [(0, 0)] * 4 if r.wine else [
            (int(b), int(d)) for b, d in re.findall(r"plugged in \(bus (\d+) device (\d+)", err)]
        expect("capture --all", f"vboard's boards {devices}", len(set(devices)) == (
            1 if r.wine else 4))
        check_capture("capture --all", path, devices)
        rc, out, err = r.run(Rig(), ["firmware"], env_extra={"USBBOARDTEST_CAPTURE": env_path})
        expect("capture variable", f"{rc} {err[-300:]}", rc == 0 and os.path.exists(env_path))
        names = [x["usbboard.name"] for x in read_capture("capture variable", env_path)]
        expect("capture variable", str(names), [n for n in names if n] == CHECK_PACKETS[:2])
        # A file that cannot be made: one line naming it, and the check as without.
        bad = os.path.join(tmp, "no-such-folder", "f.pcap")
        for case, args, extra in (("option", ["--capture", bad], {}),
                                  ("variable", [], {"USBBOARDTEST_CAPTURE": bad})):
            rc, out, err = r.run(Rig(boards=2), ["check", "--all"] + args, env_extra=extra)
            said = [l for l in err.splitlines() if l.startswith("usbboard")]
            expect(f"capture uncreatable {case}", f"{rc} {out!r} {said}",
                   rc == 0 and out.endswith("2 of 2 boards passed\n") and len(said) == 1 and
                   said[0].startswith("usbboard: cannot create the capture file") and
                   "f.pcap" in said[0] and said[0].endswith("running without capture"))
            expect(f"capture uncreatable {case}", "a file made", not os.path.exists(bad))
        if not r.wine:
            # What the loader brings in, capture or not: nothing for it, and
            # none of the libraries libpcap would bring (dbus, systemd, gcrypt).
            for case, args in (("without", []), ("with", ["--capture", path])):
                p = subprocess.run([r.vboard, "--", "env", "LD_DEBUG=files", r.usbboard, "check"] +
                                   args, capture_output=True, timeout=60)
                loaded = sorted(set(re.findall(r"file=(\S+?);? +\[", p.stderr.decode())))
                extra = [f for f in loaded if re.search(r"pcap|dbus|systemd|gcrypt", f)]
                expect(f"capture {case}: libraries loaded", f"{p.returncode} {extra} of {loaded}",
                       p.returncode == 0 and "libusb-1.0.so.0" in loaded and not extra)


def group_strings(r):
    """A board whose serial holds a newline and an escape sequence, as a
    replayed capture with that string edited into it gives it: text output
    shows them escaped, the JSON as they are."""
    serial = "x\n\x1b[1m"  # as long as VB0001, so the descriptor stays whole
    with tempfile.TemporaryDirectory() as tmp:
        recorded, edited = os.path.join(tmp, "bus.pcap"), os.path.join(tmp, "edited.pcap")
        rc, _, err = r.run(Rig(launcher=["--capture", recorded]), ["list"])
        with open(recorded, "rb") as f:
            data = f.read()
        original = "VB0001".encode("utf-16-le")  # in the enumeration, and as list read it
        expect("strings recording", f"{rc} {data.count(original)} {err[-200:]}",
               rc == 0 and data.count(original) >= 1)
        with open(edited, "wb") as f:
            f.write(data.replace(original, serial.encode("utf-16-le")))
        rig = Rig(launcher=["--replay", edited])
        doc = check_json("strings json", r, rig, ["check"], 0, serials=False)
        if doc:
            expect("strings json", repr(doc["boards"][0]["serial"]),
                   doc["boards"][0]["serial"] == serial)
        for args, lines in ((["list"], 2), (["check"], 2), (["check", "--all"], 2),
                            (["check", "--verbose"], 7)):
            rc, out, _ = r.run(rig, args)
            raw = [c for c in out if ord(c) < 0x20 and c != "\n"]
            expect(f"strings {args}", repr(out), rc == 0 and not raw and
                   len(out.splitlines()) == lines and out.count("x\\n\\x1b[1m") == lines - 1)


def told(case, rc, err, start, status=1):
    """The exit status, and the one line of usbboard's own on stderr."""
    said = [l for l in err.splitlines() if l.startswith("usbboard")]
    expect(case, f"exit status {rc}, wanted {status}; said {said}", rc == status and
           len(said) == 1 and said[0].startswith("usbboard: " + start))


EARLIER = '<?xml version="1.0"?><testsuites name="an earlier run" tests="0"/>\n'


def group_outputs(r):
    """Reports that did not get where they were sent: exit status 1 and one
    line on stderr, never a cut file under a report's name."""
    for args in (["check", "--json"], ["check", "--all"], ["list"], ["version"]):
        with open("/dev/full", "wb") as full:
            rc, _, err = r.run(Rig(boards=2), args, stdout=full.fileno())
        told(f"stdout full {args}", rc, err, "cannot write the report to stdout")
    for args in (["check", "--json"], ["list"]):
        reader, writer = os.pipe()
        os.close(reader)
        rc, _, err = r.run(Rig(), args, stdout=writer)  # SIGPIPE ignored, as the runner's
        os.close(writer)
        told(f"stdout closed pipe {args}", rc, err, "cannot write the report to stdout")
    # The JSON says what the process returns when the JUnit file failed.
    rc, out, err = r.run(Rig(), ["check", "--json", "--junit", "/dev/full"])
    told("junit full", rc, err, "cannot write the JUnit report to /dev/full")
    try:
        status = json.loads(out)["summary"]["exit_status"]
    except (ValueError, KeyError) as e:
        status = repr(e)
    expect("junit full", f"JSON exit_status {status}, process {rc}", status == rc)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.xml")
        # An earlier report is replaced by this run's, whole.
        with open(path, "w") as f:
            f.write(EARLIER)
        rc, _, err = r.run(Rig(boards=2), ["check", "--all", "--junit", path])
        suites = [s.name for s in junitparser.JUnitXml.fromfile(path)] if os.path.exists(path) else []
        expect("junit replaced", f"{rc} {suites} {err[-200:]}",
               rc == 0 and len(suites) == 2 and os.listdir(tmp) == ["report.xml"])
        if not r.wine:
            # A disk that fills up while the report is written: no cut XML
            # under its name, and nothing left beside it.
            with open(path, "w") as f:
                f.write(EARLIER)
            rc, _, err = r.run(Rig(boards=31), ["check", "--all", "--junit", path],
                               file_limit=8192)
            told("junit disk full", rc, err, "cannot write the JUnit report to " + path)
            expect("junit disk full", f"left in the folder: {os.listdir(tmp)}",
                   os.listdir(tmp) == [])
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            interrupted(r, tmp, sig, status)


def interrupted(r, tmp, sig, status):
    """A run cut short leaves no earlier run's JUnit file for CI to read."""
    case = f"interrupted by {sig.name}"
    path = os.path.join(tmp, "stale.xml")
    with open(path, "w") as f:
        f.write(EARLIER)
    cmd, env = r.command(Rig(), ["check", "--repeat", "1000000", "--junit", path])
    pidfile = os.path.join(tmp, "pid")
    if not r.wine:  # the signal to usbboard, not to the launcher
        at = cmd.index(r.usbboard)
        cmd[at:at] = ["sh", "-c", 'echo $$ > "$0"; exec "$@"', pidfile]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while os.path.exists(path) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    running = p.poll() is None
    try:
        with open(pidfile) if not r.wine else open(os.devnull) as f:
            os.kill(p.pid if r.wine else int(f.read()), sig)
    except (OSError, ValueError):
        running = False
    try:
        rc = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = p.wait()
    p.stderr.close()
    # Ended by the signal: its status, or the signal itself where nothing
    # stands between it and us (wine on SIGTERM).
    expect(case, f"exit status {rc}, wanted {status}; running {running}",
           running and rc in (status, -sig))
    expect(case, "the earlier report still there", not os.path.exists(path))
    if os.path.exists(pidfile):
        os.remove(pidfile)


def group_lost_capture(r):
    """A capture that cannot be written is a lost output: told once, exit 1."""
    rc, out, err = r.run(Rig(), ["check", "--json", "--capture", "/dev/full"])
    told("capture /dev/full", rc, err, 'cannot write the capture file "/dev/full"')
    try:
        doc = json.loads(out)
        expect("capture /dev/full", "the check itself", doc["boards"][0]["passed"] and
               doc["summary"]["exit_status"] == rc)
    except (ValueError, KeyError, IndexError) as e:
        expect("capture /dev/full", f"stdout {out[:200]!r}: {e!r}", False)
    rc, out, err = r.run(Rig(), ["firmware"], env_extra={"USBBOARDTEST_CAPTURE": "/dev/full"})
    told("capture variable /dev/full", rc, err, "cannot write the capture file")
    # The board's side of the bus tells its own, once, and the check is not its to fail.
    if r.wine:
        rc, _, err = r.run(Rig(), ["check"], env_extra={"VBOARD_CAPTURE": "/dev/full"})
        side = "MPUSBAPI.dll: VBOARD_CAPTURE: "
    else:
        rc, _, err = r.run(Rig(launcher=["--capture", "/dev/full"]), ["check"])
        side = "vboard: "
    said = [l for l in err.splitlines() if "cannot write the capture file" in l]
    expect("board side capture /dev/full", f"{rc} {said}",
           rc == 0 and len(said) == 1 and said[0].startswith(side))
    if r.wine:
        return
    with tempfile.TemporaryDirectory() as tmp:
        # Full in the middle of the run: the file ends at its last whole record.
        path = os.path.join(tmp, "full.pcap")
        rc, out, err = r.run(Rig(boards=4), ["check", "--all", "--repeat", "5", "--capture", path],
                             file_limit=3000)
        told("capture disk full", rc, err, f'cannot write the capture file "{path}"')
        expect("capture disk full", "the checks", out.endswith("4 of 4 boards passed\n"))
        records = read_capture("capture disk full", path)
        expect("capture disk full", f"{len(records)} records", 0 < len(records) < 240)


GROUPS = {name[6:]: f for name, f in globals().items() if name.startswith("group_")}


def main():
    args = sys.argv[1:]
    usbboard = args.pop(0)
    if args[0] == "--wine":
        r = Runner(usbboard, wine=args[1])
        args = args[2:]
    else:
        r = Runner(usbboard, vboard=args.pop(0))
    for name in args:
        GROUPS[name](r)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
