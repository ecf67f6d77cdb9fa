#!/usr/bin/python3
"""A client of the virtual board that nobody here wrote: PyUSB, run under the
launcher (vboard -- /usr/bin/python3 pyusb_client.py). It sends the board's
three commands and checks the claims and the reply buffers as a PIC board on
the Linux kernel answers them. Exit status 0 when all hold, 1 with the first
that did not on stderr."""

import errno
import subprocess
import sys

import usb.core
import usb.util

VID, PID = 0x04D8, 0x000C
OUT, IN = 0x01, 0x81
VERSION = [0x00, 0x02]
ECHO = [0x04, 48] + list(range(48))
LED_ON = [0x06, 0x03, 0x01]
SHORT = 200  # ms, for what must time out


def check(ok, what):
    if not ok:
        print("pyusb_client: " + what, file=sys.stderr)
        sys.exit(1)


def board():
    dev = usb.core.find(idVendor=VID, idProduct=PID)
    check(dev is not None, "no board 04d8:000c")
    return dev


def times_out(call):
    try:
        call()
    except usb.core.USBTimeoutError:
        return True
    return False


def try_claim(reset=False):
    """In a second process: claim interface 0 (after a reset of the board
    when asked), say how it went."""
    dev = board()
    if reset:
        dev.reset()
    try:
        usb.util.claim_interface(dev, 0)
    except usb.core.USBError as e:
        print("busy" if e.errno == errno.EBUSY else "error %s" % e.errno)
        return
    print("claimed")


def other_process(what="claim"):
    out = subprocess.run([sys.executable, __file__, what], capture_output=True, text=True,
                         check=False, timeout=30)
    return out.stdout.strip()


def main():
    dev = board()
    dev.set_configuration()
    usb.util.claim_interface(dev, 0)

    # The three commands.
    check(dev.write(OUT, VERSION, 1000) == 2, "version request not written whole")
    check(list(dev.read(IN, 64, 1000)) == [0x00, 0x02, 0, 1], "version reply")
    check(dev.write(OUT, ECHO, 1000) == len(ECHO), "echo request not written whole")
    check(list(dev.read(IN, 64, 1000)) == ECHO, "echo reply")
    check(dev.write(OUT, LED_ON, 1000) == 3, "LED request not written whole")
    check(times_out(lambda: dev.read(IN, 64, SHORT)), "the LED command answered")

    # Claims: another process is refused at once while this one holds the
    # interface, and gets it once this one lets go.
    check(other_process() == "busy", "a second process claimed a held interface")
    usb.util.release_interface(dev, 0)
    check(other_process() == "claimed", "a second process could not claim a free interface")
    usb.util.claim_interface(dev, 0)

    # A reset from another process unbinds usbfs from the interface, as the
    # kernel does: that process may claim it though this one held it, and
    # this one's claim is gone, so releasing it fails (EINVAL, which libusb
    # reports as LIBUSB_ERROR_OTHER). Its next transfer claims it again.
    check(other_process("reset") == "claimed", "a reset from another process left the claim")
    try:
        usb.util.release_interface(dev, 0)
        check(False, "a claim the reset took could still be released")
    except usb.core.USBError:
        pass

    # Two reply buffers: a third command is NAKed until a reply is read.
    dev.write(OUT, VERSION, 1000)
    dev.write(OUT, VERSION, 1000)
    check(times_out(lambda: dev.write(OUT, VERSION, SHORT)), "a third unread command was taken")
    for _ in range(2):
        check(list(dev.read(IN, 64, 1000)) == [0x00, 0x02, 0, 1], "buffered version reply")
    check(times_out(lambda: dev.read(IN, 64, SHORT)), "a NAKed command was answered")

    # A reply left unread does not outlive a new configuration.
    dev.write(OUT, VERSION, 1000)
    usb.util.release_interface(dev, 0)
    dev.set_configuration()
    usb.util.claim_interface(dev, 0)
    dev.write(OUT, ECHO, 1000)
    check(list(dev.read(IN, 64, 1000)) == ECHO, "a stale reply came before the echo")

    usb.util.dispose_resources(dev)
    print("pyusb_client: all answered as a board does")


if __name__ == "__main__":
    if sys.argv[1:] == ["claim"]:
        try_claim()
    elif sys.argv[1:] == ["reset"]:
        try_claim(reset=True)
    else:
        main()
