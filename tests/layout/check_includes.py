#!/usr/bin/env python3
"""Every include under src/ points down a floor.

Floors, lowest first: common; platform (the seams); tiles and radio (never each other);
manifest; app; the Linux host (src/linux/); the program entry (src/main.cpp). Only the Linux
host and the entry may include its headers, and only the Linux host may include GTK, GLib,
WebKit, libsoup, sd-bus/sdbus-c++ or the tty calls.
Usage: check_includes.py <source root>
"""
import pathlib
import re
import sys

ALLOWED = {
    'common': {'common'},
    'platform': {'common', 'platform'},
    'tiles': {'common', 'platform', 'tiles'},
    'radio': {'common', 'platform', 'radio'},
    'manifest': {'common', 'platform', 'tiles', 'radio', 'manifest'},
    'app': {'common', 'platform', 'tiles', 'radio', 'manifest', 'app'},
    'linux': {'common', 'platform', 'tiles', 'radio', 'manifest', 'app', 'linux'},
    'main.cpp': {'common', 'platform', 'tiles', 'radio', 'manifest', 'app', 'linux'},
}
# System headers that belong to the Linux host alone.
HOST_ONLY = re.compile(r'^(gtk/|gdk/|glib|gio/|webkit2?/|JavaScriptCore/|jsc/|libsoup/|sdbus-c\+\+/|'
                       r'systemd/|termios\.h$|asm/termbits\.h$|asm/ioctls\.h$|linux/serial\.h$|linux/tty)')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE = {'.cpp', '.hpp', '.h', '.inc', '.in'}


def floor_of(rel):
    parts = rel.parts
    return parts[0] if len(parts) > 1 else parts[0]


def check(root):
    src = root / 'src'
    faults = []
    for path in sorted(src.rglob('*')):
        if not path.is_file() or path.suffix not in SOURCE:
            continue
        rel = path.relative_to(src)
        floor = floor_of(rel)
        if floor not in ALLOWED:
            faults.append(f'{rel}: folder {floor!r} has no floor in the layout')
            continue
        for n, line in enumerate(path.read_text(errors='replace').splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            if kind == '"':
                target = name.split('/')[0] if '/' in name else None
                # Generated headers (build_config.hpp, …) and same-folder names carry no folder.
                if target is None or not (src / target).is_dir():
                    continue
                if target not in ALLOWED[floor]:
                    faults.append(f'{rel}:{n}: {floor} includes "{name}", a floor above or beside it')
            elif floor not in ('linux',) and HOST_ONLY.match(name):
                faults.append(f'{rel}:{n}: <{name}> belongs to the Linux host (src/linux/)')
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f'{len(faults)} include(s) point the wrong way')
        return 1
    print('every include points down a floor')
    return 0


if __name__ == '__main__':
    sys.exit(main())
