#!/usr/bin/python3
"""Writes a folder of 5,000 small files for the bundle generator, among them names that
would break generated code if written into it raw (a line end, a backslash at the end, a
tab, an injection attempt), then a stamp file.

    make_many_files.py DIR STAMP
"""

import os
import shutil
import sys

COUNT = 5000
ODD_NAMES = [
    "two\nlines.txt",
    "ends in a backslash\\",
    "tab\there.txt",
    "inject\n#error the generated code took a name as code\n.txt",
    "cr\rlf.txt",
    "caf\u00e9 */ \"quoted\".txt",
]


def main():
    root, stamp = sys.argv[1], sys.argv[2]
    shutil.rmtree(root, ignore_errors=True)
    names = [f"d{i % 50:02}/f{i:04}.txt" for i in range(COUNT - len(ODD_NAMES))] + ["odd/" + n for n in ODD_NAMES]
    for i, name in enumerate(names):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write((f"file {i}: {name!r}\n" * (i % 7 + 1)).encode())
    with open(stamp, "w") as f:
        f.write(f"{len(names)}\n")


if __name__ == "__main__":
    main()
