#!/usr/bin/env python3
"""Writes the pictures of the viewer's floating toolbar for the white and the dark theme.

Button icons are symbolic icons of the Adwaita icon theme (Debian package
adwaita-icon-theme, CC-BY-SA-3.0 or LGPL-3; see client-qt/core/art/LICENSES.md),
recoloured for each theme and for the normal and the selected (hovered or checked)
state. The logo and the menu check boxes are drawn here.

Usage: make_toolbar_art.py --icons <Adwaita scalable dir> --out <dir>
Writes <dir>/icons/viewerDefaultTheme/scalable/recentToolbar/*.svg and
<dir>/viewer_toolbar_art.qrc (paths under ":/").
"""

import argparse
import os
import re
import sys

FOLDER = "icons/viewerDefaultTheme/scalable/recentToolbar/"

# Colours per theme: the icon as shown normally and while hovered or checked.
THEMES = {
    "white": {"normal": "#1f2328", "selected": "#155bb5", "mark": "#1e6fd9", "mark2": "#9cc2f2",
              "box": "#5f6368", "box_fill": "#1e6fd9", "tick": "#ffffff"},
    "dark": {"normal": "#858585", "selected": "#ffffff", "mark": "#6d9eba", "mark2": "#2a7de1",
             "box": "#6d9eba", "box_fill": "#6d9eba", "tick": "#152941"},
}

# Toolbar button file stems and the Adwaita icon drawn for each.
BUTTONS = {
    "pin": "actions/view-pin-symbolic",
    "answer": "actions/help-about-symbolic",
    "devices": "devices/media-removable-symbolic",
    "send_data": "actions/document-send-symbolic",
    "keyboard": "devices/input-keyboard-symbolic",
    "settings": "emblems/emblem-system-symbolic",
    "minimize": "ui/window-minimize-symbolic",
    "window_mode": "actions/view-restore-symbolic",
    "fullscreen_mode": "actions/view-fullscreen-symbolic",
    "disconnect": "actions/system-shutdown-symbolic",
}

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
    return re.sub(r'fill-opacity="[0-9.]+"', 'fill-opacity="1"', body)


def icon(body, colour):
    out = SVG_OPEN.format(w=24, h=24)
    out += '<g transform="translate(2 2) scale(1.25)">\n%s\n</g>\n' % recolour(body, colour)
    return out + "</svg>\n"


def logo(p, pinned):
    """The mark of two panes; the pinned logo carries a filled frame and a dot."""
    out = SVG_OPEN.format(w=52, h=52)
    out += '<g transform="translate(8 8)">\n'
    if pinned:
        out += '<rect x="0" y="0" width="36" height="36" rx="8" fill="%s"/>\n' % p["mark"]
        pane, accent = p["tick"], p["mark2"]
    else:
        out += '<rect x="1.5" y="1.5" width="33" height="33" rx="7" fill="none" stroke="%s" stroke-width="3"/>\n' % p["mark"]
        pane, accent = p["mark"], p["mark2"]
    out += '<rect x="8" y="8" width="9" height="20" rx="2" fill="%s"/>\n' % pane
    out += '<rect x="19" y="8" width="9" height="9" rx="2" fill="%s"/>\n' % accent
    out += '<rect x="19" y="19" width="9" height="9" rx="2" fill="%s"/>\n' % pane
    out += "</g>\n"
    return out + "</svg>\n"


def checkbox(p, checked):
    out = SVG_OPEN.format(w=16, h=16)
    if checked:
        out += '<rect x="1" y="1" width="14" height="14" rx="3" fill="%s"/>\n' % p["box_fill"]
        out += ('<path d="M4 8.5 L7 11.5 L12 5" fill="none" stroke="%s" stroke-width="2" '
                'stroke-linecap="round" stroke-linejoin="round"/>\n' % p["tick"])
    else:
        out += '<rect x="1.5" y="1.5" width="13" height="13" rx="2.5" fill="none" stroke="%s" stroke-width="1.5"/>\n' % p["box"]
    return out + "</svg>\n"


def build(icons, out):
    files = {}
    for theme, p in THEMES.items():
        for stem, src in BUTTONS.items():
            body = read_symbolic(icons, src)
            files["%sicon_%s_%s_theme.svg" % (FOLDER, stem, theme)] = icon(body, p["normal"])
            files["%sicon_%s_%s_theme_selected.svg" % (FOLDER, stem, theme)] = icon(body, p["selected"])
        files["%sicon_logo_kestravon_main_%s_theme.svg" % (FOLDER, theme)] = logo(p, False)
        files["%sicon_logo_kestravon_secondary_%s_theme.svg" % (FOLDER, theme)] = logo(p, True)
        files["%sicon_checkbox_selected_%s_theme.svg" % (FOLDER, theme)] = checkbox(p, True)
        files["%sicon_checkbox_not_selected_%s_theme.svg" % (FOLDER, theme)] = checkbox(p, False)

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
    with open(os.path.join(out, "viewer_toolbar_art.qrc"), "w", encoding="utf-8") as f:
        f.write(qrc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--icons", required=True, help="the Adwaita theme's scalable folder")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    if not os.path.isdir(a.icons):
        sys.exit("icon theme not found: %s (install adwaita-icon-theme)" % a.icons)
    build(a.icons, a.out)


if __name__ == "__main__":
    main()
