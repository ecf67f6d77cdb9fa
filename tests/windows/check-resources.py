#!/usr/bin/python3
"""The resources in the program file, as Explorer and the loader read them:

    check-resources.py WINDRES PROGRAM.exe XPM2ICO DRAWING.xpm VERSION

The icon is the one drawn from the XPM (not a copy kept by hand), under the
name the shell takes first; the version resource carries the project's
version; the manifest asks for common controls 6, dpi awareness and no
elevation.
"""
import os
import struct
import subprocess
import sys
import tempfile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def resources(windres, exe):
    """(type, name, data) of each resource, from windres's .res output."""
    with tempfile.TemporaryDirectory() as tmp:
        res = os.path.join(tmp, "out.res")
        subprocess.run([windres, "-i", exe, "-J", "coff", "-O", "res", "-o", res], check=True)
        blob = open(res, "rb").read()

    def ident(at):
        if struct.unpack_from("<H", blob, at)[0] == 0xFFFF:
            return struct.unpack_from("<H", blob, at + 2)[0], at + 4
        end = at
        while struct.unpack_from("<H", blob, end)[0] != 0:
            end += 2
        return blob[at:end].decode("utf-16-le"), end + 2

    out, at = [], 0
    while at < len(blob):
        size, header = struct.unpack_from("<II", blob, at)
        kind, nxt = ident(at + 8)
        name, _ = ident(nxt)
        if size:
            out.append((kind, name, blob[at + header : at + header + size]))
        at += (header + size + 3) & ~3
    return out


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    windres, exe, xpm2ico, xpm, version = sys.argv[1:]
    found = resources(windres, exe)
    with tempfile.TemporaryDirectory() as tmp:
        ico = os.path.join(tmp, "drawn.ico")
        subprocess.run([xpm2ico, xpm, ico], check=True)
        drawn = open(ico, "rb").read()[6 + 16 :]  # the image, after the one-entry directory

    def of(kind):
        return [(name, data) for k, name, data in found if k == kind]

    def text(data):
        return data.decode("utf-16-le", "replace") + data.decode("latin-1")

    checks = [
        ("the icon is the drawing's", any(d == drawn for _, d in of(RT_ICON))),
        ("the icon group is MAINICON", [n for n, _ in of(RT_GROUP_ICON)] == ["MAINICON"]),
        ("the version resource says " + version,
         any("FileVersion" in text(d) and version in text(d) for _, d in of(RT_VERSION))),
    ]
    manifests = [d.decode("utf-8") for n, d in of(RT_MANIFEST) if n == 1]
    for wanted in ['name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', "<dpiAware",
                   'level="asInvoker"']:
        checks.append((f"the manifest has {wanted}",
                       any(wanted in " ".join(m.split()) for m in manifests)))
    failed = [what for what, ok in checks if not ok]
    for what, ok in checks:
        print(("ok   " if ok else "FAIL ") + what)
    sys.exit(1 if failed else 0)


main()
