#!/usr/bin/env bash
# vboard --replay: a session recorded on firmware 2.15 with a wrong-code fault,
# replayed on a default board (1.0) while recording again. The window sees
# what it saw the first time, and the second capture's bulk payloads are the
# first's (round trip). A request the recording never saw goes to the
# firmware, and -v says which answered. A replayed board describes itself as
# the recorded one did. A recording read from a pipe replays
# as from its file. A fault recorded on the board's side fails the replayed
# check as it failed the recorded one. A file that is no capture ends the
# launcher with one line naming it and the record.
#   replay.sh VBOARD CAPTURE_SESSION USBBOARD
set -euo pipefail
vboard=$1 session=$2 usbboard=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
    echo "replay.sh: $*" >&2
    exit 1
}
clicks=(btnReadUSBFirmwareVersion btnReadUSBFirmwareVersion btnWriteReadData chkSwitchLed3
    chkSwitchLed3)
bulk() {
    tshark -r "$1" --disable-protocol usbboard -T fields -e usb.capdata \
        -Y 'usb.transfer_type == 3 && usb.capdata' 2>/dev/null
}

USBBOARDTEST_CAPTURE=$dir/first.pcap "$vboard" --firmware 2.15 --fault wrong-code:once -- \
    "$session" "${clicks[@]}" >"$dir/first.memo" 2>/dev/null
grep -q "USB Demo Firmware Version 2.15" "$dir/first.memo" || fail "the recording has no 2.15"

# Both containers of the same recording replay alike.
editcap -F pcapng "$dir/first.pcap" "$dir/first.pcapng" 2>/dev/null
for recording in first.pcap first.pcapng; do
    USBBOARDTEST_CAPTURE=$dir/second.pcap "$vboard" -v --replay "$dir/$recording" -- \
        "$session" "${clicks[@]}" >"$dir/second.memo" 2>"$dir/second.log"
    diff "$dir/first.memo" "$dir/second.memo" >&2 || fail "$recording: the window saw otherwise"
    diff <(bulk "$dir/first.pcap") <(bulk "$dir/second.pcap") >&2 ||
        fail "$recording: the round trip's bulk payloads differ"
    replies=$(grep -c ' IN: ' "$dir/second.log")
    recorded=$(grep -c ' IN: .*  (recorded)$' "$dir/second.log")
    [ "$replies" = 3 ] && [ "$recorded" = 3 ] ||
        fail "$recording: $recorded of $replies replies said to be recorded"
done

# Read once: from a pipe, as from the file.
"$vboard" --replay <(cat "$dir/first.pcap") -- "$session" "${clicks[@]}" >"$dir/piped.memo" \
    2>/dev/null || fail "process substitution: the launcher failed"
diff "$dir/first.memo" "$dir/piped.memo" >&2 || fail "process substitution: the window saw otherwise"
"$vboard" --replay /dev/stdin -- "$session" "${clicks[@]}" <"$dir/first.pcap" >/dev/null 2>&1 ||
    fail "a file on stdin did not replay"
cat "$dir/first.pcap" | "$vboard" --replay /dev/stdin -- "$session" "${clicks[@]}" \
    >"$dir/stdin.memo" 2>/dev/null || fail "a pipe on stdin: the launcher failed"
diff "$dir/first.memo" "$dir/stdin.memo" >&2 || fail "a pipe on stdin: the window saw otherwise"

# Each fault as the board's side recorded it fails the replayed check where
# it failed the recorded one: a time-out (a cancelled read), a stall of
# either endpoint, a board that left.
summary() {
    local status=0
    "$@" >"$dir/check.out" 2>/dev/null || status=$?
    echo "$status $(head -1 "$dir/check.out" | sed 's/, [0-9.]* ms$//')"
}
for fault in late no-reply stall-in stall-out gone; do
    recorded=$(summary "$vboard" --fault "$fault:once" --capture "$dir/$fault.pcap" -- \
        "$usbboard" check --repeat 2)
    replayed=$(summary "$vboard" --replay "$dir/$fault.pcap" -- "$usbboard" check --repeat 2)
    case $recorded in 1\ *FAILED*) ;; *) fail "$fault: the recorded check: $recorded" ;; esac
    [ "$replayed" = "$recorded" ] || fail "$fault: replayed as \"$replayed\", recorded \"$recorded\""
done

# The board's side records each board's enumeration, and a replayed board
# describes itself as the recording says: here a serial edited in the file.
"$vboard" --capture "$dir/plugged.pcap" -- true 2>/dev/null
perl -0777 -pe 's/V\0B\0\x30\0\x30\0\x30\0\x31\0/X\0Y\0\x30\0\x30\0\x30\0\x31\0/g' \
    "$dir/plugged.pcap" >"$dir/edited.pcap"
# PyUSB (Debian's) asks the board; lsusb would read sysfs.
serial=$("$vboard" --replay "$dir/edited.pcap" -- /usr/bin/python3 -c '
import usb.core, usb.util
d = usb.core.find(idVendor=0x04d8, idProduct=0x000c)
print(usb.util.get_string(d, d.iSerialNumber))' 2>/dev/null)
[ "$serial" = XY0001 ] || fail "the replayed board's serial is \"$serial\", not the recorded XY0001"

# Only the version was recorded: the data test goes to the firmware.
"$vboard" --firmware 2.15 --capture "$dir/version.pcap" -- "$session" btnReadUSBFirmwareVersion \
    >/dev/null 2>&1
"$vboard" -v --replay "$dir/version.pcap" -- "$session" btnReadUSBFirmwareVersion \
    btnWriteReadData >"$dir/mixed.memo" 2>"$dir/mixed.log"
grep -q "USB Demo Firmware Version 2.15" "$dir/mixed.memo" || fail "the recorded 2.15 is missing"
grep -q "Read 48 bytes from Pic" "$dir/mixed.memo" || fail "the firmware did not answer"
grep -q '^vboard: board 0 IN:  00 02 0f 02  (recorded)$' "$dir/mixed.log" ||
    fail "the version's reply is not said to be recorded"
grep -q '^vboard: board 0 IN:  04 30 .*  (firmware)$' "$dir/mixed.log" ||
    fail "the data test's reply is not said to be the firmware's"

# Hostile files: one line, exit status 2, nothing started.
head -c 210 "$dir/first.pcap" >"$dir/cut.pcap"
head -c 100000 /dev/urandom | tr '\0' x >"$dir/garbage.pcap"
mkdir "$dir/folder.pcap"
editcap -F pcapng -T ether "$dir/first.pcap" "$dir/ethernet.pcapng" 2>/dev/null
check() {
    local file=$1 want=$2 status=0
    "$vboard" --replay "$dir/$file" -- touch "$dir/started" 2>"$dir/err" || status=$?
    [ "$status" = 2 ] || fail "$file: exit status $status"
    [ ! -e "$dir/started" ] || fail "$file: the command started"
    [ "$(wc -l <"$dir/err")" = 1 ] || fail "$file: $(cat "$dir/err")"
    grep -qxF "vboard: --replay: $dir/$want" "$dir/err" || fail "$file: said $(cat "$dir/err")"
}
check cut.pcap "cut.pcap: record 3: truncated: the file ends in its data (8 of 64 bytes)"
check garbage.pcap "garbage.pcap: not a pcap or pcapng file"
check none.pcap "none.pcap: No such file or directory"
check folder.pcap "folder.pcap: Is a directory"
check ethernet.pcapng "ethernet.pcapng: its interfaces' link type 1 is not usbmon's (220, or 189)"
