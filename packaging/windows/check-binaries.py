#!/usr/bin/python3
"""The binaries an install left, as they must ship: stripped, with no build
path inside, hardened as the Linux packages are.

    check-binaries.py OBJDUMP NM DEBUG_DIR BUILD_PATH... -- FILE...

For each FILE: no .debug section (objdump -h) and no BUILD_PATH in its bytes,
as text or UTF-16; relocatable, no-execute data and, for a program,
terminal-server aware (objdump -p). Its symbols went with the stripping: nm
reads them in DEBUG_DIR/NAME.debug, the file its .gnu_debuglink names with
its checksum, and finds the stack protector. Prints what is wrong; exits 1 if anything is.
"""
import os
import re
import subprocess
import sys
import zlib


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def debuglink(objdump, path):
    """The name and checksum .gnu_debuglink holds: the name, NULs to a
    multiple of four, then the CRC-32, little-endian."""
    dump = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], capture_output=True,
                          text=True).stdout
    # " ADDRESS" then four groups of hex in 35 columns, then the text.
    rows = (re.match(r"^ [0-9a-f]+ (.{1,35})", line) for line in dump.splitlines())
    data = bytes.fromhex("".join(m.group(1).replace(" ", "") for m in rows if m))
    name = data.split(b"\0", 1)[0]
    at = (len(name) + 4) & ~3
    return name.decode(), int.from_bytes(data[at:at + 4], "little")


def check(objdump, nm, debug_dir, build_paths, path):
    problems = []
    name = os.path.basename(path)
    sections = run(objdump, "-h", path)
    if re.search(r"\s\.z?debug", sections):
        problems.append("has .debug sections")
    if ".reloc" not in sections:
        problems.append("has no relocations")
    data = open(path, "rb").read()
    for build in build_paths:
        if build.encode() in data or build.encode("utf-16-le") in data:
            problems.append(f"holds the build path {build}")
    headers = run(objdump, "-p", path)
    wanted = ["DYNAMIC_BASE", "NX_COMPAT"]
    program = name.lower().endswith(".exe")
    if program:
        wanted.append("TERMINAL_SERVICE_AWARE")
    for flag in wanted:
        if not re.search(rf"^\s+{flag}$", headers, re.M):
            problems.append(f"lacks {flag}")
    if "relocations stripped" in headers:
        problems.append("has its relocations stripped")
    # libssp's canary would load the crypto providers into every module at start.
    if "CryptAcquireContext" in headers:
        problems.append("seeds its stack canary through CryptAcquireContext (libssp)")

    link, crc = debuglink(objdump, path)
    debug = os.path.join(debug_dir, link)
    if link != name + ".debug" or not os.path.isfile(debug):
        problems.append(f"names the debug file {link!r}, not one in {debug_dir}")
    else:
        if zlib.crc32(open(debug, "rb").read()) != crc:
            problems.append(f"{debug} is not the debug file of this build")
        symbols = run(nm, debug)
        if not re.search(r" T ___stack_chk_fail$", symbols, re.M):
            problems.append("links no __stack_chk_fail (-fstack-protector-strong)")
        # -D_FORTIFY_SOURCE=2 leaves no trace a symbol shows with MinGW-w64 12,
        # which checks inline; the stack guard's tests check it on a probe.
    return [f"{path}: {p}" for p in problems]


def main():
    if "--" not in sys.argv or len(sys.argv) < 6:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    objdump, nm, debug_dir, *build_paths = sys.argv[1:split]
    files = sys.argv[split + 1:]
    problems = [p for f in files for p in check(objdump, nm, debug_dir, build_paths, f)]
    for p in problems:
        print("FAIL:", p)
    sys.exit(1 if problems or not files else 0)


main()
