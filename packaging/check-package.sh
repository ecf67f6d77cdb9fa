#!/usr/bin/env bash
# Builds the Debian packages the way scripts/package does (packaging/build-debs.sh,
# in a build tree of their own under the work folder) and checks them the way
# dpkg, lintian, the desktop, a software centre, udev and man will see them:
# control fields, the files and where they land, the desktop entry, the
# AppStream entry, the icons, the udev rule, the man pages and the maintainer
# scripts; then installs them in a scratch dpkg root and with cmake --install,
# puts the build tree out of reach and runs what was installed on a virtual
# board; and purges them. Needs no root; everything it writes lives in the
# work folder.
#
# check-package.sh --source-dir DIR --build-dir DIR --work-dir DIR --version X.Y.Z
#                  --program 0|1 --vboard 0|1 --png 0|1
# --build-dir is the ordinary build, whose paths must not reach the packages.
# --program, --vboard and --png say whether the tree builds the program, the
# launcher and the 32x32 icon, and so whether the packages must carry them.
set -euo pipefail

source_dir= build_dir= work_dir= version= has_program= has_vboard= has_png=
while [ $# -gt 0 ]; do
    case "$1" in
    --source-dir) source_dir=$2 ;;
    --build-dir) build_dir=$2 ;;
    --work-dir) work_dir=$2 ;;
    --version) version=$2 ;;
    --program) has_program=$2 ;;
    --vboard) has_vboard=$2 ;;
    --png) has_png=$2 ;;
    *)
        echo "check-package: unknown argument $1" >&2
        exit 2
        ;;
    esac
    shift 2
done
for v in source_dir build_dir work_dir version has_program has_vboard has_png; do
    [ -n "${!v}" ] || {
        echo "check-package: missing --${v#has_}" >&2
        exit 2
    }
done

mkdir -p "$work_dir"
scratch=$(mktemp -d "$work_dir/run.XXXXXX")
# The packages' own build tree, kept between runs so that a run rebuilds only
# what changed; while the installed programs run it is renamed away.
pkg_build=$work_dir/build
hidden_build=$work_dir/build.out-of-reach
[ -d "$hidden_build" ] && [ ! -d "$pkg_build" ] && mv "$hidden_build" "$pkg_build"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
finish() {
    local status=$?
    [ -d "$hidden_build" ] && mv "$hidden_build" "$pkg_build"
    if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ]; then
        rm -rf "$scratch"
    else
        echo "check-package: exit $status, $failures failure(s); scratch kept in $scratch" >&2
    fi
}
trap finish EXIT

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
main_pkg=usbboardtest
vboard_pkg=usbboardtest-vboard
appstream_id=org.example.usbboardtest

# --- build ----------------------------------------------------------------------

# Alongside the other tests, so with a few jobs only.
if ! "$source_dir/packaging/build-debs.sh" "$source_dir" "$pkg_build" "$scratch/out" 4 >"$scratch/build-debs.log" 2>&1; then
    cat "$scratch/build-debs.log" >&2
    fail "packaging/build-debs.sh failed"
    exit 1
fi
grep -i 'warning' "$pkg_build/cpack.log" >&2 || true

expected_debs=("${main_pkg}_${version}_${arch}.deb")
[ "$has_vboard" = 1 ] && expected_debs+=("${vboard_pkg}_${version}_${arch}.deb")
actual_debs=$(cd "$scratch/out" && ls -1 -- *.deb 2>/dev/null | sort || true)
if [ "$actual_debs" != "$(printf '%s\n' "${expected_debs[@]}" | sort)" ]; then
    fail "packages built: [$actual_debs], expected: [${expected_debs[*]}]"
    exit 1
fi

# --- control fields ---------------------------------------------------------------

field() { dpkg-deb -f "$1" "$2"; }

# Package names in a relation field, without versions, alternatives split.
relation_names() {
    field "$1" "$2" | tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:any//; s/[[:space:]]//g' | grep -v '^$' || true
}

check_control() {
    local deb=$1 name=$2
    shift 2
    local want_depends=("$@")

    dpkg-deb -I "$deb" >/dev/null || fail "$name: dpkg-deb -I cannot read the package"
    [ "$(field "$deb" Package)" = "$name" ] || fail "$name: Package is '$(field "$deb" Package)'"
    [ "$(field "$deb" Version)" = "$version" ] || fail "$name: Version is '$(field "$deb" Version)', want $version"
    [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture is '$(field "$deb" Architecture)'"
    [ "$(field "$deb" Section)" = electronics ] || fail "$name: Section is '$(field "$deb" Section)'"
    [ "$(field "$deb" Priority)" = optional ] || fail "$name: Priority is '$(field "$deb" Priority)'"
    [[ "$(field "$deb" Maintainer)" =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]] ||
        fail "$name: Maintainer '$(field "$deb" Maintainer)' is not 'Name <address>'"
    [[ "$(field "$deb" Installed-Size)" =~ ^[0-9]+$ ]] || fail "$name: Installed-Size missing"

    local description
    description=$(field "$deb" Description)
    [ -n "$(head -n1 <<<"$description")" ] || fail "$name: Description has no summary line"
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$name: Description has no long description"
    [ "$(sed -n 2p <<<"$description" | sed 's/^ *//')" != "$(head -n1 <<<"$description")" ] ||
        fail "$name: Description repeats its summary as the first line of the long description"
    [ "$(head -n1 <<<"$description" | wc -c)" -le 80 ] || fail "$name: Description summary longer than 80 characters"

    local depends
    depends=$(relation_names "$deb" Depends)
    for d in "${want_depends[@]}"; do
        grep -qx -- "$d" <<<"$depends" || fail "$name: Depends lacks $d (has: $(field "$deb" Depends))"
    done

    dpkg-deb -I "$deb" conffiles >/dev/null 2>&1 && fail "$name: has conffiles, none expected"
    return 0
}

# Every Depends relation must be met by a package of that name installed
# here, where the build and its tests run: a misspelt or impossible
# dependency fails, which dpkg --force-depends below would not notice.
check_depends_met() {
    local deb=$1 name=$2 relation alt met pkg op ver installed
    while IFS= read -r relation; do
        [ -n "$relation" ] || continue
        met=0
        while IFS= read -r alt; do
            [[ "$alt" =~ ^[[:space:]]*([a-z0-9][a-z0-9.+-]+)(:[a-z0-9]+)?[[:space:]]*(\(([<>=]+)[[:space:]]*([^\)]+)\))?[[:space:]]*$ ]] || {
                fail "$name: cannot parse relation '$alt'"
                continue
            }
            pkg=${BASH_REMATCH[1]:-} op=${BASH_REMATCH[4]:-} ver=${BASH_REMATCH[5]:-}
            installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$pkg" 2>/dev/null | awk '$1 == "installed" {print $2; exit}')
            [ -n "$installed" ] || continue
            if [ -z "$op" ] || dpkg --compare-versions "$installed" "$op" "${ver% }"; then
                met=1
            fi
        done < <(tr '|' '\n' <<<"$relation")
        [ "$met" = 1 ] || fail "$name: dependency '$relation' is not met by any installed package"
    done < <(field "$deb" Depends | tr ',' '\n')
}

main_deb=$scratch/out/${main_pkg}_${version}_${arch}.deb
vboard_deb=$scratch/out/${vboard_pkg}_${version}_${arch}.deb

main_depends=(fonts-liberation)
# libqt6widgets6 is Qt 6 Widgets; both come from the binary's links.
[ "$has_program" = 1 ] && main_depends+=(libusb-1.0-0 libqt6widgets6 libc6)
check_control "$main_deb" "$main_pkg" "${main_depends[@]}"
check_depends_met "$main_deb" "$main_pkg"
if [ "$has_vboard" = 1 ]; then
    check_control "$vboard_deb" "$vboard_pkg" umockdev libumockdev0 libc6
    check_depends_met "$vboard_deb" "$vboard_pkg"
fi

# --- files ----------------------------------------------------------------------

# The regular files each package must hold, exactly.
main_files=(
    ./usr/lib/udev/rules.d/70-usbboardtest.rules
    ./usr/lib/$multiarch/wireshark/plugins/usbboard.lua
    ./usr/share/applications/usbboardtest.desktop
    ./usr/share/doc/$main_pkg/changelog.gz
    ./usr/share/doc/$main_pkg/copyright
    ./usr/share/icons/hicolor/scalable/apps/usbboardtest.svg
    ./usr/share/man/man1/usbboardtest.1.gz
    ./usr/share/metainfo/$appstream_id.metainfo.xml
)
[ "$has_program" = 1 ] && main_files+=(./usr/bin/usbboardtest)
[ "$has_png" = 1 ] && main_files+=(./usr/share/icons/hicolor/32x32/apps/usbboardtest.png)
vboard_files=(
    ./usr/bin/vboard
    ./usr/lib/$multiarch/usbboardtest/libvboard_preload.so
    ./usr/share/doc/$vboard_pkg/changelog.gz
    ./usr/share/doc/$vboard_pkg/copyright
    ./usr/share/lintian/overrides/$vboard_pkg
    ./usr/share/man/man1/vboard.1.gz
)

check_contents() {
    local deb=$1 name=$2
    shift 2
    local listing
    listing=$(dpkg-deb -c "$deb")

    local got want
    got=$(awk '$1 ~ /^-/ {print $6}' <<<"$listing" | sort)
    want=$(printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ] || fail "$name: files differ from the expected set:
$(diff <(echo "$want") <(echo "$got") || true)"

    awk '$2 != "root/root" {print $6}' <<<"$listing" | grep . >&2 &&
        fail "$name: entries not owned by root/root"
    awk '$6 !~ /^\.\/(usr\/.*)?$/ {print $6}' <<<"$listing" | grep . >&2 &&
        fail "$name: entries outside /usr"
    grep -q '\./usr/local' <<<"$listing" && fail "$name: ships files in /usr/local"

    # Programs executable by all, everything else plain readable data.
    awk '$1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x" {print $1, $6}
         $1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--" {print $1, $6}' <<<"$listing" |
        grep . >&2 && fail "$name: files with unexpected modes"

    dpkg-deb -x "$deb" "$scratch/root"
}

check_contents "$main_deb" "$main_pkg" "${main_files[@]}"
[ "$has_vboard" = 1 ] && check_contents "$vboard_deb" "$vboard_pkg" "${vboard_files[@]}"
root=$scratch/root

# The dissector is where this machine's Wireshark loads global Lua plugins,
# and it loads there.
if command -v tshark >/dev/null; then
    lua_dir=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
    [ "$lua_dir" = "/usr/lib/$multiarch/wireshark/plugins" ] ||
        fail "Wireshark loads global Lua plugins from '$lua_dir', not /usr/lib/$multiarch/wireshark/plugins"
    tshark -G protocols -X "lua_script:$root$lua_dir/usbboard.lua" 2>/dev/null |
        grep -q $'^USB test board\tUSBBOARD\tusbboard$' || fail "usbboard.lua does not load in tshark"
fi

# No path of the machine that built it: not as an RPATH, not as a string
# (a compiled-in fallback to the build tree would show as one).
check_binary() {
    local bin=$1 info dir
    info=$(file -b "$bin")
    [[ "$info" == ELF*executable* || "$info" == ELF*shared\ object* ]] || fail "$bin: not an ELF program: $info"
    [[ "$info" == *", stripped"* ]] || fail "$bin: not stripped"
    readelf -d "$bin" | grep -E 'R(UN)?PATH' >&2 && fail "$bin: carries an RPATH into the build tree"
    for dir in "$source_dir" "$build_dir" "$pkg_build"; do
        strings "$bin" | grep -F -- "$dir" >&2 && fail "$bin: names $dir of the build machine"
    done
    return 0
}
[ "$has_program" = 1 ] && check_binary "$root/usr/bin/usbboardtest"
if [ "$has_vboard" = 1 ]; then
    check_binary "$root/usr/bin/vboard"
    check_binary "$root/usr/lib/$multiarch/usbboardtest/libvboard_preload.so"
fi

# --- desktop entry and icons --------------------------------------------------------

desktop=$root/usr/share/applications/usbboardtest.desktop
if [ -f "$desktop" ]; then
    out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop entry does not validate: $out"
    [ -z "$out" ] || fail "desktop-file-validate complains: $out"

    key() { sed -n "s/^$1=//p" "$desktop" | head -n1; }
    [ "$(key Type)" = Application ] || fail "desktop entry: Type is not Application"
    [ -n "$(key Name)" ] || fail "desktop entry: no Name"
    [ -n "$(key Comment)" ] || fail "desktop entry: no Comment"
    [ "$(key Exec | awk '{print $1}')" = usbboardtest ] || fail "desktop entry: Exec does not start usbboardtest"
    [[ ";$(key Categories)" == *";Development;"* && ";$(key Categories)" == *";Electronics;"* ]] ||
        fail "desktop entry: Categories '$(key Categories)' lack Development;Electronics;"
    icon=$(key Icon)
    [ "$icon" = usbboardtest ] || fail "desktop entry: Icon is '$icon', want the theme name usbboardtest"
fi

svg=$root/usr/share/icons/hicolor/scalable/apps/usbboardtest.svg
if [ -f "$svg" ]; then
    xmllint --noout "$svg" || fail "scalable icon is not well-formed XML"
    [ "$(xmllint --xpath 'namespace-uri(/*)' "$svg")" = http://www.w3.org/2000/svg ] &&
        [ "$(xmllint --xpath 'local-name(/*)' "$svg")" = svg ] || fail "scalable icon is not an SVG document"
    [ -n "$(xmllint --xpath 'string(/*/@viewBox)' "$svg")" ] || fail "scalable icon has no viewBox, so it does not scale"
    # Rendered through the same librsvg loader that desktops use.
    if gdk-pixbuf-thumbnailer -s 128 "$svg" "$scratch/svg128.png" 2>"$scratch/svg.log"; then
        file -b "$scratch/svg128.png" | grep -q 'PNG image data, 128 x 128' ||
            fail "scalable icon rendered to $(file -b "$scratch/svg128.png")"
    else
        fail "scalable icon does not render: $(cat "$scratch/svg.log")"
    fi
fi

png=$root/usr/share/icons/hicolor/32x32/apps/usbboardtest.png
if [ "$has_png" = 1 ] && [ -f "$png" ]; then
    file -b "$png" | grep -q '^PNG image data, 32 x 32' || fail "32x32 icon is $(file -b "$png")"
fi

# --- udev rule ------------------------------------------------------------------------

# Reads every rule line the way udev's parser takes it apart (KEY{attr} op
# "value", comma separated) and rejects unknown keys and operators that the
# key does not take, since udev only logs such lines and skips them.
check_udev_syntax() {
    local file=$1 n=0 line rest key braces op value
    local match_only=" ACTION DEVPATH KERNEL KERNELS SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTRS TAGS CONST TEST PROGRAM RESULT "
    local assign_only=" OWNER GROUP MODE SECLABEL RUN LABEL GOTO IMPORT OPTIONS "
    local both=" NAME SYMLINK ENV ATTR SYSCTL TAG "
    local need_attr=" ATTR ATTRS SYSCTL ENV CONST SECLABEL IMPORT "
    local may_attr=" TEST RUN "
    rule_lines=()
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        while [[ "$line" == *\\ ]] && IFS= read -r more; do
            n=$((n + 1))
            line=${line%\\}$more
        done
        [[ "$line" =~ ^[[:space:]]*(#.*)?$ ]] && continue
        rest=$line
        while [[ "$rest" =~ ^[[:space:]]*([A-Z_]+)(\{([^}]*)\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*\"([^\"]*)\"[[:space:]]*(.*)$ ]]; do
            key=${BASH_REMATCH[1]:-} braces=${BASH_REMATCH[2]:-} op=${BASH_REMATCH[4]:-}
            value=${BASH_REMATCH[5]:-} rest=${BASH_REMATCH[6]:-}
            if [[ "$op" == "==" || "$op" == "!=" ]]; then
                [[ "$match_only$both" == *" $key "* ]] || fail "udev rule line $n: $key cannot be matched"
            else
                [[ "$assign_only$both" == *" $key "* ]] || fail "udev rule line $n: $key cannot be assigned"
            fi
            if [[ "$need_attr" == *" $key "* ]]; then
                [ -n "$braces" ] || fail "udev rule line $n: $key needs {attribute}"
            elif [[ "$may_attr" != *" $key "* ]]; then
                [ -z "$braces" ] || fail "udev rule line $n: $key takes no {attribute}"
            fi
            if [ "$key" = MODE ] && [[ "$op" != "==" ]]; then
                if [[ ! "$value" =~ ^0?[0-7]{3}$ ]]; then
                    fail "udev rule line $n: MODE=\"$value\" is not octal"
                elif ((8#${value} & 8#002)); then
                    fail "udev rule line $n: MODE=\"$value\" makes the node world-writable"
                fi
            fi
            [ -z "$rest" ] && break
            [[ "$rest" == ,* ]] || {
                fail "udev rule line $n: no comma before '$rest'"
                break
            }
            rest=${rest#,}
        done
        [[ "$rest" =~ ^[[:space:]]*$ ]] || fail "udev rule line $n: cannot parse '$rest'"
        rule_lines+=("$line")
    done <"$file"
}

rule_dir=$root/usr/lib/udev/rules.d
rule=$rule_dir/70-usbboardtest.rules
if [ -f "$rule" ]; then
    check_udev_syntax "$rule"
    # 73-seat-late.rules turns the uaccess tag into the seat user's ACL; a
    # rule sorted after it would tag the board too late.
    number=$(basename "$rule" | sed -nE 's/^([0-9]+)-.*\.rules$/\1/p')
    [ -n "$number" ] && [ "$((10#$number))" -lt 73 ] || fail "udev rule $(basename "$rule") does not sort before 73-seat-late.rules"

    board_rules=0
    for l in "${rule_lines[@]}"; do
        [[ "$l" == *'SUBSYSTEM=="usb"'* && "$l" == *'ATTR{idVendor}=="04d8"'* && "$l" == *'ATTR{idProduct}=="000c"'* ]] || continue
        board_rules=$((board_rules + 1))
        [[ "$l" == *'TAG+="uaccess"'* ]] || fail "udev rule for 04d8:000c does not add the uaccess tag"
        [[ "$l" == *'ENV{DEVTYPE}=="usb_device"'* ]] || fail "udev rule for 04d8:000c is not limited to the device node"
    done
    [ "$board_rules" -eq 1 ] || fail "udev rules: $board_rules rules match SUBSYSTEM usb, 04d8:000c; want exactly 1"
fi

# --- man pages ------------------------------------------------------------------------

man_pages=("$root"/usr/share/man/man1/usbboardtest.1.gz)
[ "$has_vboard" = 1 ] && man_pages+=("$root"/usr/share/man/man1/vboard.1.gz)
for page in "${man_pages[@]}"; do
    [ -f "$page" ] || continue
    name=$(basename "$page" .1.gz)
    gzip -t "$page" || {
        fail "$page: not gzip"
        continue
    }
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || fail "$name.1: groff failed"
    [ -z "$warnings" ] || fail "$name.1: groff warns: $warnings"
    zcat "$page" | grep -qE "^\.TH \"?${name^^}\"? 1 " || fail "$name.1: .TH does not name ${name^^} in section 1"
    # whatis and apropos find the page only through a NAME line that lexgrog reads.
    lexgrog "$page" | grep -q ": \"$name - " || fail "$name.1: NAME section unreadable: $(lexgrog "$page" 2>&1)"
    rendered=$(MANWIDTH=80 man -l "$page" 2>"$scratch/man.log") || fail "$name.1: man -l failed: $(cat "$scratch/man.log")"
    grep -q 'SYNOPSIS' <<<"$rendered" || fail "$name.1: man -l shows no SYNOPSIS"
done
if [ "$has_vboard" = 1 ]; then
    zcat "$root/usr/share/man/man1/vboard.1.gz" | grep -qxF ".I /usr/lib/$multiarch/usbboardtest/libvboard_preload.so" ||
        fail "vboard.1: FILES does not name the preload library where the package puts it"
fi

# --- maintainer scripts -----------------------------------------------------------------

dpkg-deb -e "$main_deb" "$scratch/control"
for s in postinst postrm; do
    script=$scratch/control/$s
    if [ ! -f "$script" ]; then
        fail "$main_pkg: no $s to reload the udev rules"
        continue
    fi
    [ "$(stat -c %a "$script")" = 755 ] || fail "$s: mode $(stat -c %a "$script"), want 755"
    sh -n "$script" || fail "$s: not valid sh"
done

# A udevadm that records its calls: "ok" answers everything, "down" has no
# daemon behind it, "broken" answers the ping and fails the rest.
mkdir -p "$scratch/fakebin"
cat >"$scratch/fakebin/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_UDEVADM_LOG"
case "$FAKE_UDEVADM_MODE:$*" in
ok:*) exit 0 ;;
broken:*--ping*) exit 0 ;;
*) exit 1 ;;
esac
FAKE
chmod +x "$scratch/fakebin/udevadm"

ping="control --ping --timeout=5"
reload="control --reload-rules"
trigger="trigger --subsystem-match=usb --attr-match=idVendor=04d8"
# script | argument | udevadm mode | DPKG_ROOT | the calls it must make, ';' between
while IFS='|' read -r s action mode dpkg_root want; do
    log=$scratch/udevadm.log
    rm -f "$log"
    label="$s $action, udev $mode${dpkg_root:+, DPKG_ROOT set}"
    env -u DPKG_ROOT ${dpkg_root:+DPKG_ROOT=$dpkg_root} PATH="$scratch/fakebin:$PATH" \
        FAKE_UDEVADM_MODE="$mode" FAKE_UDEVADM_LOG="$log" \
        sh "$scratch/control/$s" "$action" >/dev/null 2>&1 || fail "$label: script failed"
    got=$(paste -sd ';' "$log" 2>/dev/null || true)
    [ "$got" = "$want" ] || fail "$label: called udevadm as [$got], want [$want]"
done <<ROWS
postinst|configure|ok||$ping;$reload;$trigger
postinst|configure|down||$ping
postinst|configure|broken||$ping;$reload
postinst|configure|ok|/tmp/elsewhere|
postinst|abort-upgrade|ok||
postrm|remove|ok||$ping;$reload;$trigger
postrm|purge|ok||$ping;$reload;$trigger
postrm|remove|down||$ping
postrm|remove|broken||$ping;$reload
postrm|remove|ok|/tmp/elsewhere|
postrm|upgrade|ok||
ROWS
[ "$has_vboard" = 1 ] && dpkg-deb -I "$vboard_deb" postinst >/dev/null 2>&1 &&
    fail "$vboard_pkg: has a postinst, it ships no udev rule"

# --- licence and changelog ------------------------------------------------------------

pkgs=("$main_pkg")
[ "$has_vboard" = 1 ] && pkgs+=("$vboard_pkg")

# The licence text of LICENSE, from its permission notice on, one line a line.
licence_words() { tr -s ' \n' '\n\n' | sed '/^\.$/d; /^$/d'; }
licence=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | licence_words)
[ -n "$licence" ] || fail "LICENSE holds no MIT permission notice"
for p in "${pkgs[@]}"; do
    copyright=$root/usr/share/doc/$p/copyright
    [ -f "$copyright" ] || continue
    # Machine-readable: the format line, a Files: * paragraph and the licence
    # it names, in full, as LICENSE has it.
    [ "$(head -n1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
        fail "$p: copyright is not in the machine-readable format"
    awk -v RS= '/(^|\n)Files: \*(\n|$)/ && /\nLicense: Expat(\n|$)/ && /\nCopyright: [0-9]/' "$copyright" | grep -q . ||
        fail "$p: copyright has no 'Files: *' paragraph with a Copyright and License: Expat"
    text=$(awk -v RS= '/^License: Expat\n/' "$copyright" | sed 1d | licence_words)
    [ "$text" = "$licence" ] || fail "$p: copyright's Expat licence text differs from LICENSE"

    changelog=$root/usr/share/doc/$p/changelog.gz
    [ -f "$changelog" ] || continue
    if zcat "$changelog" >"$scratch/changelog" 2>/dev/null; then
        got=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || fail "$p: changelog does not parse: $got"
        [ "$got" = "$version" ] || fail "$p: changelog's latest entry is $got, the package is $version"
        [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Source)" = "$main_pkg" ] ||
            fail "$p: changelog is not the changelog of $main_pkg"
    else
        fail "$p: changelog.gz is not gzip"
    fi
done

# --- AppStream entry ---------------------------------------------------------------------

metainfo=$root/usr/share/metainfo/$appstream_id.metainfo.xml
if [ -f "$metainfo" ]; then
    # Any hint, down to the pedantic ones, fails; the one line of success
    # is in English with LC_ALL=C.UTF-8.
    validate() { LC_ALL=C.UTF-8 appstreamcli "$@" --no-net --pedantic 2>&1; }
    out=$(validate validate "$metainfo") || fail "metainfo does not validate: $out"
    grep -qv 'Validation was successful\.$' <<<"$out" && fail "appstreamcli validate complains: $out"
    # The tree as a software centre reads it: the desktop entry that the
    # entry launches must be there too.
    out=$(validate validate-tree "$root") || fail "installed tree does not validate: $out"
    grep -qv 'Validation was successful\.$' <<<"$out" && fail "appstreamcli validate-tree complains: $out"

    xp() { xmllint --xpath "$1" "$metainfo" 2>/dev/null || true; }
    [ "$(xp 'string(/component/id)')" = "$appstream_id" ] || fail "metainfo: id is not $appstream_id"
    [ "$(xp 'string(/component/launchable[@type="desktop-id"])')" = usbboardtest.desktop ] ||
        fail "metainfo: does not launch usbboardtest.desktop"
    [ "$(xp 'string(/component/project_license)')" = MIT ] || fail "metainfo: project licence is not MIT"
    for e in name summary description/p; do
        [ -n "$(xp "string(/component/$e)")" ] || fail "metainfo: no $e"
    done
    [ "$(xp 'count(/component/screenshots/screenshot[@type="default"]/image)')" -ge 1 ] ||
        fail "metainfo: no default screenshot"
    # A software centre offers the package for what udev sees when the board
    # is plugged in: the rule's ids in modalias form.
    vendor=$(sed -nE 's/.*ATTR\{idVendor\}=="([0-9a-fA-F]{4})".*/\1/p' "$rule" | head -n1)
    product=$(sed -nE 's/.*ATTR\{idProduct\}=="([0-9a-fA-F]{4})".*/\1/p' "$rule" | head -n1)
    want="usb:v${vendor^^}p${product^^}*"
    got=$(xp '/component/provides/modalias/text()')
    [ "$got" = "$want" ] || fail "metainfo: modalias provides [$got], the udev rule's board is $want"
fi

# --- lintian ---------------------------------------------------------------------------

# Every tag, down to the pedantic ones, fails: what is accepted is overridden
# in the package itself, with its reason. lintian unpacks and parses the
# packages, so not as root: as nobody, from a folder nobody can read.
lint_dir=$scratch/out
lint=(lintian --pedantic -I -E --fail-on none)
if [ "$(id -u)" -eq 0 ]; then
    lint_dir=$(mktemp -d /tmp/check-package-lintian.XXXXXX)
    cp "$scratch"/out/*.deb "$lint_dir"
    chmod 755 "$lint_dir"
    chmod 644 "$lint_dir"/*.deb
    lint=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent TMPDIR=/tmp "${lint[@]}")
fi
if tags=$("${lint[@]}" "$lint_dir"/*.deb 2>"$scratch/lintian.log"); then
    [ -z "$tags" ] || fail "lintian reports:
$tags"
else
    fail "lintian failed: $(cat "$scratch/lintian.log")"
fi
[ "$lint_dir" = "$scratch/out" ] || rm -rf "$lint_dir"

# --- install, run on a virtual board, purge ----------------------------------------------

# Maintainer scripts run outside a chroot with DPKG_ROOT set, so no root is
# needed; dependencies are not in this root's database, hence --force-depends.
droot=$scratch/dpkg-root
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
: >"$droot/var/lib/dpkg/status"
sdpkg() {
    PATH="$PATH:/usr/sbin:/sbin" dpkg --root="$droot" --log=/dev/null --force-not-root \
        --force-script-chrootless --force-depends "$@"
}

# vboard -- lsusb: the installed launcher finds its preload library.
run_lsusb() {
    local prefix=$1 out
    out=$(cd / && env -i PATH=/usr/bin:/bin "$prefix/bin/vboard" -- lsusb -d 04d8:000c 2>&1) ||
        fail "$prefix/bin/vboard -- lsusb failed: $out"
    grep -q 'ID 04d8:000c' <<<"$out" || fail "$prefix/bin/vboard -- lsusb shows no board: $out"
}

# vboard -- usbboardtest, offscreen: the window comes up on the virtual board
# (the program runs under both preload libraries, the installed one of the
# launcher first) and goes when the launcher is told to end, taking the
# testbed with it. Qt's backing-store debug line marks the window as shown.
run_window() {
    local prefix=$1 log=$scratch/window.log pid child= lib status=0 shown=0 fifo maps want
    lib=$(realpath "$prefix/lib/$multiarch/usbboardtest/libvboard_preload.so")
    (cd / && exec env -i PATH=/usr/bin:/bin HOME="$scratch" QT_QPA_PLATFORM=offscreen \
        QT_LOGGING_RULES='qt.qpa.backingstore.debug=true' \
        "$prefix/bin/vboard" -- "$prefix/bin/usbboardtest") >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do
        grep -q '^qt\.qpa\.backingstore' "$log" && shown=1 && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ "$shown" = 1 ]; then
        read -r child _ <"/proc/$pid/task/$pid/children" || true
        maps=$(cat "/proc/$child/maps" 2>/dev/null || true)
        for want in "$lib" /libumockdev-preload.so.0 /libqoffscreen.so; do
            grep -qF -- "$want" <<<"$maps" || fail "$prefix: usbboardtest runs without $want"
        done
    fi
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "$prefix: vboard did not end on SIGTERM"
    fi
    wait "$pid" || status=$?
    if [ "$shown" = 0 ]; then
        fail "$prefix: vboard -- usbboardtest showed no window (exit $status): $(cat "$log")"
        return 0
    fi
    # The program ended by the signal passed on, not by a crash of its own.
    [ "$status" = 143 ] || fail "$prefix: vboard -- usbboardtest exited $status, want 143 (SIGTERM): $(cat "$log")"
    fifo=$(sed -n 's/^vboard: control FIFO: //p' "$log")
    [ -n "$fifo" ] && [ ! -e "$(dirname "$(dirname "$fifo")")" ] || fail "$prefix: testbed of '$fifo' left behind"
    grep -vE '^(vboard: |qt\.qpa\.backingstore: )' "$log" >&2 && fail "$prefix: vboard -- usbboardtest says more than expected"
    return 0
}

debs=("$scratch"/out/*.deb)
if sdpkg -i "${debs[@]}" >"$scratch/install.log" 2>&1; then
    for p in "${pkgs[@]}"; do
        status=$(dpkg-query --root="$droot" -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
        [ "$status" = "ii " ] || fail "$p: not installed cleanly (status '$status')"
    done
    [ -f "$droot/usr/lib/udev/rules.d/70-usbboardtest.rules" ] || fail "udev rule not installed by dpkg"

    # The same from cmake --install, to a prefix other than the one configured.
    components=(program)
    [ "$has_vboard" = 1 ] && components+=(vboard)
    for c in "${components[@]}"; do
        cmake --install "$pkg_build" --prefix "$scratch/prefix" --component "$c" >>"$scratch/cmake-install.log" 2>&1 ||
            fail "cmake --install --component $c failed: $(cat "$scratch/cmake-install.log")"
    done

    # Nothing of the build tree may be needed now.
    mv "$pkg_build" "$hidden_build"
    if [ "$has_vboard" = 1 ]; then
        for prefix in "$droot/usr" "$scratch/prefix"; do
            run_lsusb "$prefix"
            [ "$has_program" = 1 ] && run_window "$prefix"
        done
    fi
    mv "$hidden_build" "$pkg_build"

    if sdpkg -P "${pkgs[@]}" >"$scratch/purge.log" 2>&1; then
        left=$(cd "$droot" && find . -path ./var -prune -o ! -type d -print)
        [ -z "$left" ] || fail "purge left files behind: $left"
    else
        fail "dpkg -P failed: $(cat "$scratch/purge.log")"
    fi
else
    fail "dpkg -i failed: $(cat "$scratch/install.log")"
fi

[ "$failures" -eq 0 ] && echo "check-package: ${expected_debs[*]} checked"
[ "$failures" -eq 0 ]
