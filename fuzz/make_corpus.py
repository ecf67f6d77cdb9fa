#!/usr/bin/env python3
"""Writes the seed corpus for window_fuzzer into fuzz/corpus/.

Each seed is a sequence of steps in the layout WindowFuzzer.cpp reads: an
operation byte, then what the library answers during that operation. The seeds
reach each operation's main paths; the fuzzer finds the rest from them.
Run it again after changing the layout, and commit the result.
"""
import pathlib
import struct

# Operation byte: operation + 6 * start (+ 18 to set the box to the other
# state before calling the LED slot).
DRIVER_VERSION, SUMMARY, FIRMWARE, DATA, LED, CLOSE = range(6)
SLOT, CLICK, MOUSE = 0, 6, 12
TOGGLE_FIRST = 18

NO_PIPE = 0  # the handle byte for an open that fails


def raw32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def number(v):
    """A count or code; values above 0xFA go out as a tagged 32-bit word."""
    return bytes([v]) if v < 0xFB else b"\xfb" + raw32(v)


def maybe(v):
    return b"\x00" if v is None else b"\x01" + number(v)


def handle(h):
    """Handles 6 .. 255 are themselves; -1 is 0."""
    assert h == -1 or 6 <= h <= 255
    return bytes([0 if h == -1 else h])


def write(result=1, count=None, error=0):
    return bytes([result]) + maybe(count) + number(error)


def read(reply=b"", result=1, count=None, error=0):
    return bytes([result]) + maybe(count) + number(error) + bytes([len(reply)]) + reply


def driver_version(v, start=CLICK):
    return bytes([DRIVER_VERSION + start]) + raw32(v)


def summary(count, probes, rest=-1, start=CLICK):
    return bytes([SUMMARY + start]) + number(count) + bytes([len(probes)]) + \
        b"".join(handle(h) for h in probes) + handle(rest)


def exchange(op, out, inp, w, r, start=CLICK):
    return bytes([op + start]) + handle(out) + handle(inp) + w + r


def led(out, w, start=CLICK):
    return bytes([LED + start]) + handle(out) + w


def data_reply(count, data, code=0x04):
    return bytes([code, count]) + bytes(data)


ECHO = bytes(range(48))

SEEDS = {
    "driver-version": driver_version(0x04030201) + driver_version(0, MOUSE),
    "summary": summary(0, []) + summary(2, [10, -1, -1, -1, -1, 11], start=MOUSE) +
    summary(1, [], start=SLOT),
    "firmware": exchange(FIRMWARE, 10, 11, write(), read(bytes([0, 0, 15, 2]))) +
    exchange(FIRMWARE, 10, 11, write(), read(bytes([1, 0, 0, 1])), MOUSE) +
    exchange(FIRMWARE, 10, 11, write(), read(bytes([0, 0, 0]))),
    "firmware-errors": exchange(FIRMWARE, 10, 11, write(0, 0, 31), read(), SLOT) +
    exchange(FIRMWARE, 10, 11, write(0, 0, 6), read()) +
    exchange(FIRMWARE, 10, 11, write(), read(result=0, error=121)) +
    exchange(FIRMWARE, -1, -1, write(), read()),
    "data": exchange(DATA, 10, 11, write(), read(data_reply(48, ECHO))) +
    exchange(DATA, 10, 11, write(), read(data_reply(11, ECHO)), SLOT) +
    exchange(DATA, 10, 11, write(), read(data_reply(200, ECHO, 0x05)), MOUSE) +
    exchange(DATA, 10, 11, write(), read(data_reply(0, ECHO + bytes(16)))) +
    exchange(DATA, 10, 11, write(), read(data_reply(255, ECHO))),
    "data-short-and-long": exchange(DATA, 10, 11, write(), read(data_reply(48, ECHO[:40]))) +
    exchange(DATA, 10, 11, write(), read(bytes(66), count=70)),
    "one-sided-open": exchange(DATA, 10, -1, write(), read()) +
    driver_version(0x01020304) +
    exchange(FIRMWARE, -1, 12, write(), read()) +
    led(13, write(0, 0, 6)) +
    exchange(DATA, 14, 15, write(), read(data_reply(48, ECHO))),
    "open-failures": exchange(DATA, -1, -1, write(), read()) +
    exchange(DATA, -1, 10, write(), read(), SLOT) +
    exchange(FIRMWARE, 11, -1, write(), read()) +
    exchange(FIRMWARE, -1, -1, write(), read(), MOUSE),
    "led": led(10, write()) + led(10, write(), MOUSE) + led(10, write(1, 2), SLOT) +
    led(10, write(1, 2), SLOT + TOGGLE_FIRST) + led(10, write(0, 0, 31)) + led(-1, write()),
    "close": driver_version(0x0A0B0C0D) + bytes([CLOSE + CLICK]) +
    exchange(FIRMWARE, 10, 11, write(), read(bytes([0, 0, 0, 1]))) + bytes([CLOSE + SLOT]),
}


def main():
    out = pathlib.Path(__file__).resolve().parent / "corpus"
    out.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
