"""What the artwork scripts share: reading and recolouring Adwaita's symbolic
icons, and writing pictures with the Qt resource file that lists them.

The Adwaita icon theme is Debian's adwaita-icon-theme (CC-BY-SA-3.0 or LGPL-3;
see LICENSES.md beside this file).
"""

import argparse
import os
import re
import sys

SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">\n'


def read_symbolic(icons, name):
    path = os.path.join(icons, name + ".svg")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<svg[^>]*>(.*)</svg>", text, re.S)
    if not m:
        sys.exit("not an SVG icon: " + path)
    return m.group(1).strip()


def recolour(body, colour):
    body = re.sub(r'(fill|stroke)="#[0-9a-fA-F]{3,6}"', lambda m: '%s="%s"' % (m.group(1), colour), body)
    body = re.sub(r"(fill|stroke):#[0-9a-fA-F]{3,6}", lambda m: "%s:%s" % (m.group(1), colour), body)
    # Outline icons drawn half transparent in Adwaita are shown solid here.
    body = re.sub(r'fill-opacity="[0-9.]+"', 'fill-opacity="1"', body)
    return body


def write_resources(files, out, qrc_name):
    """Writes each picture of `files` (alias -> SVG text) under `out`, and
    `out`/`qrc_name` listing them under ":/"."""
    for alias, content in files.items():
        path = os.path.join(out, alias)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # Written only when changed, so that the resources are not rebuilt for nothing.
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                if f.read() == content:
                    continue
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    qrc = '<!DOCTYPE RCC>\n<RCC version="1.0">\n    <qresource prefix="/">\n'
    for alias in sorted(files):
        qrc += '        <file alias="%s">%s</file>\n' % (alias, alias)
    qrc += "    </qresource>\n</RCC>\n"
    with open(os.path.join(out, qrc_name), "w", encoding="utf-8") as f:
        f.write(qrc)


def main(build):
    """The scripts' command line: --icons <Adwaita scalable dir> --out <dir>."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--icons", required=True, help="the Adwaita theme's scalable folder")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    if not os.path.isdir(a.icons):
        sys.exit("icon theme not found: %s (install adwaita-icon-theme)" % a.icons)
    build(a.icons, a.out)
