#!/usr/bin/env bash
# in-prefix.sh SCRIPTS PREFIX DPI FONTS TEST.exe FILTER
# Runs the layer checks FILTER names in a prefix of their own whose screen is
# set to DPI, with wine's fonts copied in (FONTS=wine) or as a plain wineboot
# leaves a user's own prefix (FONTS=none: no MS Sans Serif, nor Tahoma). The
# checks then expect the layout scaled (USBTEST_DPI) and, without the fonts,
# the system's dialog font (USBTEST_FACE).
set -euo pipefail
scripts=$1 prefix=$2 dpi=$3 fonts=$4 exe=$5 filter=$6
if [ "$fonts" = none ]; then
    export USBTEST_WINE_FONTS=0 USBTEST_FACE="MS Shell Dlg"
fi
"$scripts/wine-prefix" "$prefix" --start
trap '"$scripts/wine-prefix" "$prefix" --stop' EXIT
if [ ! -f "$prefix/.dpi-$dpi" ]; then
    "$scripts/wine-run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels \
        /t REG_DWORD /d "$dpi" /f >/dev/null
    touch "$prefix/.dpi-$dpi"
fi
USBTEST_DPI=$dpi "$scripts/wine-run" "$prefix" "$exe" --gtest_filter="$filter"
