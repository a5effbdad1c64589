#!/usr/bin/env python3
"""Checks the leak checker's suppression file (scripts/lsan.supp) for lines
that would hide leaks of our own code.

LeakSanitizer matches each "leak:" pattern against the module (the shared
library or program) of each frame of a leak's stack, and against the frame's
function and source file. A pattern that matches a whole library's path - Qt
Widgets, GObject, GIO, FreeRDP, GStreamer... - hides every leak under any of
that library's frames: a leak in a dialog's slot has Qt's frames below it, one
in a SPICE signal handler GObject's. Such a line is refused unless the comment
block right above it names it as

    # module-wide: <pattern>: <why no leak of ours can have this module's frames>

A pattern that matches a file of our own sources or one of our own programs
is refused outright.

    check_suppressions.py <suppressions> <source root>

Prints one line per refused suppression; exits 1 when there is any.
"""
import os
import re
import sys

LIBRARY_FOLDERS = ['/usr/lib', '/usr/local/lib', '/lib64']
SKIP_FOLDERS = {'.git', 'node_modules'}


def template_regex(template):
    """The sanitizers' suppression template as a regular expression: '*' is
    any text, a leading '^' and a '$' anchor the match, the rest is literal
    and found anywhere. (Where the sanitizers' own matcher is stricter, with a
    '$' after a repeated text, this one matches more: never fewer lines are
    refused.)"""
    anchored = template.startswith('^')
    if anchored:
        template = template[1:]
    ends = False
    if '$' in template:
        template = template[:template.index('$')]
        ends = True
    body = '.*'.join(re.escape(part) for part in template.split('*'))
    return re.compile(('^' if anchored else '') + body + ('$' if ends else ''))


def library_paths():
    """Every shared library and plug-in of the machine, under each path the
    loader may report it by (Debian's /lib is /usr/lib)."""
    paths = []
    for top in LIBRARY_FOLDERS:
        for folder, dirs, files in os.walk(top):
            for name in files:
                if name.endswith('.so') or '.so.' in name:
                    path = os.path.join(folder, name)
                    paths.append(path)
                    if path.startswith('/usr/lib/'):
                        paths.append(path[len('/usr'):])
    return paths


def own_paths(root):
    """Our source files (as their debug information names them) and the
    programs and libraries of our build folders."""
    paths = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        first = rel.split(os.sep)[0]
        if first in SKIP_FOLDERS:
            dirs[:] = []
            continue
        build = first.startswith('build')
        for name in files:
            path = os.path.join(folder, name)
            if not build:
                paths.append(path)
            elif (name.endswith('.so') or '.so.' in name or
                  (os.access(path, os.X_OK) and os.path.basename(folder) == 'bin')):
                paths.append(path)
        if build:
            dirs[:] = [d for d in dirs if d not in ('CMakeFiles', 'Testing', 'sanitizer-reports')]
    return paths


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-3], file=sys.stderr)
        return 2
    supp, root = sys.argv[1], os.path.abspath(sys.argv[2])
    libraries = library_paths()
    ours = own_paths(root)
    if not libraries:
        print(f'no shared library found under {" ".join(LIBRARY_FOLDERS)}: nothing to check against')
        return 1
    problems = []
    comment = []
    with open(supp) as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if line.startswith('#'):
                comment.append(line)
                continue
            if not line:
                comment = []
                continue
            kind, _, pattern = line.partition(':')
            block, comment = comment, []
            if kind != 'leak' or not pattern:
                continue
            regex = template_regex(pattern)
            where = f'{supp}:{number}: leak:{pattern}'
            own = [p for p in ours if regex.search(p)]
            if own:
                problems.append(f'{where} matches our own code ({len(own)} file(s), e.g. {own[0]})')
                continue
            modules = [p for p in libraries if regex.search(p)]
            if not modules:
                continue
            marker = re.compile(r'^#\s*module-wide:\s*' + re.escape(pattern) + r':\s*\S+(\s+\S+){2,}')
            if any(marker.match(c) for c in block):
                continue
            shown = ', '.join(sorted({os.path.basename(m) for m in modules})[:4])
            problems.append(f'{where} suppresses every leak under a frame of {len(modules)} '
                            f'librar(ies) ({shown}...), and no comment above it says '
                            f'"# module-wide: {pattern}: <why>"')
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
