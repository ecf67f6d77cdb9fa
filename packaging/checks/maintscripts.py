"""The maintainer scripts, run against a stand-in udevadm that records its
calls: each action of dpkg's, with udev up, down or half broken, and with
DPKG_ROOT set."""

import os
import stat
import subprocess

from common import MAIN_PKG, VBOARD_PKG, environ, run

# "ok" answers everything, "down" has no daemon behind it, "broken" answers
# the ping and fails the rest.
FAKE_UDEVADM = """#!/bin/sh
echo "$*" >>"$FAKE_UDEVADM_LOG"
case "$FAKE_UDEVADM_MODE:$*" in
ok:*) exit 0 ;;
broken:*--ping*) exit 0 ;;
*) exit 1 ;;
esac
"""

PING = "control --ping --timeout=5"
RELOAD = "control --reload-rules"
TRIGGER = "trigger --subsystem-match=usb --attr-match=idVendor=04d8"

# script, argument, udevadm's mode, DPKG_ROOT, the calls it must make.
ROWS = [
    ("postinst", "configure", "ok", None, [PING, RELOAD, TRIGGER]),
    ("postinst", "configure", "down", None, [PING]),
    ("postinst", "configure", "broken", None, [PING, RELOAD]),
    ("postinst", "configure", "ok", "/tmp/elsewhere", []),
    ("postinst", "abort-upgrade", "ok", None, []),
    ("postrm", "remove", "ok", None, [PING, RELOAD, TRIGGER]),
    ("postrm", "purge", "ok", None, [PING, RELOAD, TRIGGER]),
    ("postrm", "remove", "down", None, [PING]),
    ("postrm", "remove", "broken", None, [PING, RELOAD]),
    ("postrm", "remove", "ok", "/tmp/elsewhere", []),
    ("postrm", "upgrade", "ok", None, []),
]


def check(ctx):
    control = ctx.scratch / "control"
    run("dpkg-deb", "-e", str(ctx.deb(MAIN_PKG)), str(control))
    present = []
    for s in ("postinst", "postrm"):
        script = control / s
        if not script.is_file():
            ctx.fail(f"{MAIN_PKG}: no {s} to reload the udev rules")
            continue
        present.append(s)
        mode = stat.S_IMODE(script.stat().st_mode)
        if mode != 0o755:
            ctx.fail(f"{s}: mode {mode:o}, want 755")
        if run("sh", "-n", str(script), check=False).returncode != 0:
            ctx.fail(f"{s}: not valid sh")

    fakebin = ctx.scratch / "fakebin"
    fakebin.mkdir(exist_ok=True)
    udevadm = fakebin / "udevadm"
    udevadm.write_text(FAKE_UDEVADM)
    udevadm.chmod(0o755)
    log = ctx.scratch / "udevadm.log"
    for s, action, mode, dpkg_root, want in ROWS:
        if s not in present:
            continue
        log.unlink(missing_ok=True)
        label = f"{s} {action}, udev {mode}" + (", DPKG_ROOT set" if dpkg_root else "")
        env = environ(
            PATH=f"{fakebin}:{os.environ['PATH']}",
            FAKE_UDEVADM_MODE=mode,
            FAKE_UDEVADM_LOG=str(log),
        )
        env.pop("DPKG_ROOT", None)
        if dpkg_root:
            env["DPKG_ROOT"] = dpkg_root
        if (
            subprocess.run(
                ["sh", str(control / s), action], env=env, capture_output=True
            ).returncode
            != 0
        ):
            ctx.fail(f"{label}: script failed")
        got = log.read_text().splitlines() if log.exists() else []
        if got != want:
            ctx.fail(f"{label}: called udevadm as {got}, want {want}")

    if (
        ctx.has_vboard
        and run("dpkg-deb", "-I", str(ctx.deb(VBOARD_PKG)), "postinst", check=False).returncode == 0
    ):
        ctx.fail(f"{VBOARD_PKG}: has a postinst, it ships no udev rule")
