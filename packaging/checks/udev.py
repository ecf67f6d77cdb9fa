"""The udev rule, read the way udev's parser takes it apart, since udev only
logs a line it cannot use and skips it."""

import re

RULE = "usr/lib/udev/rules.d/70-usbboardtest.rules"

MATCH_ONLY = {
    "ACTION",
    "DEVPATH",
    "KERNEL",
    "KERNELS",
    "SUBSYSTEM",
    "SUBSYSTEMS",
    "DRIVER",
    "DRIVERS",
    "ATTRS",
    "TAGS",
    "CONST",
    "TEST",
    "PROGRAM",
    "RESULT",
}
ASSIGN_ONLY = {"OWNER", "GROUP", "MODE", "SECLABEL", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS"}
BOTH = {"NAME", "SYMLINK", "ENV", "ATTR", "SYSCTL", "TAG"}
NEED_ATTR = {"ATTR", "ATTRS", "SYSCTL", "ENV", "CONST", "SECLABEL", "IMPORT"}
MAY_ATTR = {"TEST", "RUN"}

# KEY{attr} op "value", then what follows.
PAIR = re.compile(r'^\s*([A-Z_]+)(\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(.*)$')


def rule_lines(text):
    """(line number, logical line) for each rule, continuations joined."""
    number, pending, start = 0, "", 0
    for raw in text.splitlines():
        number += 1
        if not pending:
            start = number
        if raw.endswith("\\"):
            pending += raw[:-1]
            continue
        line, pending = pending + raw, ""
        if not re.match(r"^\s*(#.*)?$", line):
            yield start, line


def parse(ctx, number, line):
    """The line's (key, attribute, operator, value) pairs, each checked."""
    pairs, rest = [], line
    while True:
        m = PAIR.match(rest)
        if not m:
            break
        key, braces, attr, op, value, rest = m.groups()
        pairs.append((key, attr, op, value))
        if op in ("==", "!="):
            if key not in MATCH_ONLY | BOTH:
                ctx.fail(f"udev rule line {number}: {key} cannot be matched")
        elif key not in ASSIGN_ONLY | BOTH:
            ctx.fail(f"udev rule line {number}: {key} cannot be assigned")
        if key in NEED_ATTR and not braces:
            ctx.fail(f"udev rule line {number}: {key} needs {{attribute}}")
        elif key not in NEED_ATTR | MAY_ATTR and braces:
            ctx.fail(f"udev rule line {number}: {key} takes no {{attribute}}")
        if key == "MODE" and op != "==":
            if not re.fullmatch(r"0?[0-7]{3}", value):
                ctx.fail(f'udev rule line {number}: MODE="{value}" is not octal')
            elif int(value, 8) & 0o002:
                ctx.fail(f'udev rule line {number}: MODE="{value}" makes the node world-writable')
        if not rest:
            break
        if not rest.startswith(","):
            ctx.fail(f"udev rule line {number}: no comma before '{rest}'")
            return pairs
        rest = rest[1:]
    if rest.strip():
        ctx.fail(f"udev rule line {number}: cannot parse '{rest}'")
    return pairs


def board_ids(path):
    """The vendor and product the rule's board line matches, or (None, None)."""
    text = path.read_text()
    vendor = re.search(r'ATTR\{idVendor\}=="([0-9a-fA-F]{4})"', text)
    product = re.search(r'ATTR\{idProduct\}=="([0-9a-fA-F]{4})"', text)
    return (vendor.group(1) if vendor else None, product.group(1) if product else None)


def board_access(ctx, pairs):
    """Who the board's rule lets in: the user at the seat (uaccess), and the
    group plugdev, which Debian has by default, for an account with no seat
    (a CI runner, a service), read and write."""
    if ("TAG", None, "+=", "uaccess") not in pairs:
        ctx.fail("udev rule for 04d8:000c does not add the uaccess tag")
    if ("ENV", "DEVTYPE", "==", "usb_device") not in pairs:
        ctx.fail("udev rule for 04d8:000c is not limited to the device node")
    groups = [v for k, _, op, v in pairs if k == "GROUP" and op != "=="]
    modes = [v for k, _, op, v in pairs if k == "MODE" and op != "=="]
    if groups != ["plugdev"]:
        ctx.fail(f"udev rule for 04d8:000c gives the board to group {groups}, not plugdev")
    if len(modes) != 1 or not re.fullmatch(r"0?[0-7]{3}", modes[0]) or int(modes[0], 8) & 0o060 != 0o060:
        ctx.fail(f"udev rule for 04d8:000c sets mode {modes}: its group cannot read and write")


def check(ctx):
    path = ctx.root / RULE
    if not path.is_file():
        return
    # 73-seat-late.rules turns the uaccess tag into the seat user's ACL; a rule
    # sorted after it would tag the board too late.
    m = re.match(r"^([0-9]+)-.*\.rules$", path.name)
    if not m or int(m.group(1)) >= 73:
        ctx.fail(f"udev rule {path.name} does not sort before 73-seat-late.rules")

    board_rules = 0
    for number, line in rule_lines(path.read_text()):
        pairs = set(parse(ctx, number, line))
        if (
            not {
                ("SUBSYSTEM", None, "==", "usb"),
                ("ATTR", "idVendor", "==", "04d8"),
                ("ATTR", "idProduct", "==", "000c"),
            }
            <= pairs
        ):
            continue
        board_rules += 1
        board_access(ctx, pairs)
    if board_rules != 1:
        ctx.fail(f"udev rules: {board_rules} rules match SUBSYSTEM usb, 04d8:000c; want exactly 1")
