#!/usr/bin/env bash
# test-installer.sh WINE_RUN PREFIX SETUP.EXE OBJDUMP NM DEBUG_DIR SOURCE_DIR BUILD_DIR PROBE.EXE
# Silent installs with and without the virtual board, and with the Wireshark
# dissector: files, Start-menu
# entries and uninstall entry present, each installed program starts, the
# installed binaries as they must ship (check-binaries.py), an install without
# the virtual board over one with it leaves exactly what a first one leaves,
# and a silent uninstall leaves none of it. While an installed program runs,
# setup.exe /S and uninstall.exe /S change nothing and say so by their exit
# code. The dissector goes where Wireshark is, else into the user's own
# plugins folder, and the uninstall takes away the folders the install made.
# The screens, worked by PROBE.EXE (setup-probe.cpp), show each component's
# description whole, start from what is installed, and over a running
# program ask to close it, then go on when told to retry. The programs' windows go to the display
# the prefix fixture keeps (PREFIX.display; scripts/wine-run sends them
# there), or without one to DISPLAY: wine shows no window on a display other
# than its desktop's.
set -euo pipefail
wine_run=$1 prefix=$2 setup=$3 objdump=$4 nm=$5 debug_dir=$6 source_dir=$7 build_dir=$8 probe=$9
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
# No Wireshark in the prefix at first: the user's own plugins folder.
wireshark="$prefix/drive_c/Program Files/Wireshark"
wireshark_key='HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\Wireshark.exe'
appdata=$(run cmd /c echo %APPDATA% | tr -d '\r')
personal=$(run winepath -u "$appdata" | tr -d '\r')/Wireshark
dissector="$personal/plugins/usbboard.lua"

present() {
    for f in "$@"; do [ -f "$f" ] || fail "missing: $f"; done
}
absent() {
    for f in "$@"; do [ ! -e "$f" ] || fail "left behind: $f"; done
}

# running EXE TITLE: EXE runs and shows a window named TITLE; its pid in
# $held until stopped. Other tests' windows may share the display: only this
# process's count.
held=
running() {
    # Not through run(): $! must be the program's own process (wine keeps
    # the pid through its execs), not a subshell.
    "$wine_run" "$prefix" "$1" </dev/null >/dev/null 2>&1 &
    held=$!
    if ! timeout 60 xdotool search --sync --all --pid "$held" --name "$2" >/dev/null; then
        stopped
        fail "$1 showed no window '$2'"
    fi
}
# ended NAME: ends the process whose pid the variable NAME holds, if any.
ended() {
    local pid=${!1}
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
    printf -v "$1" ''
}
stopped() { ended held; }

# starts EXE TITLE: EXE shows a window named TITLE; then it is ended.
starts() {
    running "$1" "$2"
    stopped
}

# What an install left: its files and Start-menu entries, its uninstall entry.
snapshot() {
    (cd "$prefix/drive_c" && find "${dir#"$prefix/drive_c/"}" "${menu#"$prefix/drive_c/"}" | sort)
    run reg query "$key" | tr -d '\r' | sort
}

# The same to the change time of each file and folder: what a refused run
# must leave as it found it.
exact() {
    find "$dir" "$menu" -printf '%p %C@\n' | sort
    run reg query "$key" | tr -d '\r' | sort
}

# refused WHAT COMMAND...: COMMAND, while a program of the install runs,
# exits 2 and changes nothing.
refused() {
    local what=$1 before status=0
    shift
    before=$(exact)
    "$@" || status=$?
    [ "$status" = 2 ] || fail "$what over a running program exited $status, want 2"
    [ "$(exact)" = "$before" ] ||
        fail "$what over a running program changed:" "$(diff <(echo "$before") <(exact))"
}

# The uninstaller's copy of itself in the temporary folder, while it runs.
copies() {
    local pid want
    want=$(realpath -m "$prefix")
    for pid in $(pgrep -f '\\~nsu[^\\]*\.tmp\\Un\.exe' || true); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$want"; then
            echo "$pid"
        fi
    done
}

# uninstall.exe /S as the copy it starts, waited for.
uninstall_copy() {
    run "$dir/uninstall.exe" /S
    for _ in $(seq 300); do
        [ -z "$(copies)" ] && return
        sleep 0.1
    done
    fail "the uninstaller's copy did not end"
}

# The uninstaller in place of its copy, as one waits for it: its exit code.
in_place() {
    local bat="$prefix/drive_c/uninstall-in-place.bat"
    local windows_dir='C:\Program Files\USB Board Test'
    printf '@"%s\\uninstall.exe" /S _?=%s\r\n@exit /b %%errorlevel%%\r\n' "$windows_dir" \
        "$windows_dir" >"$bat"
    run cmd /c 'C:\uninstall-in-place.bat'
}

# screens TITLE STEP...: the steps of setup-probe.exe in the window TITLE.
screens() { run "$probe" "$@"; }

# The setup's screens, started in the background: their pid in $shown.
shown=
setup_screens() {
    "$wine_run" "$prefix" "$setup" </dev/null >/dev/null 2>&1 &
    # shellcheck disable=SC2034 # read by name, in ended
    shown=$!
}
screens_closed() { ended shown; }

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
    stopped
    screens_closed
    rm -rf "$dir" "$menu" "$wireshark" "$personal" "$prefix/drive_c/uninstall-in-place.bat"
    run reg delete "$key" /f >/dev/null 2>&1 || true
    run reg delete "$wireshark_key" /f >/dev/null 2>&1 || true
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
    if [ "$options" = /S ]; then
        echo "setup.exe /S over the running program"
        running "$dir/usbboardtest.exe" '^usbboardtest$'
        refused "setup.exe /S" run "$setup" /S
        refused "setup.exe /S /VIRTUALBOARD" run "$setup" /S /VIRTUALBOARD
        stopped
    fi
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

        echo "uninstall.exe /S over the running virtual board"
        running "${virtual[0]}" '^DEMO example for ZEMTA USB controller board$'
        refused "uninstall.exe /S _?=" in_place
        before=$(exact)
        uninstall_copy
        [ "$(exact)" = "$before" ] ||
            fail "uninstall.exe /S over a running program changed:" \
                "$(diff <(echo "$before") <(exact))"
        refused "setup.exe /S" run "$setup" /S
        stopped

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
        echo "setup.exe /S over it"
        run "$setup" /S
        absent "$dissector" "$personal"
        [ "$(snapshot)" = "$first" ] ||
            fail "an install without the dissector over one with it left:" \
                "$(diff <(echo "$first") <(snapshot))"
    else
        absent "$dissector"
    fi
    uninstall
    absent "$dissector" "$personal" "$wireshark"
done

echo "the screens over an install with the virtual board and a running program"
run "$setup" /S /VIRTUALBOARD
running "$dir/usbboardtest.exe" '^usbboardtest$'
before=$(exact)
setup_screens
out=$(screens "USB Board Test Setup" descriptions press "Next >" press Install box answer 2 \
    cancel closed)
screens_closed
[ "$(exact)" = "$before" ] ||
    fail "the screens, cancelled over a running program, changed:" \
        "$(diff <(echo "$before") <(exact))"
[ "$(grep -c '^shown ' <<<"$out")" = 3 ] && ! grep -q '^cut ' <<<"$out" ||
    fail "the components' descriptions are not all shown whole:" "$out"
grep -q "is running from C:.*usbboardtest\.exe" <<<"$out" ||
    fail "the screens did not ask to close the running program:" "$out"
setup_screens
screens "USB Board Test Setup" press "Next >" press Install box >/dev/null
stopped
screens "USB Board Test Setup" box answer 4 press Close closed >/dev/null
screens_closed
present "${program[@]}" "${virtual[@]}"
[ "$(exact | grep -F "$dir/usbboardtest.exe ")" != "$(grep -F "$dir/usbboardtest.exe " <<<"$before")" ] ||
    fail "the screens, retried once the program was closed, did not replace it"

echo "the uninstaller's screens over a running virtual board"
running "${virtual[0]}" '^DEMO example for ZEMTA USB controller board$'
before=$(exact)
run "$dir/uninstall.exe"
out=$(screens "USB Board Test Uninstall" press Uninstall box answer 2 cancel closed)
[ "$(exact)" = "$before" ] ||
    fail "the uninstaller's screens, cancelled over a running program, changed:" \
        "$(diff <(echo "$before") <(exact))"
grep -q "is running from C:.*usbboardtest\.exe" <<<"$out" ||
    fail "the uninstaller's screens did not ask to close the running program:" "$out"
stopped
uninstall

echo "setup.exe /S /WIRESHARK beside a plugin of the user's"
mkdir -p "$personal/plugins"
echo "-- the user's" >"$personal/plugins/other.lua"
run "$setup" /S /WIRESHARK
present "$dissector"
uninstall
absent "$dissector"
present "$personal/plugins/other.lua"
rm -r "$personal"

echo "setup.exe /S /WIRESHARK with Wireshark installed"
mkdir -p "$wireshark"
: >"$wireshark/Wireshark.exe"
run reg add "$wireshark_key" /v Path /d 'C:\Program Files\Wireshark' /f >/dev/null
run "$setup" /S /WIRESHARK
present "$wireshark/plugins/usbboard.lua"
absent "$personal"
uninstall
absent "$wireshark/plugins"
present "$wireshark/Wireshark.exe"
echo "installer: all checks passed"
