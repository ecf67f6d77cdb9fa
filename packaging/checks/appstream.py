"""The AppStream entry, as a software centre reads it."""

from common import APPSTREAM_ID, environ, run
from udev import RULE, board_ids

SUCCESS = "Validation was successful"
# AppStream 1.0 hints that <developer_name> gave way to <developer>, which
# 0.16 (Debian 12) does not know; both read <developer_name>, so it stays.
NEWER_HINTS = ("developer-name-tag-deprecated", "developer-info-missing")


def validate(ctx, what, *args):
    # Any hint, down to the pedantic ones, fails but a newer AppStream's; the
    # line of success is in English with LC_ALL=C.UTF-8.
    result = run(
        "appstreamcli", *args, "--no-net", "--pedantic", check=False, env=environ(LC_ALL="C.UTF-8")
    )
    said = (result.stdout + result.stderr).strip()
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    # validate-tree names the file before its hints.
    hints = [line for line in lines if SUCCESS not in line and not line.endswith(".metainfo.xml")]
    unknown = [line for line in hints if not any(f": {hint}" in line for hint in NEWER_HINTS)]
    if result.returncode != 0:
        ctx.fail(f"{what} does not validate: {said}")
    elif not any(SUCCESS in line for line in lines) or unknown:
        ctx.fail(f"appstreamcli {args[0]} complains: {said}")


def check(ctx):
    metainfo = ctx.root / f"usr/share/metainfo/{APPSTREAM_ID}.metainfo.xml"
    if not metainfo.is_file():
        return
    validate(ctx, "metainfo", "validate", str(metainfo))
    # The tree as a software centre reads it: the desktop entry that the entry
    # launches must be there too.
    validate(ctx, "installed tree", "validate-tree", str(ctx.root))

    def xpath(expression):
        return run("xmllint", "--xpath", expression, str(metainfo), check=False).stdout.strip()

    if xpath("string(/component/id)") != APPSTREAM_ID:
        ctx.fail(f"metainfo: id is not {APPSTREAM_ID}")
    if xpath('string(/component/launchable[@type="desktop-id"])') != "usbboardtest.desktop":
        ctx.fail("metainfo: does not launch usbboardtest.desktop")
    if xpath("string(/component/project_license)") != "MIT":
        ctx.fail("metainfo: project licence is not MIT")
    for element in ("name", "summary", "description/p"):
        if not xpath(f"string(/component/{element})"):
            ctx.fail(f"metainfo: no {element}")
    if float(xpath('count(/component/screenshots/screenshot[@type="default"]/image)') or 0) < 1:
        ctx.fail("metainfo: no default screenshot")
    # A software centre offers the package for what udev sees when the board
    # is plugged in: the rule's ids in modalias form.
    rule = ctx.root / RULE
    if rule.is_file():
        vendor, product = board_ids(rule)
        want = f"usb:v{(vendor or '').upper()}p{(product or '').upper()}d*"
        got = xpath("/component/provides/modalias/text()")
        if got != want:
            ctx.fail(f"metainfo: modalias provides [{got}], the udev rule's board is {want}")
