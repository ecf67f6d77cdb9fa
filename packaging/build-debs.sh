#!/usr/bin/env bash
# Builds the Debian packages in a build tree of their own, with the flags a
# Debian package is built with (dpkg-buildflags, all hardening on) and only
# the targets they ship, and writes the .deb files to OUT_DIR. The ordinary build
# and the sanitizer build keep their own flags.
#
# build-debs.sh SOURCE_DIR BUILD_DIR OUT_DIR [JOBS]
set -euo pipefail

[ $# -ge 3 ] && [ $# -le 4 ] || {
    echo "usage: build-debs.sh SOURCE_DIR BUILD_DIR OUT_DIR [JOBS]" >&2
    exit 2
}
source_dir=$1 build_dir=$2 out_dir=$3 jobs=${4:-$(nproc)}
source_dir=$(cd "$source_dir" && pwd)

# From the source folder, so that -ffile-prefix-map keeps its path, and with
# it the build tree's inside it, out of the binaries.
flag() { (cd "$source_dir" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cppflags=$(flag CPPFLAGS) ldflags=$(flag LDFLAGS)

# Build type None: the flags are exactly Debian's. Given on every run, so a
# change of dpkg's defaults reaches a build tree configured before it.
echo "build-debs: configuring $build_dir/ with Debian's flags (cmake)"
cmake -S "$source_dir" -B "$build_dir" \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_C_FLAGS="$(flag CFLAGS) $cppflags" \
    -DCMAKE_CXX_FLAGS="$(flag CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
    -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_STRIP="$source_dir/packaging/debian/strip" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
# make's progress lines on stdout, the compiler's messages in the log.
echo "build-debs: building what the packages hold, $jobs at a time"
cmake --build "$build_dir" -j "$jobs" --target packaged_files -- --no-print-directory 2>"$build_dir/build.log" || {
    cat "$build_dir/build.log" >&2
    exit 1
}
echo "build-debs: making the .debs in $out_dir/ (cpack)"
mkdir -p "$out_dir"
rm -f "$out_dir"/*.deb
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir" >"$build_dir/cpack.log" 2>&1 || {
    cat "$build_dir/cpack.log" >&2
    exit 1
}
rm -rf "$out_dir/_CPack_Packages"
