#!/usr/bin/env bash
# test-installer.sh WINE_RUN PREFIX SETUP.EXE
# Silent installs with and without the virtual board and the Wireshark
# dissector: files, Start-menu
# entries and uninstall entry present, each installed program starts, and a
# silent uninstall leaves none of it. The programs' windows go to the display
# the prefix fixture keeps (PREFIX.display; scripts/wine-run sends them
# there), or without one to DISPLAY: wine shows no window on a display other
# than its desktop's.
set -euo pipefail
wine_run=$1 prefix=$2 setup=$3
if [ -f "$prefix.display" ]; then
    DISPLAY=$(head -1 "$prefix.display")
    export DISPLAY
fi
[ -n "$DISPLAY" ] || { echo "FAIL: no X display (none in $prefix.display)"; exit 1; }
run() { "$wine_run" "$prefix" "$@"; }
fail() {
    echo "FAIL: $*"
    exit 1
}

dir="$prefix/drive_c/Program Files/USB Board Test"
menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/USB Board Test"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\usbboardtest'
program=("$dir/usbboardtest.exe" "$dir/usbboard.exe" "$dir/uninstall.exe"
         "$menu/USB Board Test.lnk" "$menu/Uninstall USB Board Test.lnk")
virtual=("$dir/Virtual board/usbboardtest.exe" "$dir/Virtual board/usbboard.exe"
         "$dir/Virtual board/MPUSBAPI.dll" "$menu/USB Board Test (virtual board).lnk")
# No Wireshark in the prefix: its default folder.
dissector="$prefix/drive_c/Program Files/Wireshark/plugins/usbboard.lua"

present() {
    for f in "$@"; do [ -f "$f" ] || fail "missing: $f"; done
}
absent() {
    for f in "$@"; do [ ! -e "$f" ] || fail "left behind: $f"; done
}

# starts EXE TITLE: EXE shows a window named TITLE; then it is ended. Other
# tests' windows may share the display: only this process's count.
starts() {
    # Not through run(): $! must be the program's own process (wine keeps
    # the pid through its execs), not a subshell.
    "$wine_run" "$prefix" "$1" </dev/null >/dev/null 2>&1 &
    local pid=$!
    if ! timeout 60 xdotool search --sync --all --pid "$pid" --name "$2" >/dev/null; then
        kill "$pid" 2>/dev/null || true
        fail "$1 showed no window '$2'"
    fi
    kill "$pid"
    wait "$pid" || true
}

# What a failed run left would hide what this one does.
leftovers() {
    rm -rf "$dir" "$menu" "$prefix/drive_c/Program Files/Wireshark"
    run reg delete "$key" /f >/dev/null 2>&1 || true
}
leftovers
trap leftovers EXIT
for options in "/S" "/S /VIRTUALBOARD" "/S /WIRESHARK"; do
    echo "setup.exe $options"
    # shellcheck disable=SC2086 # the options are words
    run "$setup" $options
    present "${program[@]}"
    run reg query "$key" >/dev/null || fail "no uninstall entry $key"
    # No DLL of ours beside the program: without the vendor's, it says so.
    absent "$dir/MPUSBAPI.dll"
    status=0
    why=$(run "$dir/usbboard.exe" list 2>&1 >/dev/null) || status=$?
    [ "$status" = 1 ] && [[ "$why" == *MPUSBAPI.dll* ]] ||
        fail "usbboard.exe without the DLL exited $status: $why"
    starts "$dir/usbboardtest.exe" '^usbboardtest$'
    if [ "$options" = "/S /VIRTUALBOARD" ]; then
        present "${virtual[@]}"
        starts "${virtual[0]}" '^DEMO example for ZEMTA USB controller board$'
        # The checker beside it binds the DLL of its own folder.
        checked() {
            local status=0
            VBOARD_SETUP=$1 VBOARD_CONTROL= run "${virtual[1]}" check --quiet || status=$?
            [ "$status" = "$2" ] || fail "usbboard.exe check with '$1' exited $status, want $2"
        }
        checked "add" 0
        checked "unplug 0" 3
    else
        absent "${virtual[@]}"
    fi
    if [ "$options" = "/S /WIRESHARK" ]; then
        present "$dissector"
    else
        absent "$dissector"
    fi

    run "$dir/uninstall.exe" /S
    # The uninstaller works from a copy of itself and returns at once.
    for _ in $(seq 300); do
        [ -e "$dir" ] || break
        sleep 0.2
    done
    absent "$dir" "$menu" "$dissector"
    ! run reg query "$key" >/dev/null 2>&1 || fail "uninstall entry $key left behind"
done
echo "installer: all checks passed"
