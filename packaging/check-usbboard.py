#!/usr/bin/env python3
"""usbboard as the package installs it (the program component, installed
from BUILD_DIR into WORK_DIR): its bash completion as bash runs it, and the
commands, options and exit statuses that --help, the man page and the
completion each give agree. packaging/checks reads the page as groff,
whatis and man do.

    check-usbboard.py BUILD_DIR WORK_DIR
"""
import os
import re
import shutil
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def main():
    build, work = sys.argv[1:3]
    shutil.rmtree(work, ignore_errors=True)
    r = run("cmake", "--install", build, "--prefix", "/usr", "--component", "program",
            env=dict(os.environ, DESTDIR=work))
    if r.returncode != 0:
        print(f"FAIL: cmake --install: {r.stderr}")
        return 1
    root = os.path.join(work, "usr")
    program = os.path.join(root, "bin/usbboard")
    page = os.path.join(root, "share/man/man1/usbboard.1.gz")
    completion = os.path.join(root, "share/bash-completion/completions/usbboard")
    for f in (program, page, completion):
        if not os.path.isfile(f):
            fail(f"not installed: {os.path.relpath(f, work)}")
    if failures:
        return report()

    help_text = run(program, "--help").stdout
    commands = re.findall(r"^  (\w+)(?: on\|off)? {2,}", help_text.split("Options:")[0], re.M)
    statuses = dict(re.findall(r"^  ([0-3])  (.+)$", help_text, re.M))
    if commands != ["list", "version", "firmware", "data", "led", "check"]:
        fail(f"--help lists the commands {commands}")
    if sorted(statuses) != ["0", "1", "2", "3"]:
        fail(f"--help gives the exit statuses {statuses}")

    man = run("man", "-l", page, env=dict(os.environ, MANWIDTH="200"))
    text = man.stdout
    exit_section = text.split("EXIT STATUS")[-1].split("ENVIRONMENT")[0]
    for code in statuses:
        if not re.search(rf"^\s+{code}\s+\S", exit_section, re.M):
            fail(f"usbboard.1: EXIT STATUS does not give {code}")
    for command in commands:
        if not re.search(rf"^\s+{command}\b", text.split("COMMANDS")[1], re.M):
            fail(f"usbboard.1: COMMANDS does not give {command}")
    for option in re.findall(r"^  (--[a-z]+)", help_text, re.M):
        if option.replace("-", "\u2010") not in text and option not in text:
            fail(f"usbboard.1: no {option}")

    def complete(*words):
        script = (f'source /usr/share/bash-completion/bash_completion; source "{completion}"; '
                  'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; '
                  'COMP_POINT=${#COMP_LINE}; '
                  '_usbboard usbboard "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        r = run("bash", "-c", script, "usbboard", *words)
        return sorted(filter(None, r.stdout.split("\n")))

    if complete("usbboard", "") != sorted(commands):
        fail(f"completion of a command: {complete('usbboard', '')}")
    options = sorted(re.findall(r"^  (--[a-z]+)", help_text, re.M))
    if complete("usbboard", "--") != options:
        fail(f"completion of the options: {complete('usbboard', '--')}, want {options}")
    if complete("usbboard", "--all", "ch") != ["check"]:
        fail("completion after an option")
    if complete("usbboard", "led", "") != ["off", "on"]:
        fail("completion of led's state")
    if complete("usbboard", "check", "") != []:
        fail("completion after the command")
    return report()


def report():
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
