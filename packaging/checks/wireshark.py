"""The board's Wireshark dissector: where this machine's Wireshark loads
global Lua plugins (tshark -G folders), and loading there."""

import shutil
from pathlib import Path

from common import output, run

PLUGIN = "usbboard.lua"
# The tests' tshark: as root it runs as nobody, since tshark 4.4 runs no Lua
# script as root.
TSHARK = str(Path(__file__).resolve().parents[2] / "tests" / "tshark")


def check(ctx):
    if shutil.which("tshark") is None:
        return
    folders = output("tshark", "-G", "folders", check=False)
    lua_dir = next(
        (line.split(":", 1)[1].strip() for line in folders.splitlines()
         if line.startswith("Global Lua Plugins:")),
        "",
    )
    want = f"/usr/lib/{ctx.multiarch}/wireshark/plugins"
    if lua_dir != want:
        ctx.fail(f"Wireshark loads global Lua plugins from '{lua_dir}', not {want}")
    plugin = ctx.root / want.lstrip("/") / PLUGIN
    protocols = run(TSHARK, "-G", "protocols", "-X", f"lua_script:{plugin}", check=False).stdout
    # Name, short name, filter name; tshark 4.4 adds columns after them.
    wanted = ["USB test board", "USBBOARD", "usbboard"]
    if not any(line.split("\t")[:3] == wanted for line in protocols.splitlines()):
        ctx.fail(f"{PLUGIN} does not load in tshark")
