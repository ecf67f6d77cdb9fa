#!/usr/bin/env bash
# ./run in a fresh clone without a display, once with none named and once
# with DISPLAY naming a server that is not there: one line on stderr saying
# so and what to do, a non-zero exit within the time-out, and nothing
# installed, configured or built. apt-get, dpkg-query, sudo, cmake and the
# compilers are stand-ins on PATH that note being called.
#
#   no-display.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as a clone of it would be now: every file git tracks, or would.
clone=$work/clone
mkdir "$clone"
cd "$src"
while IFS= read -r -d '' f; do
    [ -e "$f" ] && cp --parents -- "$f" "$clone"
done < <(git ls-files -z --cached --others --exclude-standard)
cd "$work"

mkdir bin
for cmd in apt-get apt dpkg dpkg-query sudo cmake make gcc g++ cc c++ xvfb-run; do
    printf '#!/bin/sh\necho %s >>"%s/called"\nexit 1\n' "$cmd" "$work" >"bin/$cmd"
    chmod +x "bin/$cmd"
done

# A local X display number with no server.
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null; do
    n=$((n + 1))
done

failed=0
check() {
    local what=$1 expect=$2
    shift 2
    local rc=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH="$work/bin:$PATH" "$@" \
        timeout 20 "$clone/run" >out 2>err || rc=$?
    local problems=()
    [ "$rc" != 0 ] || problems+=("exit status 0")
    [ "$rc" != 124 ] || problems+=("still running after 20 s")
    [ ! -s out ] || problems+=("stdout: $(head -c 300 out)")
    [ "$(wc -l <err)" = 1 ] || problems+=("not one line on stderr: $(head -c 600 err)")
    grep -q "no display" err && grep -q "$expect" err && grep -q "xvfb-run ./run" err ||
        problems+=("stderr does not say so, with '$expect' and xvfb-run ./run: $(head -c 300 err)")
    [ ! -e called ] || problems+=("called: $(tr '\n' ' ' <called)")
    [ ! -e "$clone/build" ] && [ ! -e "$clone/build-windows" ] || problems+=("a build folder was made")
    rm -f called
    if [ ${#problems[@]} -eq 0 ]; then
        echo "PASS $what"
    else
        failed=1
        echo "FAIL $what:"
        printf '  %s\n' "${problems[@]}"
    fi
}

check "no display named" "DISPLAY and WAYLAND_DISPLAY are unset"
check "DISPLAY=:$n, no server there" "no server at DISPLAY=:$n" DISPLAY=":$n"
exit $failed
