#!/usr/bin/env bash
# The set-up scripts in a fresh clone, on stand-ins for apt, dpkg, sudo,
# cmake and the compilers that note being called (into "called"):
#
#   no-display  ./run without a display, once with none named and once with
#               DISPLAY naming a server that is not there: one line on stderr
#               saying so and what to do, a non-zero exit within the
#               time-out, and nothing installed, configured or built.
#   deps        scripts/deps' sets: ./run's takes no tool of the tests, the
#               packages' none of the Windows side, USBTEST_WINDOWS=0 none of
#               it and no i386; each set holds the one before; a second call
#               installs nothing.
#   build       scripts/build: warnings are errors for ./test's build and not
#               for ./run's, in the build/ they share: ./test configures again
#               a tree ./run configured; ./run keeps ./test's while it builds,
#               and configures it again when that build stops; the compiler's
#               errors shown in full.
#   progress    scripts/progress.sh: a line after ten silent seconds, a
#               failure's stderr in full, and watched's last line the
#               command's own (ctest's summary closes ./test).
#
#   setup.sh SOURCE_DIR GROUP
set -euo pipefail
src=$1 group=$2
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

# stand_in NAME BODY: a command on PATH that notes its call, then runs BODY.
mkdir bin
stand_in() {
    printf '#!/usr/bin/env bash\necho "%s $*" >>"%s/called"\n%s\n' "$1" "$work" "$2" >"bin/$1"
    chmod +x "bin/$1"
}
for cmd in apt-get apt dpkg dpkg-query sudo cmake make gcc g++ cc c++ xvfb-run; do
    stand_in "$cmd" 'exit 1'
done
export PATH="$work/bin:$PATH"

failed=0
# verdict WHAT PROBLEM...: PASS when there is none.
verdict() {
    local what=$1
    shift
    if [ $# -eq 0 ]; then
        echo "PASS $what"
    else
        failed=1
        echo "FAIL $what:"
        printf '  %s\n' "$@"
    fi
}

no_display() {
    local what=$1 expect=$2
    shift 2
    local rc=0
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@" \
        timeout 20 "$clone/run" >out 2>err || rc=$?
    local problems=()
    [ "$rc" != 0 ] || problems+=("exit status 0")
    [ "$rc" != 124 ] || problems+=("still running after 20 s")
    [ ! -s out ] || problems+=("stdout: $(head -c 300 out)")
    [ "$(wc -l <err)" = 1 ] || problems+=("not one line on stderr: $(head -c 600 err)")
    grep -q "no display" err && grep -q "$expect" err && grep -q "xvfb-run ./run" err &&
        grep -q "apt install xvfb" err ||
        problems+=("stderr does not say so, with '$expect', the xvfb package and xvfb-run ./run: $(head -c 300 err)")
    [ ! -e called ] || problems+=("called: $(tr '\n' ' ' <called)")
    [ ! -e "$clone/build" ] && [ ! -e "$clone/build-windows" ] || problems+=("a build folder was made")
    rm -f called
    verdict "$what" "${problems[@]}"
}

group_no_display() {
    # A local X display number with no server.
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null; do
        n=$((n + 1))
    done
    no_display "no display named" "DISPLAY and WAYLAND_DISPLAY are unset"
    no_display "DISPLAY=:$n, no server there" "no server at DISPLAY=:$n" DISPLAY=":$n"
}

# deps_installs SETS...: runs scripts/deps with those arguments on a machine
# that has none of the packages; sets "asked" to what it asked apt for.
deps_installs() {
    rm -f called
    "$clone/scripts/deps" "$@" >out 2>err || { cat out err; asked=(failed); return; }
    read -ra asked < <(grep '^apt-get install' called | sed 's/.*--no-install-recommends //') || asked=()
}

group_deps() {
    : >"$work/arches"
    : >"$work/installed"
    stand_in dpkg-query 'grep -qxF "${!#}" '"$work"'/installed && echo installed'
    stand_in dpkg '[ "$1" = --print-foreign-architectures ] && cat '"$work"'/arches
        [ "$1" = --add-architecture ] && echo "$2" >>'"$work"'/arches; true'
    stand_in apt-get 'true'
    stand_in sudo '"$@"'
    local windows=(wine wine32:i386 nsis g++-mingw-w64-i686) tests=(clang lintian tshark xvfb)
    local p problems

    deps_installs --window
    local window=("${asked[@]}")
    problems=()
    for p in "${windows[@]}" "${tests[@]}" dpkg-dev; do
        [[ " ${window[*]} " != *" $p "* ]] || problems+=("asks for $p")
    done
    for p in cmake qt6-base-dev libusb-1.0-0-dev umockdev nlohmann-json3-dev; do
        [[ " ${window[*]} " = *" $p "* ]] || problems+=("does not ask for $p")
    done
    ! grep -q -- --add-architecture called || problems+=("adds an architecture")
    verdict "deps --window: the window, usbboard and the virtual board alone" "${problems[@]}"

    deps_installs --package
    local package=("${asked[@]}")
    problems=()
    for p in "${windows[@]}" "${tests[@]}"; do
        [[ " ${package[*]} " != *" $p "* ]] || problems+=("asks for $p")
    done
    for p in "${window[@]}" dpkg-dev file; do
        [[ " ${package[*]} " = *" $p "* ]] || problems+=("does not ask for $p")
    done
    ! grep -q -- --add-architecture called || problems+=("adds an architecture")
    verdict "deps --package: the .debs' build, no Windows side, no test tools" "${problems[@]}"

    USBTEST_WINDOWS=0 deps_installs
    local linux=("${asked[@]}")
    problems=()
    for p in "${windows[@]}"; do
        [[ " ${linux[*]} " != *" $p "* ]] || problems+=("asks for $p")
    done
    for p in "${package[@]}" "${tests[@]}"; do
        [[ " ${linux[*]} " = *" $p "* ]] || problems+=("does not ask for $p")
    done
    ! grep -q -- --add-architecture called || problems+=("adds an architecture")
    verdict "deps with USBTEST_WINDOWS=0: the Linux side's build and tests" "${problems[@]}"

    deps_installs
    problems=()
    for p in "${linux[@]}" "${windows[@]}"; do
        [[ " ${asked[*]} " = *" $p "* ]] || problems+=("does not ask for $p")
    done
    [ "$(grep -m1 -n -- 'dpkg --add-architecture i386' called | cut -d: -f1)" \
        -lt "$(grep -m1 -n '^apt-get .*update$' called | cut -d: -f1)" ] 2>/dev/null ||
        problems+=("does not add i386 before apt-get update: $(grep -v ^dpkg-query called | tr '\n' ';')")
    verdict "deps: everything, the Windows side with i386" "${problems[@]}"

    printf '%s\n' "${asked[@]}" >"$work/installed"
    deps_installs
    problems=()
    ! grep -q '^apt-get' called || problems+=("called: $(tr '\n' ';' <called)")
    [ ! -s out ] || problems+=("printed: $(head -c 300 out)")
    verdict "deps: nothing missing, nothing done" "${problems[@]}"
}

# build_calls ARGS...: scripts/build's cmake calls, one a line, in "calls".
build_calls() {
    rm -f called
    "$clone/scripts/build" "$@" >out 2>err || { cat out err >>called; echo "exit status $?" >>called; }
    grep '^cmake' called | sed "s|$clone/||g" >calls || true
}

group_build() {
    # Configuring writes the option into the cache as CMake does; a build
    # fails with sixty lines on stderr while "fail-build" exists, and once
    # when "fail-once" does.
    stand_in cmake 'if [ "$1" = --build ]; then
        if rm '"$work"'/fail-once 2>/dev/null || [ -e '"$work"'/fail-build ]; then
            for i in $(seq 60); do echo "error: line $i" >&2; done
            exit 1
        fi
        echo "[ 50%] Building CXX object x.o"
        exit 0
    fi
    while [ $# -gt 0 ]; do
        case $1 in -B) dir=$2; shift ;; -DUSBTEST_WERROR=*) werror=${1#*=} ;; esac
        shift
    done
    mkdir -p "$dir"
    echo "USBTEST_WERROR:BOOL=$werror" >"$dir/CMakeCache.txt"
    : >"$dir/Makefile"'
    local problems

    # want WHAT PATTERN...: each extended regex matches a line of "calls", in
    # order, and there are no more lines than patterns.
    want() {
        local what=$1
        shift
        problems=()
        [ "$(wc -l <calls)" = $# ] || problems+=("$# cmake calls wanted, got: $(tr '\n' ';' <calls)")
        local i=1 p
        for p in "$@"; do
            sed -n "${i}p" calls | grep -Eq -- "$p" || problems+=("call $i is not /$p/: $(tr '\n' ';' <calls)")
            i=$((i + 1))
        done
        verdict "$what" "${problems[@]}"
    }

    build_calls --window
    want "build --window, fresh: warnings as warnings, the window target" \
        '-B build .*-DUSBTEST_WERROR=OFF' '--build build --target window'
    USBTEST_WINDOWS=0 build_calls
    want "build after ./run's: build/ reconfigured with warnings as errors" \
        '-B build .*-DUSBTEST_WERROR=ON' '--build build( |$)'
    USBTEST_WINDOWS=0 build_calls
    want "build again: not configured again" '--build build( |$)'
    build_calls --window
    want "build --window on ./test's tree that builds: kept as it is" '--build build --target window'
    touch "$work/fail-once"
    build_calls --window
    want "build --window on ./test's tree that stops: again with warnings as warnings" \
        '--build build --target window' '-B build .*-DUSBTEST_WERROR=OFF' '--build build --target window'
    problems=()
    grep -q "again with warnings as warnings" out || problems+=("does not say so: $(head -c 300 out)")
    [ ! -s err ] || problems+=("the first build's errors shown: $(head -c 300 err)")
    verdict "build --window that stops with -Werror: says so, shows no error" "${problems[@]}"
    build_calls
    want "build with the Windows side: both trees, warnings as errors" \
        '-B build .*-DUSBTEST_WERROR=ON' '--build build( |$)' \
        '-B build-windows .*-DUSBTEST_WERROR=ON.*toolchain-mingw-i686' '--build build-windows( |$)'

    touch "$work/fail-build"
    local rc=0
    USBTEST_WINDOWS=0 "$clone/scripts/build" >out 2>err || rc=$?
    problems=()
    [ "$rc" != 0 ] || problems+=("exit status 0")
    for i in 1 30 60; do
        grep -qx "error: line $i" err || problems+=("stderr lacks error line $i: $(head -c 300 err)")
    done
    verdict "build failing: exit status, every error line on stderr" "${problems[@]}"
}

group_progress() {
    local problems=() rc=0
    (
        source "$clone/scripts/progress.sh"
        : >log
        step "x:" log '^shown' bash -c \
            'echo shown; echo hidden; sleep 11; for i in $(seq 50); do echo "e$i" >&2; done; exit 3'
    ) >out 2>err || rc=$?
    [ "$rc" = 3 ] || problems+=("status $rc, not the command's 3")
    grep -qx "x: shown" out || problems+=("no 'x: shown' line: $(head -c 300 out)")
    ! grep -q hidden out || problems+=("a line the filter does not take was shown")
    grep -q "^x: still at work" out || problems+=("no line after ten silent seconds: $(head -c 300 out)")
    [ "$(grep -c '^e[0-9]*$' err)" = 50 ] || problems+=("not all 50 stderr lines shown: $(head -c 300 err)")
    grep -qx e50 log || problems+=("the log lacks the command's lines")
    verdict "step: filtered lines, a line in ten seconds, a failure's stderr in full" "${problems[@]}"

    rc=0
    (
        source "$clone/scripts/progress.sh"
        watched "x:" bash -c 'echo first; sleep 11; echo "100% tests passed"; exit 8'
    ) >out 2>err || rc=$?
    problems=()
    [ "$rc" = 8 ] || problems+=("status $rc, not the command's 8")
    [ "$(head -n1 out)" = first ] || problems+=("first line not as the command printed it: $(head -n1 out)")
    grep -q "^x: still at work" out || problems+=("no line after ten silent seconds: $(head -c 300 out)")
    [ "$(tail -n1 out)" = "100% tests passed" ] || problems+=("the last line is not the command's: $(tail -n1 out)")
    [ ! -s err ] || problems+=("stderr: $(head -c 300 err)")
    verdict "watched: every line as it is, a line in ten seconds, the command's last line last" "${problems[@]}"
}

"group_${group//-/_}"
exit $failed
