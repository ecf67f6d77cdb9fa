"""What each package holds: exactly the files it must, owned by root, under
/usr, with plain modes; and binaries that carry nothing of the machine that
built them."""

import difflib
import json

from common import APPSTREAM_ID, MAIN_PKG, VBOARD_PKG, output


def expected_files(ctx):
    main = [
        "./usr/lib/udev/rules.d/70-usbboardtest.rules",
        f"./usr/lib/{ctx.multiarch}/wireshark/plugins/usbboard.lua",
        "./usr/share/applications/usbboardtest.desktop",
        f"./usr/share/doc/{MAIN_PKG}/changelog.gz",
        f"./usr/share/doc/{MAIN_PKG}/copyright",
        "./usr/share/icons/hicolor/scalable/apps/usbboardtest.svg",
        "./usr/share/man/man1/usbboardtest.1.gz",
        f"./usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml",
    ]
    if ctx.has_program:
        main.append("./usr/bin/usbboardtest")
        main += [
            "./usr/bin/usbboard",
            "./usr/share/man/man1/usbboard.1.gz",
            "./usr/share/bash-completion/completions/usbboard",
        ]
    if ctx.has_png:
        main.append("./usr/share/icons/hicolor/32x32/apps/usbboardtest.png")
    vboard = [
        "./usr/bin/vboard",
        f"./usr/lib/{ctx.multiarch}/usbboardtest/libvboard_preload.so",
        f"./usr/share/doc/{VBOARD_PKG}/changelog.gz",
        f"./usr/share/doc/{VBOARD_PKG}/copyright",
        f"./usr/share/lintian/overrides/{VBOARD_PKG}",
        "./usr/share/man/man1/vboard.1.gz",
    ]
    return {MAIN_PKG: main, VBOARD_PKG: vboard}


def check(ctx):
    wanted = expected_files(ctx)
    for package in ctx.packages:
        check_listing(ctx, package, wanted[package])
    binaries = []
    if ctx.has_program:
        binaries += ["usr/bin/usbboardtest", "usr/bin/usbboard"]
    if ctx.has_vboard:
        binaries += ["usr/bin/vboard", f"usr/lib/{ctx.multiarch}/usbboardtest/libvboard_preload.so"]
    for b in binaries:
        check_binary(ctx, ctx.root / b)
    check_build_flags(ctx)


def check_listing(ctx, package, wanted):
    # dpkg-deb -c: mode, owner/group, size, date, time, path.
    entries = [
        line.split(None, 5) for line in output("dpkg-deb", "-c", str(ctx.deb(package))).splitlines()
    ]
    files = sorted(e[5] for e in entries if e[0].startswith("-"))
    if files != sorted(wanted):
        diff = "\n".join(
            difflib.unified_diff(sorted(wanted), files, "expected", "packaged", lineterm="")
        )
        ctx.fail(f"{package}: files differ from the expected set:\n{diff}")
    for mode, owner, *_, path in entries:
        if owner != "root/root":
            ctx.fail(f"{package}: {path} is owned by {owner}, not root/root")
        if path != "./" and not path.startswith("./usr/"):
            ctx.fail(f"{package}: {path} is outside /usr")
        if path.startswith("./usr/local"):
            ctx.fail(f"{package}: ships {path} in /usr/local")
        if mode.startswith("-"):
            # Programs executable by all, everything else plain readable data.
            want = "-rwxr-xr-x" if path.startswith("./usr/bin/") else "-rw-r--r--"
            if mode != want:
                ctx.fail(f"{package}: {path} has mode {mode}, want {want}")


def check_binary(ctx, path):
    """No path of the machine that built it: not as an RPATH, not as a string
    (a compiled-in fallback to the build tree would show as one)."""
    info = output("file", "-b", str(path)).strip()
    if not (info.startswith("ELF") and ("executable" in info or "shared object" in info)):
        ctx.fail(f"{path}: not an ELF program: {info}")
    if ", stripped" not in info:
        ctx.fail(f"{path}: not stripped")
    if any(
        "RPATH" in line or "RUNPATH" in line
        for line in output("readelf", "-d", str(path)).splitlines()
    ):
        ctx.fail(f"{path}: carries an RPATH into the build tree")
    strings = output("strings", str(path))
    for folder in (ctx.source_dir, ctx.build_dir, ctx.pkg_build):
        if str(folder) in strings:
            ctx.fail(f"{path}: names {folder} of the build machine")


def check_build_flags(ctx):
    """The packages are built as a distribution builds them: a newer compiler's
    new warning must not stop them, so no -Werror."""
    commands = json.loads((ctx.pkg_build / "compile_commands.json").read_text())
    with_werror = sorted({c["file"] for c in commands if "-Werror" in c.get("command", "").split()})
    if with_werror:
        ctx.fail(
            f"the packages are built with -Werror: {with_werror[0]} and {len(with_werror) - 1} more"
        )
