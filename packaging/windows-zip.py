#!/usr/bin/env python3
"""Makes the Windows zip: tarnwick.exe, README.txt and LICENSE.txt.

    packaging/windows-zip.py TARNWICK_EXE README_TXT LICENSE OUT_ZIP

README.txt (packaging/windows/README.txt) is written for Windows users as
plain text; it and the licence go in with Windows line ends, so that
Notepad of any age shows them right. The files carry the date of the last
commit (SOURCE_DATE_EPOCH), so the zip is the same at every build.
"""
import os
import sys
import time
import zipfile


def windows_text(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    data = text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
    if any(byte > 127 for byte in data):
        data = b"\xef\xbb\xbf" + data   # so that Notepad reads it as UTF-8
    return data


def main():
    exe, readme, licence, zip_path = sys.argv[1:5]
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))[:6]
    os.makedirs(os.path.dirname(os.path.abspath(zip_path)), exist_ok=True)
    with open(exe, "rb") as f:
        files = (("tarnwick.exe", f.read()), ("README.txt", windows_text(readme)),
                 ("LICENSE.txt", windows_text(licence)))
    with zipfile.ZipFile(zip_path + ".part", "w", zipfile.ZIP_DEFLATED) as archive:
        for name, payload in files:
            info = zipfile.ZipInfo(name, date_time=max(stamp, (1980, 1, 1, 0, 0, 0)))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, payload)
    os.replace(zip_path + ".part", zip_path)


if __name__ == "__main__":
    main()
