#!/usr/bin/env bash
# The bus's side of what other clients do (vboard --capture): lsusb's and
# PyUSB's control requests with their setup packets and answers, a stall
# among them, and a reset by PyUSB, after which the hub driver reads the
# device descriptor again. Each board plugged in, at the start or later, is
# enumerated as the hub driver does it, so that Wireshark knows it by its
# ids, into a file, a FIFO or a pipe. PyUSB is Debian's, in /usr/bin.
#   enumeration.sh VBOARD
set -euo pipefail
vboard=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "enumeration.sh: $*" >&2
    exit 1
}

"$vboard" --capture "$dir/bus.pcap" -- sh -c \
    'lsusb -v -d 04d8:000c >/dev/null 2>&1; /usr/bin/python3 -c "
import usb.core, usb.util
d = usb.core.find(idVendor=0x04d8, idProduct=0x000c)
usb.util.get_string(d, d.iProduct)
d.reset()"' 2>"$dir/vboard" ||
    { cat "$dir/vboard" >&2; fail "the clients failed"; }

fields() {
    tshark -r "$dir/bus.pcap" -T fields -E separator=, "$@" 2>/dev/null
}
# Every control request of lsusb to the board: a submission with its setup
# packet, a completion with a status; a descriptor's answer carries it.
requests=$(fields -Y 'usb.transfer_type == 2 && usb.urb_type == 83 && usb.device_address == 2' \
    -e usb.setup.bRequest | wc -l)
[ "$requests" -ge 5 ] || fail "$requests control requests to the board recorded"
statuses=$(fields -Y 'usb.transfer_type == 2 && usb.urb_type == 67' -e usb.urb_status | sort -u)
[ "$statuses" = $'-32\n0' ] || fail "control statuses: $statuses (want 0 and the qualifier's stall)"
# The string descriptor PyUSB asked for, answered.
fields -Y 'usb.bDescriptorType == 3 && usb.bString' -e usb.bString | grep -q 'PIC USB test board' ||
    fail "no product string in the capture"
# The reset's re-read of the device descriptor: the board's ids, last.
last=$(fields -Y 'usb.idVendor' -e usb.idVendor -e usb.idProduct | tail -1)
[ "$last" = "0x04d8,0x000c" ] || fail "no device descriptor after the reset ($last)"

# Two boards from the start, and board 0 plugged in again: three
# enumerations, each at the address SET_ADDRESS gave.
"$vboard" -n 2 --capture "$dir/plug.pcap" -- sh -c '
boards() { lsusb -d 04d8:000c | wc -l; }
echo "unplug 0" >"$VBOARD_CONTROL"
until [ "$(boards)" = 1 ]; do sleep 0.05; done
echo "plug 0" >"$VBOARD_CONTROL"
until [ "$(boards)" = 2 ]; do sleep 0.05; done' 2>"$dir/vboard" ||
    { cat "$dir/vboard" >&2; fail "the replug failed"; }
plugged() {
    tshark -r "$dir/plug.pcap" -T fields -E separator=, -E occurrence=l "$@" 2>/dev/null |
        tr '\n' ' '
}
got=$(plugged -Y 'usb.idVendor == 0x04d8' -e usb.device_address -e usb.idProduct)
[ "$got" = "2,0x000c 3,0x000c 4,0x000c " ] || fail "device descriptors of the board: $got"
got=$(plugged -Y 'usb.setup.bRequest == 5' -e usb.device_address)
[ "$got" = "2 3 4 " ] || fail "SET_ADDRESS gave: $got"
got=$(plugged -Y 'usb.bConfigurationValue && usb.setup.bRequest == 9' -e usb.device_address -e usb.bConfigurationValue)
[ "$got" = "2,1 3,1 4,1 " ] || fail "SET_CONFIGURATION: $got"
got=$(plugged -Y 'usb.bString' -e usb.device_address -e usb.bString | tr -d ' ')
want="2,PICUSBtestboard(virtual)2,MicrochipTechnologyInc.2,VB0001"
want="${want}3,PICUSBtestboard(virtual)3,MicrochipTechnologyInc.3,VB0002"
want="${want}4,PICUSBtestboard(virtual)4,MicrochipTechnologyInc.4,VB0001"
[ "$got" = "$want" ] || fail "strings: $got"

# Into a FIFO and into a pipe, which the launcher opens before it re-executes
# itself: the board as well known.
mkfifo "$dir/fifo"
cat "$dir/fifo" >"$dir/fifo.pcap" &
"$vboard" --capture "$dir/fifo" -- true 2>/dev/null
wait
"$vboard" --capture /dev/stdout -- true 2>/dev/null | cat >"$dir/pipe.pcap"
for stream in fifo pipe; do
    got=$(tshark -r "$dir/$stream.pcap" -T fields -E separator=, -Y 'usb.idVendor == 0x04d8' \
        -e usb.device_address -e usb.idProduct 2>/dev/null)
    [ "$got" = "2,0x000c" ] || fail "$stream: device descriptors of the board: $got"
done
