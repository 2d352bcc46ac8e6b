#!/usr/bin/env python3
"""Makes the Windows zip: tarnwick.exe and a README.txt in Windows line ends.

    packaging/windows-zip.py TARNWICK_EXE README_MD VERSION OUT_ZIP

README.txt is taken from README.md, so that there is one text to keep: the
opening paragraphs, the Windows part of "Install" and "Setting up", turned
into plain text for Notepad.
"""
import os
import re
import sys
import time
import zipfile

# Characters a Windows editor of any age shows right, for the few others the
# README uses.
PLAIN = {"\u2192": "->", "\u2026": "...", "\u2013": "-", "\u2014": "-", "\u00b5": "u",
         "\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"'}


def sections(lines):
    """Yields (level, title, body lines) for each heading of the README."""
    level, title, body = 0, "", []
    fenced = False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        heading = None if fenced else re.match(r"(#+) (.*)", line)
        if heading:
            yield level, title, body
            level, title, body = len(heading.group(1)), heading.group(2), []
        else:
            body.append(line)
    yield level, title, body


def pick(readme):
    """The opening, Install -> Windows and Setting up (with its subsections)."""
    chosen = []
    parent = None
    in_setting_up = False
    for level, title, body in sections(readme.splitlines()):
        if level <= 2:
            parent = title
            in_setting_up = title == "Setting up"
        if level == 1:
            chosen.append((1, title, body))
        elif (parent == "Install" and level == 3 and title == "Windows") or in_setting_up:
            chosen.append((level, title, body))
    if len(chosen) < 3 or not any(t == "Windows" for _, t, _ in chosen):
        sys.exit("README.md: no 'Install' / 'Windows' or 'Setting up' section found")
    return chosen


def plain(text):
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)   # links: their text
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)          # bold
    text = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*", r"\1", text)  # italics
    text = text.replace("`", "")
    for char, replacement in PLAIN.items():
        text = text.replace(char, replacement)
    return text


def render(chosen, version):
    out = []
    for level, title, body in chosen:
        if level == 1:
            title = f"{title} {version} for Windows"
        if title == "Windows":
            title = "Installing on Windows"
        if title:
            title = plain(title)
            out += [title, ("=" if level <= 2 else "-") * len(title), ""]
        fenced = False
        while body and body[0] == "":
            body = body[1:]
        for line in body:
            if line.startswith("```"):
                fenced = not fenced
                continue
            out.append("    " + line if fenced else plain(line))
        while out and out[-1] == "":
            out.pop()
        out.append("")
    out.append("This text is part of Tarnwick's README.md, which also explains the commands,")
    out.append("the log lines, the unsent QSOs and the cipher key.")
    return "\r\n".join(out) + "\r\n"


def main():
    exe, readme_path, version, zip_path = sys.argv[1:5]
    with open(readme_path, encoding="utf-8") as f:
        text = render(pick(f.read()), version)
    data = text.encode("utf-8")
    if any(byte > 127 for byte in data):
        data = b"\xef\xbb\xbf" + data   # so that Notepad reads it as UTF-8
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", time.time())))[:6]
    os.makedirs(os.path.dirname(os.path.abspath(zip_path)), exist_ok=True)
    with zipfile.ZipFile(zip_path + ".part", "w", zipfile.ZIP_DEFLATED) as archive:
        for name, payload in (("tarnwick.exe", open(exe, "rb").read()), ("README.txt", data)):
            info = zipfile.ZipInfo(name, date_time=max(stamp, (1980, 1, 1, 0, 0, 0)))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, payload)
    os.replace(zip_path + ".part", zip_path)


if __name__ == "__main__":
    main()
