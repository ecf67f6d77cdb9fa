"""The man pages as groff, whatis and man read them."""

import gzip
import subprocess

from common import environ, run


def check(ctx):
    pages = ["usbboardtest"] + (["usbboard"] if ctx.has_program else [])
    pages += ["vboard"] if ctx.has_vboard else []
    for name in pages:
        check_page(ctx, ctx.root / f"usr/share/man/man1/{name}.1.gz", name)
    if ctx.has_vboard:
        page = ctx.root / "usr/share/man/man1/vboard.1.gz"
        lines = gzip.decompress(page.read_bytes()).decode().splitlines() if page.is_file() else []
        if f".I /usr/lib/{ctx.multiarch}/usbboardtest/libvboard_preload.so" not in lines:
            ctx.fail("vboard.1: FILES does not name the preload library where the package puts it")


def check_page(ctx, page, name):
    if not page.is_file():
        return
    try:
        source = gzip.decompress(page.read_bytes()).decode()
    except (OSError, EOFError, UnicodeDecodeError) as e:
        ctx.fail(f"{page}: not a gzipped page: {e}")
        return
    groff = subprocess.run(
        ["groff", "-man", "-Tutf8", "-ww", "-z"], input=source, capture_output=True, text=True
    )
    if groff.returncode != 0:
        ctx.fail(f"{name}.1: groff failed")
    if groff.stderr.strip():
        ctx.fail(f"{name}.1: groff warns: {groff.stderr.strip()}")
    upper = name.upper()
    if not any(
        line.startswith((f".TH {upper} 1 ", f'.TH "{upper}" 1 ')) for line in source.splitlines()
    ):
        ctx.fail(f"{name}.1: .TH does not name {upper} in section 1")
    # whatis and apropos find the page only through a NAME line that lexgrog reads.
    lexgrog = run("lexgrog", str(page), check=False)
    if f': "{name} - ' not in lexgrog.stdout:
        ctx.fail(f"{name}.1: NAME section unreadable: {(lexgrog.stdout + lexgrog.stderr).strip()}")
    man = run("man", "-l", str(page), check=False, env=environ(MANWIDTH="80"))
    if man.returncode != 0:
        ctx.fail(f"{name}.1: man -l failed: {man.stderr.strip()}")
    elif "SYNOPSIS" not in man.stdout:
        ctx.fail(f"{name}.1: man -l shows no SYNOPSIS")
