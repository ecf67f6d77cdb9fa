#!/usr/bin/env bash
# test-installer.sh WINE_RUN PREFIX SETUP.EXE OBJDUMP NM DEBUG_DIR SOURCE_DIR BUILD_DIR
# Silent installs with and without the virtual board, and with the Wireshark
# dissector: files, Start-menu
# entries and uninstall entry present, each installed program starts, the
# installed binaries as they must ship (check-binaries.py), an install without
# the virtual board over one with it leaves exactly what a first one leaves,
# and a silent uninstall leaves none of it. The programs' windows go to the display
# the prefix fixture keeps (PREFIX.display; scripts/wine-run sends them
# there), or without one to DISPLAY: wine shows no window on a display other
# than its desktop's.
set -euo pipefail
wine_run=$1 prefix=$2 setup=$3 objdump=$4 nm=$5 debug_dir=$6 source_dir=$7 build_dir=$8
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

# What an install left: its files and Start-menu entries, its uninstall entry.
snapshot() {
    (cd "$prefix/drive_c" && find "${dir#"$prefix/drive_c/"}" "${menu#"$prefix/drive_c/"}" | sort)
    run reg query "$key" | tr -d '\r' | sort
}

# The uninstall entry's values that the "Apps" list shows.
entry() {
    local values
    values=$(run reg query "$key" | tr -d '\r') || fail "no uninstall entry $key"
    local field name type value
    for field in 'DisplayName|REG_SZ|USB Board Test' "DisplayVersion|REG_SZ|$version" \
        'DisplayIcon|REG_SZ|C:\Program Files\USB Board Test\usbboardtest.exe' \
        'Publisher|REG_SZ|ZEMTA' 'URLInfoAbout|REG_SZ|https://www.zemta.com/' \
        'NoModify|REG_DWORD|0x1' 'NoRepair|REG_DWORD|0x1'; do
        IFS='|' read -r name type value <<<"$field"
        grep -qxF "    $name    $type    $value" <<<"$values" ||
            fail "uninstall entry lacks $name = $value"
    done
    # In kilobytes: what the folder holds, at least the program's size.
    local size
    size=$(sed -n 's/^    EstimatedSize    REG_DWORD    //p' <<<"$values")
    [ -n "$size" ] && (( size >= $(stat -c %s "$dir/usbboardtest.exe") / 1024 )) ||
        fail "uninstall entry's EstimatedSize is '$size'"
}

# The uninstaller works from a copy of itself and returns at once: done when
# its folder, its Start-menu entries and its uninstall entry are all gone.
uninstall() {
    run "$dir/uninstall.exe" /S
    for _ in $(seq 600); do
        if [ ! -e "$dir" ] && [ ! -e "$menu" ] && ! run reg query "$key" >/dev/null 2>&1; then
            return
        fi
        sleep 0.1
    done
    absent "$dir" "$menu"
    fail "uninstall entry $key left behind"
}

# What a failed run left would hide what this one does.
leftovers() {
    rm -rf "$dir" "$menu" "$prefix/drive_c/Program Files/Wireshark"
    run reg delete "$key" /f >/dev/null 2>&1 || true
}
leftovers
trap leftovers EXIT
version=$(basename "$setup" | sed 's/^usbboardtest-\(.*\)-setup\.exe$/\1/')
for options in "/S" "/S /VIRTUALBOARD" "/S /WIRESHARK"; do
    echo "setup.exe $options"
    # shellcheck disable=SC2086 # the options are words
    run "$setup" $options
    present "${program[@]}"
    entry
    # No DLL of ours beside the program: without the vendor's, it says so.
    absent "$dir/MPUSBAPI.dll"
    status=0
    why=$(run "$dir/usbboard.exe" list 2>&1 >/dev/null) || status=$?
    [ "$status" = 1 ] && [[ "$why" == *MPUSBAPI.dll* ]] ||
        fail "usbboard.exe without the DLL exited $status: $why"
    starts "$dir/usbboardtest.exe" '^usbboardtest$'
    if [ "$options" = "/S /VIRTUALBOARD" ]; then
        present "${virtual[@]}"
        /usr/bin/python3 "$(dirname "$0")/check-binaries.py" "$objdump" "$nm" "$debug_dir" \
            "$source_dir" "$build_dir" -- "${program[@]:0:2}" "${virtual[@]:0:3}"
        starts "${virtual[0]}" '^DEMO example for ZEMTA USB controller board$'
        # The checker beside it binds the DLL of its own folder.
        checked() {
            local status=0
            VBOARD_SETUP=$1 VBOARD_CONTROL= run "${virtual[1]}" check --quiet || status=$?
            [ "$status" = "$2" ] || fail "usbboard.exe check with '$1' exited $status, want $2"
        }
        checked "add" 0
        checked "unplug 0" 3

        echo "setup.exe /S over it"
        run "$setup" /S
        [ "$(snapshot)" = "$first" ] ||
            fail "an install without the virtual board over one with it left:" \
                "$(diff <(echo "$first") <(snapshot))"
    else
        absent "${virtual[@]}"
        [ "$options" = "/S /WIRESHARK" ] || first=$(snapshot)
    fi
    if [ "$options" = "/S /WIRESHARK" ]; then
        present "$dissector"
    else
        absent "$dissector"
    fi
    uninstall
    absent "$dissector"
done
echo "installer: all checks passed"
