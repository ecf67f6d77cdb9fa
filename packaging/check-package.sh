#!/usr/bin/env bash
# Builds the Debian packages the way scripts/package does (packaging/build-debs.sh,
# in a build tree of their own under the work folder) and checks them the way
# dpkg, lintian, the desktop, a software centre, udev and man will see them;
# then installs them in a scratch dpkg root and with cmake --install, puts the
# build tree out of reach and runs what was installed on a virtual board; and
# purges them. The steps are here; what each checks is in packaging/checks/,
# a file per kind of check. Needs no root; everything it writes lives in the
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

# checks STAGE [ARGS...]: one stage of packaging/checks; its FAIL: lines count.
checks() {
    local stage=$1
    shift
    python3 -B "$source_dir/packaging/checks" "$stage" --source-dir "$source_dir" \
        --build-dir "$build_dir" --pkg-build "$pkg_build" --scratch "$scratch" --version "$version" \
        --program "$has_program" --vboard "$has_vboard" --png "$has_png" "$@" ||
        fail "packaging/checks $stage: see the FAIL: lines above"
}

# --- build and unpack ---------------------------------------------------------

# Alongside the other tests, so with a few jobs only.
if ! "$source_dir/packaging/build-debs.sh" "$source_dir" "$pkg_build" "$scratch/out" 4 >"$scratch/build-debs.log" 2>&1; then
    cat "$scratch/build-debs.log" >&2
    fail "packaging/build-debs.sh failed"
    exit 1
fi
grep -i 'warning' "$pkg_build/cpack.log" >&2 || true
debs=("$scratch"/out/*.deb)
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$scratch/root"
done

# --- the packages as built ----------------------------------------------------

checks package

# Every tag, down to the pedantic ones, fails: what is accepted is overridden
# in the package itself, with its reason. lintian unpacks and parses the
# packages, so not as root: as nobody, on copies in a folder nobody can read,
# and from / (nobody may not enter the folder this runs in, a clone under
# /root for one).
lint_dir=$scratch/out
lint=(lintian --pedantic -I -E --fail-on none)
if [ "$(id -u)" -eq 0 ]; then
    lint_dir=$(mktemp -d /tmp/check-package-lintian.XXXXXX)
    cp "${debs[@]}" "$lint_dir"
    chmod 755 "$lint_dir"
    chmod 644 "$lint_dir"/*.deb
    lint=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent TMPDIR=/tmp "${lint[@]}")
fi
if tags=$(cd / && "${lint[@]}" "$lint_dir"/*.deb 2>"$scratch/lintian.log"); then
    [ -z "$tags" ] || fail "lintian reports:
$tags"
else
    fail "lintian failed: $(cat "$scratch/lintian.log")"
fi
[ "$lint_dir" = "$scratch/out" ] || rm -rf "$lint_dir"

# --- install, run on a virtual board, purge -------------------------------------

# Maintainer scripts run outside a chroot with DPKG_ROOT set, so no root is
# needed; dependencies are not in this root's database, hence --force-depends.
droot=$scratch/dpkg-root
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
: >"$droot/var/lib/dpkg/status"
sdpkg() {
    PATH="$PATH:/usr/sbin:/sbin" dpkg --root="$droot" --log=/dev/null --force-not-root \
        --force-script-chrootless --force-depends "$@"
}
pkgs=(usbboardtest)
[ "$has_vboard" = 1 ] && pkgs+=(usbboardtest-vboard)

if ! sdpkg -i "${debs[@]}" >"$scratch/install.log" 2>&1; then
    fail "dpkg -i failed: $(cat "$scratch/install.log")"
    exit 1
fi
# The same from cmake --install, to a prefix other than the one configured.
for c in program $([ "$has_vboard" = 1 ] && echo vboard); do
    cmake --install "$pkg_build" --prefix "$scratch/prefix" --component "$c" >>"$scratch/cmake-install.log" 2>&1 ||
        fail "cmake --install --component $c failed: $(cat "$scratch/cmake-install.log")"
done

# Nothing of the build tree may be needed now.
mv "$pkg_build" "$hidden_build"
checks installed --dpkg-root "$droot" --prefix "$droot/usr" --prefix "$scratch/prefix"
mv "$hidden_build" "$pkg_build"

if sdpkg -P "${pkgs[@]}" >"$scratch/purge.log" 2>&1; then
    checks purged --dpkg-root "$droot"
else
    fail "dpkg -P failed: $(cat "$scratch/purge.log")"
fi

[ "$failures" -eq 0 ] && echo "check-package: ${debs[*]##*/} checked"
[ "$failures" -eq 0 ]
