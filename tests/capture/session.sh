#!/usr/bin/env bash
# A session of the window on a virtual board with firmware 2.15, captured by
# the program (USBBOARDTEST_CAPTURE) and by the bus (vboard --capture): every
# button that talks to the board, the first reply with a wrong code. The
# bulk payloads in both captures are those `vboard -v` printed, in order;
# the dissector names each and flags the wrong reply.
#   session.sh VBOARD CAPTURE_SESSION USBBOARD_LUA
set -euo pipefail
vboard=$1 session=$2 lua=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

USBBOARDTEST_CAPTURE=$dir/session.pcap "$vboard" -v --firmware 2.15 --fault wrong-code:once \
    --capture "$dir/bus.pcap" -- \
    "$session" btnReadUSBFirmwareVersion btnReadUSBFirmwareVersion btnWriteReadData \
    chkSwitchLed3 chkSwitchLed3 >"$dir/memo" 2>"$dir/vboard"

# A seed of the capture reader's fuzz corpus.
[ -z "${CAPTURE_CORPUS:-}" ] || cp "$dir/session.pcap" "$CAPTURE_CORPUS/window-session.pcap"

fail() {
    echo "session.sh: $*" >&2
    echo "--- vboard said:" >&2
    cat "$dir/vboard" >&2
    exit 1
}
grep -q "upper cerita is error!" "$dir/memo" || fail "the wrong code did not reach the window"
grep -q "USB Demo Firmware Version 2.15" "$dir/memo" || fail "no version line"

# vboard: "vboard: board 0 OUT: 00 02"; tshark: 0002 per frame with data.
sed -n 's/^vboard: board 0 \(OUT\|IN\): *//p' "$dir/vboard" | tr -d ' ' >"$dir/printed"
[ -s "$dir/printed" ] || fail "vboard printed no packet"
for side in session bus; do
    tshark -r "$dir/$side.pcap" --disable-protocol usbboard -T fields -e usb.capdata \
        -Y 'usb.transfer_type == 3 && usb.capdata' 2>/dev/null >"$dir/$side.bulk"
    diff "$dir/printed" "$dir/$side.bulk" >&2 ||
        fail "the $side capture's bulk payloads are not those vboard printed"
done

printf '%s\n' 'Version request' $'Unknown command 0x01\t\t1' 'Version request' \
    $'Version reply\t2.15' 'Data test request' 'Data test reply' 'LED 3 on' 'LED 3 off' \
    >"$dir/expected"
for side in session bus; do
    tshark -2 -r "$dir/$side.pcap" -X "lua_script:$lua" -T fields -e usbboard.name \
        -e usbboard.version -e usbboard.reply.wrong_code -Y usbboard 2>/dev/null |
        sed $'s/\t*$//' >"$dir/$side.decoded"
    diff "$dir/expected" "$dir/$side.decoded" >&2 ||
        fail "the dissector's names differ on the $side capture"
done

# A capture that cannot be written (a full disk) is told once, and the
# window runs on: every button still answers.
USBBOARDTEST_CAPTURE=/dev/full "$vboard" -- "$session" btnReadUSBFirmwareVersion \
    btnWriteReadData btnReadUSBFirmwareVersion >"$dir/memo" 2>"$dir/vboard"
told=$(grep -c '^capture_session: cannot write the capture file "/dev/full": ' "$dir/vboard" || true)
[ "$told" = 1 ] || fail "a lost capture told $told times"
[ "$(grep -c "USB Demo Firmware Version 1.0" "$dir/memo")" = 2 ] ||
    fail "the window did not run on without its capture"
