"""The package test's checks, called by packaging/check-package.sh between
the steps it runs: each prints a FAIL: line per fault found and exits 1 if it
found any.

  python3 packaging/checks package   ARGS    the .deb files as built
  python3 packaging/checks installed ARGS --dpkg-root DIR --prefix DIR...
  python3 packaging/checks purged    ARGS --dpkg-root DIR

ARGS: --source-dir --build-dir --pkg-build --scratch --version, and
--program, --vboard, --png (0 or 1: whether the tree builds the program, the
launcher and the 32x32 icon, and so whether the packages must carry them)."""

import argparse
import sys
from pathlib import Path

import appstream
import contents
import control
import desktop
import docs
import installed
import maintscripts
import manpages
import udev
import wireshark
from common import Context

# In the order a reader meets them: what dpkg reads, what the package holds,
# then each kind of file in it.
PACKAGE_CHECKS = [contents, desktop, udev, manpages, maintscripts, docs, appstream, wireshark]


def main():
    parser = argparse.ArgumentParser(prog="checks")
    parser.add_argument("stage", choices=["package", "installed", "purged"])
    for name in ("source-dir", "build-dir", "pkg-build", "scratch"):
        parser.add_argument(f"--{name}", type=Path, required=True)
    parser.add_argument("--version", required=True)
    for name in ("program", "vboard", "png"):
        parser.add_argument(f"--{name}", choices=["0", "1"], required=True)
    parser.add_argument("--dpkg-root", type=Path)
    parser.add_argument("--prefix", type=Path, action="append", default=[])
    args = parser.parse_args()

    ctx = Context(
        args.source_dir,
        args.build_dir,
        args.pkg_build,
        args.scratch,
        args.version,
        args.program == "1",
        args.vboard == "1",
        args.png == "1",
    )
    if args.stage == "package":
        # The rest reads the packages that control finds built.
        if guarded(ctx, control.check, ctx):
            for check in PACKAGE_CHECKS:
                guarded(ctx, check.check, ctx)
    elif args.stage == "installed":
        guarded(ctx, installed.check_installed, ctx, args.dpkg_root, args.prefix)
    else:
        guarded(ctx, installed.check_purged, ctx, args.dpkg_root)
    return 1 if ctx.failures else 0


def guarded(ctx, check, *args):
    """A check that breaks (a tool missing, a file that is not there) is a
    failure of its own; the other checks still run."""
    try:
        return check(*args)
    except Exception as e:  # noqa: BLE001 - whatever broke, it is reported
        ctx.fail(f"{check.__module__}.{check.__name__} broke: {type(e).__name__}: {e}")
        return False


sys.exit(main())
