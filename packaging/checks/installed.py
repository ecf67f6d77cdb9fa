"""The packages once installed, in a dpkg root and by cmake --install into
another prefix, with the build tree out of reach: each installed launcher
finds its preload library, and the installed program shows its window on a
virtual board and ends with the launcher. Then, after the purge, nothing is
left."""

import os
import signal
import subprocess
import time

from common import run


def check_installed(ctx, dpkg_root, prefixes):
    for package in ctx.packages:
        status = run(
            "dpkg-query",
            f"--root={dpkg_root}",
            "-W",
            "-f=${db:Status-Abbrev}",
            package,
            check=False,
        ).stdout
        if status != "ii ":
            ctx.fail(f"{package}: not installed cleanly (status '{status}')")
    if not (dpkg_root / "usr/lib/udev/rules.d/70-usbboardtest.rules").is_file():
        ctx.fail("udev rule not installed by dpkg")
    if not ctx.has_vboard:
        return
    for prefix in prefixes:
        check_lsusb(ctx, prefix)
        if ctx.has_program:
            check_window(ctx, prefix)


def bare_env(**extra):
    return {"PATH": "/usr/bin:/bin", **extra}


def check_lsusb(ctx, prefix):
    result = subprocess.run(
        [str(prefix / "bin/vboard"), "--", "lsusb", "-d", "04d8:000c"],
        cwd="/",
        env=bare_env(),
        capture_output=True,
        text=True,
    )
    said = result.stdout + result.stderr
    if result.returncode != 0:
        ctx.fail(f"{prefix}/bin/vboard -- lsusb failed: {said}")
    elif "ID 04d8:000c" not in said:
        ctx.fail(f"{prefix}/bin/vboard -- lsusb shows no board: {said}")


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def check_window(ctx, prefix):
    """vboard -- usbboardtest, offscreen: the window comes up on the virtual
    board (the program runs under both preload libraries, the installed one of
    the launcher first) and goes when the launcher is told to end, taking the
    testbed with it. Qt's backing-store debug line marks the window as shown."""
    lib = os.path.realpath(prefix / f"lib/{ctx.multiarch}/usbboardtest/libvboard_preload.so")
    log_path = ctx.scratch / "window.log"
    with open(log_path, "w") as log:
        launcher = subprocess.Popen(
            [str(prefix / "bin/vboard"), "--", str(prefix / "bin/usbboardtest")],
            cwd="/",
            stdout=log,
            stderr=subprocess.STDOUT,
            env=bare_env(
                HOME=str(ctx.scratch),
                QT_QPA_PLATFORM="offscreen",
                QT_LOGGING_RULES="qt.qpa.backingstore.debug=true",
            ),
        )

    def said():
        return log_path.read_text(errors="replace")

    def painted():
        return any(l.startswith("qt.qpa.backingstore") for l in said().splitlines())

    wait_for(lambda: painted() or launcher.poll() is not None, 30)
    shown = painted()
    if shown:
        children = f"/proc/{launcher.pid}/task/{launcher.pid}/children"
        child = (open(children).read().split() or [""])[0]
        try:
            maps = open(f"/proc/{child}/maps").read()
        except OSError:
            maps = ""
        for want in (lib, "/libumockdev-preload.so.0", "/libqoffscreen.so"):
            if want not in maps:
                ctx.fail(f"{prefix}: usbboardtest runs without {want}")
    if launcher.poll() is None:
        launcher.send_signal(signal.SIGTERM)
    try:
        status = launcher.wait(10)
    except subprocess.TimeoutExpired:
        launcher.kill()
        status = launcher.wait()
        ctx.fail(f"{prefix}: vboard did not end on SIGTERM")
    if not shown:
        ctx.fail(f"{prefix}: vboard -- usbboardtest showed no window (exit {status}): {said()}")
        return
    # The program ended by the signal passed on, not by a crash of its own.
    if status not in (128 + signal.SIGTERM, -signal.SIGTERM):
        ctx.fail(f"{prefix}: vboard -- usbboardtest exited {status}, want 143 (SIGTERM): {said()}")
    lines = said().splitlines()
    fifo = next((l.split(": ", 2)[2] for l in lines if l.startswith("vboard: control FIFO: ")), "")
    if not fifo or os.path.exists(os.path.dirname(os.path.dirname(fifo))):
        ctx.fail(f"{prefix}: testbed of '{fifo}' left behind")
    extra = [l for l in lines if not l.startswith(("vboard: ", "qt.qpa.backingstore: "))]
    if extra:
        ctx.fail(f"{prefix}: vboard -- usbboardtest says more than expected: {extra}")


def check_purged(ctx, dpkg_root):
    left = []
    for folder, dirs, files in os.walk(dpkg_root):
        if folder == str(dpkg_root):
            dirs[:] = [d for d in dirs if d != "var"]
        left += [os.path.join(folder, f) for f in files]
    if left:
        ctx.fail(f"purge left files behind: {left}")
