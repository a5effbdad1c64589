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

import os
import sys

# The recolouring and resource writing the client's artwork uses too.
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[".."] * 5, "core", "art"))
from svgart import SVG_OPEN, main as run, read_symbolic, recolour, write_resources  # noqa: E402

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

    write_resources(files, out, "viewer_toolbar_art.qrc")


if __name__ == "__main__":
    run(build)
