"""What every check needs: the packages under test, where they were unpacked,
the tools that read them, and the list of failures."""

import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

MAIN_PKG = "usbboardtest"
VBOARD_PKG = "usbboardtest-vboard"
APPSTREAM_ID = "org.example.usbboardtest"


def run(*args, check=True, **kwargs):
    """The command's stdout as text; its failure raises unless check is off."""
    return subprocess.run(args, check=check, capture_output=True, text=True, **kwargs)


def output(*args, **kwargs):
    return run(*args, **kwargs).stdout


@dataclass
class Context:
    source_dir: Path
    build_dir: Path  # the ordinary build, whose paths must not reach the packages
    pkg_build: Path  # the packages' own build tree
    scratch: Path  # this run's folder: the .deb files in out/, unpacked in root/
    version: str
    has_program: bool
    has_vboard: bool
    has_png: bool
    failures: list = field(default_factory=list)

    def __post_init__(self):
        self.arch = output("dpkg", "--print-architecture").strip()
        self.multiarch = output("dpkg-architecture", "-qDEB_HOST_MULTIARCH").strip()

    def fail(self, message):
        print(f"FAIL: {message}", file=sys.stderr, flush=True)
        self.failures.append(message)

    @property
    def root(self):
        return self.scratch / "root"

    @property
    def packages(self):
        return [MAIN_PKG] + ([VBOARD_PKG] if self.has_vboard else [])

    def deb(self, package):
        return self.scratch / "out" / f"{package}_{self.version}_{self.arch}.deb"


def control_field(deb, name):
    return run("dpkg-deb", "-f", str(deb), name, check=False).stdout.strip()


# One alternative of a relation: name, optional :arch, optional (op version).
RELATION = re.compile(
    r"^\s*([a-z0-9][a-z0-9.+-]+)(?::[a-z0-9]+)?\s*(?:\(([<>=]+)\s*([^)]+)\))?\s*$"
)


def relations(deb, name):
    """A relation field as a list of relations, each a list of alternatives
    (package, operator, version); None for an alternative that does not parse."""
    text = control_field(deb, name)
    result = []
    for relation in filter(None, (r.strip() for r in text.split(","))):
        alternatives = []
        for alt in relation.split("|"):
            m = RELATION.match(alt)
            alternatives.append((m.group(1), m.group(2), (m.group(3) or "").strip()) if m else None)
        result.append((relation, alternatives))
    return result


def relation_names(deb, name):
    return {a[0] for _, alts in relations(deb, name) for a in alts if a}


def environ(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env
