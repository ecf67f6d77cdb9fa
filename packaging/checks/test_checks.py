"""The parsers the package checks lean on, on lines a rule or a control field
could hold: each must flag what udev or dpkg would not take as meant."""

import unittest

import udev
from common import RELATION


class Collect:
    def __init__(self):
        self.failures = []

    def fail(self, message):
        self.failures.append(message)


BOARD = (
    'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="04d8", ATTR{idProduct}=="000c"'
)


class UdevRuleLine(unittest.TestCase):
    # A line, and a part of the one failure it must give (None: none).
    ROWS = [
        (BOARD + ', TAG+="uaccess"', None),
        (BOARD + ', MODE="0660"', None),
        (BOARD + ', MODE="0666"', "world-writable"),
        (BOARD + ', MODE="rw"', "not octal"),
        (BOARD + ' TAG+="uaccess"', "no comma"),
        (BOARD + ', OWNER=="root"', "OWNER cannot be matched"),
        (BOARD + ', KERNEL="x"', "KERNEL cannot be assigned"),
        ('ATTR=="1"', "ATTR needs {attribute}"),
        ('TAG{x}+="uaccess"', "TAG takes no {attribute}"),
        (BOARD + ", TAG+=uaccess", "cannot parse"),
    ]

    def test_rows(self):
        for line, want in self.ROWS:
            with self.subTest(line=line):
                ctx = Collect()
                udev.parse(ctx, 1, line)
                if want is None:
                    self.assertEqual(ctx.failures, [])
                else:
                    self.assertEqual(len(ctx.failures), 1, ctx.failures)
                    self.assertIn(want, ctx.failures[0])

    def test_continuation_and_comments(self):
        text = '# a comment\n\nA=="1", \\\n  B="2"\nC=="3"\n'
        self.assertEqual(list(udev.rule_lines(text)), [(3, 'A=="1",   B="2"'), (5, 'C=="3"')])


class UdevBoardAccess(unittest.TestCase):
    # The board rule's assignments, and a part of each failure they must give.
    ROWS = [
        (', TAG+="uaccess", MODE="0660", GROUP="plugdev"', []),
        (', MODE="0660", GROUP="plugdev"', ["uaccess"]),
        (', TAG+="uaccess"', ["not plugdev", "cannot read and write"]),
        (', TAG+="uaccess", MODE="0660"', ["not plugdev"]),
        (', TAG+="uaccess", MODE="0660", GROUP="dialout"', ["not plugdev"]),
        (', TAG+="uaccess", MODE="0640", GROUP="plugdev"', ["cannot read and write"]),
        (', TAG+="uaccess", GROUP="plugdev"', ["cannot read and write"]),
    ]

    def test_rows(self):
        for tail, want in self.ROWS:
            with self.subTest(tail=tail):
                ctx = Collect()
                udev.board_access(ctx, set(udev.parse(ctx, 1, BOARD + tail)))
                self.assertEqual(len(ctx.failures), len(want), ctx.failures)
                for failure, part in zip(ctx.failures, want):
                    self.assertIn(part, failure)


class Relation(unittest.TestCase):
    ROWS = [
        ("libc6 (>= 2.34)", ("libc6", ">=", "2.34")),
        ("libqt6widgets6:any", ("libqt6widgets6", None, None)),
        ("umockdev", ("umockdev", None, None)),
        ("Bad_Name", None),
        ("libc6 (>= 2.34", None),
    ]

    def test_rows(self):
        for text, want in self.ROWS:
            with self.subTest(text=text):
                m = RELATION.match(text)
                self.assertEqual(m and m.groups(), want)


if __name__ == "__main__":
    unittest.main()
