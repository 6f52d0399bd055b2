#!/usr/bin/env python3
"""Packs the release zip: NAME/ with the plug-ins as they are, and the text files (install notes,
licence) with @VERSION@ filled in and CRLF line ends; notes named README-*.txt also get a UTF-8
byte-order mark (why: release/CMakeLists.txt).

The zip is reproducible: entries in a fixed order (as given), each with the same fixed time and
permissions and no extra fields, so that two builds of one commit give the same bytes.
  make_zip.py ZIP NAME VERSION --files A.auf[=NAME_IN_ZIP] ... --texts NOTE[=NAME_IN_ZIP] ...
A NAME_IN_ZIP may name a folder inside NAME/ (check/timing-check.exe).
"""
import argparse
import os
import zipfile

# Every entry's time (zip stores a local date and time, no zone); fixed, not the build's.
ENTRY_TIME = (2026, 1, 1, 0, 0, 0)
ENTRY_MODE = 0o100644  # a regular file, rw-r--r--


def text_bytes(path, version, name):
    with open(path, encoding="utf-8") as f:
        text = f.read().replace("@VERSION@", version)
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
    return (b"\xef\xbb\xbf" + data) if name.startswith("README-") else data


def main():
    p = argparse.ArgumentParser(description="Packs the release zip reproducibly.")
    p.add_argument("zip")
    p.add_argument("name")
    p.add_argument("version")
    p.add_argument("--files", nargs="*", default=[])
    p.add_argument("--texts", nargs="*", default=[])
    a = p.parse_args()

    entries = []
    for given in a.files:
        path, _, name = given.partition("=")
        with open(path, "rb") as f:
            entries.append((name or os.path.basename(path), f.read()))
    for given in a.texts:
        path, _, name = given.partition("=")
        name = name or os.path.basename(path)
        entries.append((name, text_bytes(path, a.version, name)))

    tmp = a.zip + ".tmp"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(a.name + "/" + name, date_time=ENTRY_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the permissions below are read as such
            info.external_attr = ENTRY_MODE << 16
            z.writestr(info, data, compresslevel=9)
    os.replace(tmp, a.zip)


if __name__ == "__main__":
    main()
