#!/usr/bin/env python3
"""Writes the client's artwork for the light and the dark style.

Icons are symbolic icons of the Adwaita icon theme (Debian package
adwaita-icon-theme, CC-BY-SA-3.0 or LGPL-3; see LICENSES.md beside this
script), recoloured for each style and state and placed on the grid the forms
give them (24 x 24 buttons, 16 x 16 line-edit actions). Cards, the add tile,
the default pictures and the logos are drawn here. Every state of every
control gets a picture of its own: a colour, a mark or a shape tells the
states apart.

Usage: make_theme.py --icons <Adwaita scalable dir> --out <dir>
Writes <dir>/theme/{light,dark}/..., <dir>/kestravon.svg, <dir>/empty.svg and
<dir>/kstv_theme.qrc (aliases under ":/").
"""

import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from svgart import SVG_OPEN, main as run, read_symbolic, recolour, write_resources  # noqa: E402

PALETTES = {
    "light": {
        "fg": "#1f2328", "hover": "#1e6fd9", "pressed": "#155bb5", "disabled": "#9aa0a6",
        "base": "#ffffff", "background": "#f5f6f8", "frame": "#c9cdd2", "warning": "#d93f2b",
        "warning_hover": "#b8321f", "warning_pressed": "#8f2616", "star": "#e8a317",
        "star_hover": "#f0b73d", "star_pressed": "#c2870d", "amber": "#e89a1b",
        "head": "#ffffff", "head_hover": "#d5e6fb", "head_pressed": "#9cc2f2",
        "card_header": "#eef3fa", "connect": "#e8f1fc", "connect_hover": "#d4e5fa",
        "connect_pressed": "#bcd6f7", "accent": "#1e6fd9", "accent2": "#1a4f9c",
        "white": "#ffffff", "drop_white": "#ffffff",
    },
    "dark": {
        "fg": "#e8eaed", "hover": "#8ab4f8", "pressed": "#3b82e6", "disabled": "#7a8087",
        "base": "#2b2e32", "background": "#202225", "frame": "#464a50", "warning": "#f28b82",
        "warning_hover": "#f6aea7", "warning_pressed": "#e8675c", "star": "#fdd663",
        "star_hover": "#fee497", "star_pressed": "#e9b938", "amber": "#fdd663",
        "head": "#e8eaed", "head_hover": "#8ab4f8", "head_pressed": "#5f95e8",
        "card_header": "#32363b", "connect": "#2f3b4c", "connect_hover": "#36475e",
        "connect_pressed": "#3d5575", "accent": "#3b82e6", "accent2": "#8ab4f8",
        "white": "#ffffff", "drop_white": "#ffffff",
    },
}

# Icons on 24 x 24 buttons: name -> (Adwaita icon, colour per state, badge).
# States: "" (normal), "_hover", "_pressed"; a badge marks a second state set.
BUTTONS = {
    "icons/main_window_settings": ("categories/preferences-system-symbolic", ("head", "head_hover", "head_pressed")),
    "icons/main_window_info": ("actions/help-about-symbolic", ("head", "head_hover", "head_pressed")),
    "icons/main_window_connection_center": ("devices/video-joined-displays-symbolic", ("head", "head_hover", "head_pressed")),
    "icons/settings": ("emblems/emblem-system-symbolic", ("fg", "hover", "pressed")),
    "icons/logout": ("actions/system-log-out-symbolic", ("fg", "hover", "pressed")),
    "icons/reload": ("actions/view-refresh-symbolic", ("fg", "hover", "pressed")),
    "icons/sort": ("actions/view-sort-descending-symbolic", ("fg", "hover", "pressed")),
    "icons/list_tile": ("actions/view-grid-symbolic", ("fg", "hover", "pressed")),
    "icons/list_list": ("actions/view-list-symbolic", ("fg", "hover", "pressed")),
    "icons/restart": ("actions/system-reboot-symbolic", ("fg", "hover", "pressed")),
    "icons/support": ("apps/help-contents-symbolic", ("fg", "hover", "pressed")),
    "icons/favorite_off": ("status/non-starred-symbolic", ("fg", "hover", "pressed")),
    "icons/favorite_on": ("status/starred-symbolic", ("star", "star_hover", "star_pressed")),
}

# The failed refresh: the refresh arrow in the warning colour with a badge.
ERROR_BUTTONS = {
    "icons/reload_error": ("actions/view-refresh-symbolic", ("warning", "warning_hover", "warning_pressed")),
}

# 16 x 16 pictures (line-edit actions, combo-box arrows, info marks).
SMALL = {
    "edit_black": ("actions/document-edit-symbolic", "fg"),
    "dialog_ok_black": ("actions/object-select-symbolic", "fg"),
    "dialog_ok_grey": ("actions/object-select-symbolic", "disabled"),
    "dialog_close_black": ("ui/window-close-symbolic", "fg"),
    "pass_show_black": ("actions/view-reveal-symbolic", "fg"),
    "pass_hide_black": ("actions/view-conceal-symbolic", "fg"),
    "drop_black": ("ui/pan-down-symbolic", "fg"),
    "drop_blue": ("ui/pan-down-symbolic", "hover"),
    "drop_grey": ("ui/pan-down-symbolic", "disabled"),
    "drop_wite": ("ui/pan-down-symbolic", "drop_white"),
    "icons/server_settings_info": ("status/dialog-information-symbolic", "accent"),
}

def icon24(body, colour, badge=None):
    out = SVG_OPEN.format(w=24, h=24)
    out += '<g transform="translate(2 2) scale(1.25)">\n%s\n</g>\n' % recolour(body, colour)
    if badge:
        # A round mark with an exclamation point in the upper right corner.
        out += ('<circle cx="18.5" cy="5.5" r="5" fill="%s" stroke="%s" stroke-width="1"/>\n'
                '<rect x="17.75" y="2.5" width="1.5" height="4" rx="0.5" fill="%s"/>\n'
                '<rect x="17.75" y="7.25" width="1.5" height="1.5" rx="0.5" fill="%s"/>\n'
                % (badge["fill"], badge["ring"], badge["mark"], badge["mark"]))
    return out + "</svg>\n"


def icon16(body, colour):
    return SVG_OPEN.format(w=16, h=16) + recolour(body, colour) + "\n</svg>\n"


def picture(body, colour, size, pad, backdrop=None, radius=0):
    """A symbolic icon drawn large (default pictures, dialog pictures)."""
    scale = (size - 2 * pad) / 16.0
    out = SVG_OPEN.format(w=size, h=size)
    if backdrop:
        out += '<rect x="0" y="0" width="%d" height="%d" rx="%d" fill="%s"/>\n' % (size, size, radius, backdrop)
    out += '<g transform="translate(%g %g) scale(%g)">\n%s\n</g>\n' % (pad, pad, scale, recolour(body, colour))
    return out + "</svg>\n"


def clip(polygon, x0, y0, x1, y1):
    """The part of a convex polygon inside a rectangle (Sutherland-Hodgman)."""
    def cut(points, inside, cross):
        out = []
        for i, cur in enumerate(points):
            prev = points[i - 1]
            if inside(cur):
                if not inside(prev):
                    out.append(cross(prev, cur))
                out.append(cur)
            elif inside(prev):
                out.append(cross(prev, cur))
        return out

    def at_x(x):
        return lambda a, b: (x, a[1] + (b[1] - a[1]) * (x - a[0]) / (b[0] - a[0]))

    def at_y(y):
        return lambda a, b: (a[0] + (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]), y)

    for inside, cross in ((lambda q: q[0] >= x0, at_x(x0)), (lambda q: q[0] <= x1, at_x(x1)),
                          (lambda q: q[1] >= y0, at_y(y0)), (lambda q: q[1] <= y1, at_y(y1))):
        polygon = cut(polygon, inside, cross)
        if not polygon:
            break
    return polygon


def hatch(x0, y0, x1, y1, step, width, colour):
    """Stripes at 45 degrees over a rectangle (QtSvg draws no patterns)."""
    out = ""
    height = y1 - y0
    c = x0 - height
    while c < x1:
        band = [(c, y1), (c + width, y1), (c + width + height, y0), (c + height, y0)]
        part = clip(band, x0, y0, x1, y1)
        if len(part) >= 3:
            out += '<polygon points="%s" fill="%s" fill-opacity="0.22"/>\n' % (
                " ".join("%.1f,%.1f" % q for q in part), colour)
        c += step
    return out


def workplace_card(p, state):
    w, h, r = 300, 192, 14
    stroke, width, dash, fill, header = p["frame"], 1, "", p["base"], p["card_header"]
    extra = ""
    if state == "hover":
        stroke, width = p["hover"], 2
    elif state == "maintenance":
        stroke, width = p["amber"], 3
        # Diagonal hatching below the header: under maintenance, not usable.
        extra = hatch(2, 54, w - 2, h - 14, 14, 6, p["amber"])
        header = p["base"]
    elif state == "to_be_replaced":
        stroke, width, dash = p["warning"], 2, ' stroke-dasharray="8 5"'
    out = SVG_OPEN.format(w=w, h=h)
    out += '<rect x="1" y="1" width="%d" height="%d" rx="%d" fill="%s"/>\n' % (w - 2, h - 2, r, fill)
    out += ('<path d="M1 52 V%d a%d %d 0 0 1 %d -%d H%d a%d %d 0 0 1 %d %d V52 Z" fill="%s"/>\n'
            % (1 + r, r, r, r, r, w - 1 - r, r, r, r, r, header))
    out += '<line x1="1" y1="52.5" x2="%d" y2="52.5" stroke="%s" stroke-width="1"/>\n' % (w - 1, p["frame"])
    out += extra
    half = width / 2.0
    out += ('<rect x="%g" y="%g" width="%g" height="%g" rx="%d" fill="none" stroke="%s" stroke-width="%d"%s/>\n'
            % (half, half, w - width, h - width, r, stroke, width, dash))
    return out + "</svg>\n"


def server_card(p):
    w, h, r = 426, 362, 16
    out = SVG_OPEN.format(w=w, h=h)
    out += '<rect x="0.5" y="0.5" width="%d" height="%d" rx="%d" fill="%s" stroke="%s"/>\n' % (w - 1, h - 1, r, p["base"], p["frame"])
    out += ('<path d="M1 52 V%d a%d %d 0 0 1 %d -%d H%d a%d %d 0 0 1 %d %d V52 Z" fill="%s"/>\n'
            % (1 + r, r, r, r, r, w - 1 - r, r, r, r, r, p["card_header"]))
    out += '<line x1="1" y1="52.5" x2="%d" y2="52.5" stroke="%s"/>\n' % (w - 1, p["frame"])
    return out + "</svg>\n"


def connect_button(p, state):
    w, h, r = 426, 52, 16
    fill = p["connect" + ("_" + state if state else "")]
    out = SVG_OPEN.format(w=w, h=h)
    out += ('<path d="M0.5 0.5 H%g V%g a%d %d 0 0 1 -%d %d H%g a%d %d 0 0 1 -%d -%d Z" fill="%s" stroke="%s"/>\n'
            % (w - 0.5, h - 0.5 - r, r, r, r, r, 0.5 + r, r, r, r, r, fill, p["frame"]))
    if state == "pressed":
        out += '<line x1="1" y1="1.5" x2="%d" y2="1.5" stroke="%s" stroke-width="2"/>\n' % (w - 1, p["pressed"])
    return out + "</svg>\n"


def add_server_button(p, plus, state):
    w, h, r = 426, 362, 16
    stroke = {"": p["frame"], "hover": p["hover"], "pressed": p["pressed"]}[state]
    # A pale card (the label over it is drawn in the text colour) with a dashed edge.
    opacity = {"": 0.6, "hover": 0.9, "pressed": 0.9}[state]
    fill = {"": p["base"], "hover": p["base"], "pressed": p["card_header"]}[state]
    colour = {"": p["fg"], "hover": p["hover"], "pressed": p["pressed"]}[state]
    out = SVG_OPEN.format(w=w, h=h)
    out += ('<rect x="1.5" y="1.5" width="%d" height="%d" rx="%d" fill="%s" fill-opacity="%g" '
            'stroke="%s" stroke-width="3" stroke-dasharray="12 8"/>\n' % (w - 3, h - 3, r, fill, opacity, stroke))
    # The plus sits above the "Add Server" label (which lies at y 260 to 312).
    out += '<circle cx="213" cy="150" r="72" fill="none" stroke="%s" stroke-width="4"/>\n' % colour
    out += '<g transform="translate(165 102) scale(6)">\n%s\n</g>\n' % recolour(plus, colour)
    return out + "</svg>\n"


def logo(colour, accent, w=300, h=58):
    """The header's word mark: a mark of two panes and the name."""
    out = SVG_OPEN.format(w=w, h=h)
    out += '<g transform="translate(8 9)">\n'
    out += '<rect x="0" y="0" width="40" height="40" rx="9" fill="none" stroke="%s" stroke-width="3"/>\n' % colour
    out += '<rect x="8" y="8" width="11" height="24" rx="2" fill="%s"/>\n' % colour
    out += '<rect x="22" y="8" width="10" height="11" rx="2" fill="%s"/>\n' % accent
    out += '<rect x="22" y="21" width="10" height="11" rx="2" fill="%s"/>\n' % colour
    out += "</g>\n"
    out += ('<text x="60" y="40" font-family="DejaVu Sans, sans-serif" font-size="28" font-weight="bold" '
            'letter-spacing="1" fill="%s">Kestravon</text>\n' % colour)
    return out + "</svg>\n"


def app_icon():
    """The program's square icon (tray, windows): the mark on the brand gradient."""
    out = SVG_OPEN.format(w=64, h=64)
    out += ('<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#2a7de1"/>'
            '<stop offset="1" stop-color="#1a4f9c"/></linearGradient></defs>\n')
    out += '<rect x="2" y="2" width="60" height="60" rx="14" fill="url(#g)"/>\n'
    out += '<rect x="14" y="14" width="16" height="36" rx="3" fill="#ffffff"/>\n'
    out += '<rect x="34" y="14" width="16" height="16" rx="3" fill="#9cc2f2"/>\n'
    out += '<rect x="34" y="34" width="16" height="16" rx="3" fill="#ffffff"/>\n'
    return out + "</svg>\n"


def build(icons, out):
    files = {}  # alias -> content
    plus = read_symbolic(icons, "actions/list-add-symbolic")
    for theme, p in PALETTES.items():
        base = "theme/%s/" % theme
        for name, (src, colours) in BUTTONS.items():
            body = read_symbolic(icons, src)
            for suffix, role in zip(("", "_hover", "_pressed"), colours):
                files[base + name + suffix + ".svg"] = icon24(body, p[role])
        for name, (src, colours) in ERROR_BUTTONS.items():
            body = read_symbolic(icons, src)
            for suffix, role in zip(("", "_hover", "_pressed"), colours):
                badge = {"fill": p[role], "ring": p["base"], "mark": p["white"]}
                files[base + name + suffix + ".svg"] = icon24(body, p[role], badge)
        for name, (src, role) in SMALL.items():
            files[base + name + ".svg"] = icon16(read_symbolic(icons, src), p[role])

        img = base + "images/"
        for state in ("", "hover", "maintenance", "to_be_replaced"):
            files[img + "workplace_card" + ("_" + state if state else "") + ".svg"] = workplace_card(p, state)
        files[img + "server_card.svg"] = server_card(p)
        for state in ("", "hover", "pressed"):
            suffix = "_" + state if state else ""
            files[img + "server_card_connect_button" + suffix + ".svg"] = connect_button(p, state)
            files[img + "add_server_button" + suffix + ".svg"] = add_server_button(p, plus, state)
        files[img + "server_default_image.svg"] = picture(
            read_symbolic(icons, "places/network-server-symbolic"), p["accent"], 160, 32, p["background"], 24)
        files[img + "workplace_default_image.svg"] = picture(
            read_symbolic(icons, "devices/computer-symbolic"), p["accent"], 60, 12, p["background"], 7)
        files[img + "smartcard_reader.svg"] = picture(
            read_symbolic(icons, "devices/auth-smartcard-symbolic"), p["fg"], 96, 16, p["background"], 16)
        # Sign-in pictures: nothing to type, the ticket or the card signs in.
        files[img + "kerberos.svg"] = picture(read_symbolic(icons, "status/channel-secure-symbolic"), p["accent"], 128, 16)
        files[img + "smartcard.svg"] = picture(read_symbolic(icons, "devices/auth-smartcard-symbolic"), p["accent"], 128, 16)

        files[base + "kestravon.svg"] = logo(p["head"], p["head_pressed"])
        files[base + "kestravon_blue.svg"] = logo(p["accent"], p["accent2"])
    files["kestravon.svg"] = app_icon()
    files["empty.svg"] = SVG_OPEN.format(w=1, h=1) + "</svg>\n"

    write_resources(files, out, "kstv_theme.qrc")


if __name__ == "__main__":
    run(build)
