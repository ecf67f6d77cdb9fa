"""The desktop entry and the icons, as a desktop reads them."""

from common import output, run


def check(ctx):
    check_entry(ctx, ctx.root / "usr/share/applications/usbboardtest.desktop")
    check_svg(ctx, ctx.root / "usr/share/icons/hicolor/scalable/apps/usbboardtest.svg")
    png = ctx.root / "usr/share/icons/hicolor/32x32/apps/usbboardtest.png"
    if ctx.has_png and png.is_file():
        info = output("file", "-b", str(png))
        if not info.startswith("PNG image data, 32 x 32"):
            ctx.fail(f"32x32 icon is {info.strip()}")


def check_entry(ctx, desktop):
    if not desktop.is_file():
        return
    result = run("desktop-file-validate", str(desktop), check=False)
    said = (result.stdout + result.stderr).strip()
    if result.returncode != 0:
        ctx.fail(f"desktop entry does not validate: {said}")
    elif said:
        ctx.fail(f"desktop-file-validate complains: {said}")

    keys = {}
    for line in desktop.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep and key not in keys:
            keys[key] = value
    if keys.get("Type") != "Application":
        ctx.fail("desktop entry: Type is not Application")
    for key in ("Name", "Comment"):
        if not keys.get(key):
            ctx.fail(f"desktop entry: no {key}")
    if keys.get("Exec", "").split()[:1] != ["usbboardtest"]:
        ctx.fail("desktop entry: Exec does not start usbboardtest")
    categories = keys.get("Categories", "").split(";")
    if "Development" not in categories or "Electronics" not in categories:
        ctx.fail(
            f"desktop entry: Categories '{keys.get('Categories', '')}' lack Development;Electronics;"
        )
    if keys.get("Icon") != "usbboardtest":
        ctx.fail(
            f"desktop entry: Icon is '{keys.get('Icon', '')}', want the theme name usbboardtest"
        )


def check_svg(ctx, svg):
    if not svg.is_file():
        return
    if run("xmllint", "--noout", str(svg), check=False).returncode != 0:
        ctx.fail("scalable icon is not well-formed XML")
        return

    def xpath(expression):
        return run("xmllint", "--xpath", expression, str(svg), check=False).stdout.strip()

    if (
        xpath("namespace-uri(/*)") != "http://www.w3.org/2000/svg"
        or xpath("local-name(/*)") != "svg"
    ):
        ctx.fail("scalable icon is not an SVG document")
    if not xpath("string(/*/@viewBox)"):
        ctx.fail("scalable icon has no viewBox, so it does not scale")
    # Rendered through the same librsvg loader that desktops use.
    png = ctx.scratch / "svg128.png"
    result = run("gdk-pixbuf-thumbnailer", "-s", "128", str(svg), str(png), check=False)
    if result.returncode != 0:
        ctx.fail(f"scalable icon does not render: {result.stderr.strip()}")
    elif "PNG image data, 128 x 128" not in output("file", "-b", str(png)):
        ctx.fail(f"scalable icon rendered to {output('file', '-b', str(png)).strip()}")
