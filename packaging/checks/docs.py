"""Each package's licence and changelog: the licence in the machine-readable
format, in full as LICENSE has it; the changelog at the package's version."""

import gzip
import re

from common import MAIN_PKG, run

FORMAT = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def words(text):
    """The text word by word, paragraph dots and blank lines dropped."""
    return [w for w in text.split() if w != "."]


def check(ctx):
    licence_text = (ctx.source_dir / "LICENSE").read_text()
    start = licence_text.find("Permission is hereby granted")
    licence = words(licence_text[start:]) if start >= 0 else []
    if not licence:
        ctx.fail("LICENSE holds no MIT permission notice")
    for package in ctx.packages:
        doc = ctx.root / "usr/share/doc" / package
        if (doc / "copyright").is_file():
            check_copyright(ctx, package, (doc / "copyright").read_text(), licence)
        if (doc / "changelog.gz").is_file():
            check_changelog(ctx, package, doc / "changelog.gz")


def check_copyright(ctx, package, text, licence):
    if text.split("\n", 1)[0] != FORMAT:
        ctx.fail(f"{package}: copyright is not in the machine-readable format")
    paragraphs = [p.split("\n") for p in re.split(r"\n\s*\n", text)]
    if not any(
        "Files: *" in p
        and "License: Expat" in p
        and any(re.match(r"Copyright: [0-9]", l) for l in p)
        for p in paragraphs
    ):
        ctx.fail(
            f"{package}: copyright has no 'Files: *' paragraph with a Copyright and License: Expat"
        )
    standalone = [p for p in paragraphs if p and p[0] == "License: Expat"]
    if not standalone or words("\n".join(standalone[0][1:])) != licence:
        ctx.fail(f"{package}: copyright's Expat licence text differs from LICENSE")


def check_changelog(ctx, package, path):
    plain = ctx.scratch / f"changelog.{package}"
    try:
        plain.write_bytes(gzip.decompress(path.read_bytes()))
    except (OSError, EOFError):
        ctx.fail(f"{package}: changelog.gz is not gzip")
        return
    version = run("dpkg-parsechangelog", "-l", str(plain), "-S", "Version", check=False)
    if version.returncode != 0:
        ctx.fail(f"{package}: changelog does not parse: {version.stderr.strip()}")
    elif version.stdout.strip() != ctx.version:
        ctx.fail(
            f"{package}: changelog's latest entry is {version.stdout.strip()}, the package is {ctx.version}"
        )
    source = run(
        "dpkg-parsechangelog", "-l", str(plain), "-S", "Source", check=False
    ).stdout.strip()
    if source != MAIN_PKG:
        ctx.fail(f"{package}: changelog is not the changelog of {MAIN_PKG}")
