#!/usr/bin/env bash
# check-pe.sh OBJDUMP MPUSBAPI.DLL FOLDER
# Our MPUSBAPI.dll exports ordinals 1-5 and 7 and no names, as the program
# binds them; and no .exe or .dll in FOLDER imports anything but Windows'
# own DLLs (libgcc, libstdc++ and winpthread are linked in).
set -euo pipefail
objdump=$1 dll=$2 folder=$3
status=0

table=$("$objdump" -p "$dll")
ordinals=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$table" |
    sed -n 's/.*+base\[ *\([0-9]*\)\].*/\1/p' | tr '\n' ' ')
if [ "$ordinals" != "1 2 3 4 5 7 " ]; then
    echo "$dll exports ordinals '$ordinals', wanted '1 2 3 4 5 7 '"
    status=1
fi
names=$(sed -n 's/^\t\[Name Pointer\/Ordinal\] Table\t*\([0-9a-f]*\)/\1/p' <<<"$table")
if [ "$names" != 00000000 ]; then
    echo "$dll exports names ($names of them), wanted ordinals only"
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table"
    status=1
fi

windows_dlls='^(kernel32|user32|gdi32|shell32|comctl32|comdlg32|advapi32|ole32|oleaut32|uxtheme|shlwapi|version|msvcrt|api-ms-win-.*)\.dll$'
while IFS= read -r -d '' file; do
    while read -r name; do
        if ! grep -qiE "$windows_dlls" <<<"$name"; then
            echo "$file imports $name, which Windows does not have"
            status=1
        fi
    done < <("$objdump" -p "$file" | sed -n 's/^\tDLL Name: //p')
done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
exit $status
