"""The control fields, as dpkg and apt read them, and the relations: every
Depends met on this machine, and every command the README has a user run
brought by the package."""

import re
import subprocess

from common import MAIN_PKG, VBOARD_PKG, control_field, output, relation_names, relations, run

# The commands the README and the man pages have a user run once the package
# is in, beside the program itself, and the Debian package that ships each.
# The package must depend on it or recommend it.
COMMANDS = {
    MAIN_PKG: {"lsusb": "usbutils", "getfacl": "acl", "udevadm": "udev"},
    VBOARD_PKG: {"lsusb": "usbutils"},
}

MAINTAINER = re.compile(r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")


def check(ctx):
    built = sorted(p.name for p in (ctx.scratch / "out").glob("*.deb"))
    expected = sorted(ctx.deb(p).name for p in ctx.packages)
    if built != expected:
        ctx.fail(f"packages built: {built}, expected: {expected}")
        return False

    main_depends = ["fonts-liberation"]
    if ctx.has_program:
        # libqt6widgets6 is Qt 6 Widgets; both come from the binary's links.
        main_depends += ["libusb-1.0-0", "libqt6widgets6", "libc6"]
    wanted = {MAIN_PKG: main_depends, VBOARD_PKG: ["umockdev", "libumockdev0", "libc6"]}
    for package in ctx.packages:
        deb = ctx.deb(package)
        check_fields(ctx, deb, package)
        depends = relation_names(deb, "Depends")
        for d in wanted[package]:
            if d not in depends:
                ctx.fail(f"{package}: Depends lacks {d} (has: {control_field(deb, 'Depends')})")
        check_depends_met(ctx, deb, package)
        check_commands(ctx, deb, package)
        if run("dpkg-deb", "-I", str(deb), "conffiles", check=False).returncode == 0:
            ctx.fail(f"{package}: has conffiles, none expected")
    return True


def check_fields(ctx, deb, name):
    if run("dpkg-deb", "-I", str(deb), check=False).returncode != 0:
        ctx.fail(f"{name}: dpkg-deb -I cannot read the package")
    for key, want in [
        ("Package", name),
        ("Version", ctx.version),
        ("Architecture", ctx.arch),
        ("Section", "electronics"),
        ("Priority", "optional"),
    ]:
        got = control_field(deb, key)
        if got != want:
            ctx.fail(f"{name}: {key} is '{got}', want {want}")
    maintainer = control_field(deb, "Maintainer")
    if not MAINTAINER.match(maintainer):
        ctx.fail(f"{name}: Maintainer '{maintainer}' is not 'Name <address>'")
    if not control_field(deb, "Installed-Size").isdigit():
        ctx.fail(f"{name}: Installed-Size missing")

    lines = control_field(deb, "Description").split("\n")
    summary = lines[0]
    if not summary:
        ctx.fail(f"{name}: Description has no summary line")
    if len(lines) < 3:
        ctx.fail(f"{name}: Description has no long description")
    elif lines[1].strip() == summary:
        ctx.fail(
            f"{name}: Description repeats its summary as the first line of the long description"
        )
    if len(summary) > 79:
        ctx.fail(f"{name}: Description summary longer than 80 characters")


def installed_version(package):
    """The version of `package` installed here, or None."""
    text = run(
        "dpkg-query", "-W", "-f=${db:Status-Status} ${Version}\n", package, check=False
    ).stdout
    for line in text.splitlines():
        status, _, version = line.partition(" ")
        if status == "installed":
            return version
    return None


def check_depends_met(ctx, deb, name):
    """Every Depends relation met by a package installed here, where the build
    and its tests run: a misspelt or impossible dependency fails, which the
    install's --force-depends would not notice."""
    for relation, alternatives in relations(deb, "Depends"):
        met = False
        for alt in alternatives:
            if alt is None:
                ctx.fail(f"{name}: cannot parse relation '{relation}'")
                continue
            package, op, version = alt
            have = installed_version(package)
            if have is not None and (
                not op
                or subprocess.run(["dpkg", "--compare-versions", have, op, version]).returncode == 0
            ):
                met = True
        if not met:
            ctx.fail(f"{name}: dependency '{relation}' is not met by any installed package")


def check_commands(ctx, deb, name):
    brought = relation_names(deb, "Depends") | relation_names(deb, "Recommends")
    for command, package in COMMANDS[name].items():
        if package not in brought:
            ctx.fail(f"{name}: neither depends on nor recommends {package}, which has {command}")
        # Where the package is installed here, it must really ship the command.
        if installed_version(package) is not None:
            files = output("dpkg", "-L", package).split()
            if not any(f.endswith(f"bin/{command}") for f in files):
                ctx.fail(f"{package} ships no {command}")
