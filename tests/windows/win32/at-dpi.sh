#!/usr/bin/env bash
# at-dpi.sh SCRIPTS PREFIX DPI TEST.exe FILTER
# Runs the layer checks FILTER names in a prefix of their own whose screen is
# set to DPI; the checks then expect the layout scaled (USBTEST_DPI).
set -euo pipefail
scripts=$1 prefix=$2 dpi=$3 exe=$4 filter=$5
"$scripts/wine-prefix" "$prefix" --start
trap '"$scripts/wine-prefix" "$prefix" --stop' EXIT
if [ ! -f "$prefix/.dpi-$dpi" ]; then
    "$scripts/wine-run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels \
        /t REG_DWORD /d "$dpi" /f >/dev/null
    touch "$prefix/.dpi-$dpi"
fi
USBTEST_DPI=$dpi "$scripts/wine-run" "$prefix" "$exe" --gtest_filter="$filter"
