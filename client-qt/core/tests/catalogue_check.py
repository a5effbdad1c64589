#!/usr/bin/env python3
"""Every text that lupdate finds in the client's sources has a finished entry
in the given catalogue (the Russian one): a copy of the catalogue is updated
from the sources and must come out without unfinished or new entries."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SKIPPED = {"tests", "testing", "submodules"}


def sources(root):
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED)
        found += [os.path.join(folder, f) for f in sorted(files) if f.endswith((".cpp", ".h", ".ui"))]
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lupdate", required=True)
    ap.add_argument("--ts", required=True)
    ap.add_argument("--sources", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(a.ts))
        shutil.copyfile(a.ts, copy)
        lst = os.path.join(tmp, "sources.lst")
        with open(lst, "w", encoding="utf-8") as f:
            f.write("\n".join(sources(a.sources)) + "\n")
        run = subprocess.run([a.lupdate, "-no-obsolete", "-locations", "none", "@" + lst, "-ts", copy],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        if run.returncode != 0:
            print(run.stdout)
            return 1
        missing = []
        for context in ET.parse(copy).getroot().findall("context"):
            name = context.find("name").text
            for message in context.findall("message"):
                translation = message.find("translation")
                if translation is None or translation.get("type") == "unfinished" or not (translation.text or "").strip():
                    missing.append("%s: %s" % (name, message.find("source").text))
    for line in missing:
        print("no translation in %s: %s" % (os.path.basename(a.ts), line))
    print("%d texts without a translation" % len(missing))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
