#!/usr/bin/env python3
"""Checks the Windows zip as a Windows user gets it.

    tests/package/check_windows_zip.py ZIP VERSION

README.txt is plain Windows text: Windows line ends, no Markdown left over
(bold markers, back-quotes, pipe tables, headings, link syntax), no
placeholders (<version>, @VERSION@), no Unix words. LICENSE.txt is the MIT
licence. tarnwick.exe carries an icon and a version resource whose product
name is Tarnwick and whose versions (the fixed numbers and the strings)
are VERSION, read back from the PE file's resource section.
"""
import re
import struct
import sys
import zipfile

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16

FORBIDDEN = [
    (r"\*\*|__\w", "bold markers"),
    (r"`", "back-quotes"),
    (r"^\s*\|.*\||^\s*\|?-{3,}\|", "a pipe table"),
    (r"^#+ ", "a Markdown heading"),
    (r"\]\(|\[[^\]]+\]\[", "link syntax"),
    (r"(?<![\w*])\*[^*\s][^*\n]*\*(?![\w*])", "italic markers"),
    (r"<[a-z][a-z0-9 _-]*>|@[A-Z_]+@|\{[a-z_]+\}", "a placeholder"),
    (r"\b(SIGINT|SIGTERM|SIGHUP|0600|chmod|sudo|systemd|journalctl|/dev/null|stdin|"
     r"stdout|Ctrl\+D|\.md)\b", "a Unix word"),
    (r"\bsee \[|\(#", "a reference to a section it does not hold"),
]


def check_readme(data):
    problems = []
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    text = data.decode("utf-8")
    if re.search(r"(?<!\r)\n", text):
        problems.append("README.txt has a line end without CR")
    for number, line in enumerate(text.split("\r\n"), 1):
        for pattern, what in FORBIDDEN:
            if re.search(pattern, line):
                problems.append(f"README.txt line {number}, {what}: {line!r}")
    for must in ("Type Q", "SmartScreen", "firewall", "shell:startup", "Tarnwick-unsent.adi",
                 "tarnwick.ini", "UNINSTALL"):
        if must not in text:
            problems.append(f"README.txt never mentions {must}")
    return problems


class PE:
    """Just enough of a PE file to walk its resource tree."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            size, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((rva, max(size, raw_size), raw))
        assert self.rsrc_rva, "no resource section"
        self.rsrc = self.offset(self.rsrc_rva)

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} in no section")

    def entries(self, table):
        """(id, is_directory, offset) of each entry of the directory at offset table."""
        named, ids = struct.unpack_from("<HH", self.data, table + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", self.data, table + 16 + 8 * i)
            yield ident, bool(target & 0x80000000), self.rsrc + (target & 0x7FFFFFFF)

    def resources(self, kind):
        """The data of every resource of type kind (any name, any language)."""
        found = []
        for ident, is_dir, at in self.entries(self.rsrc):
            if ident != kind or not is_dir:
                continue
            for _, _, names in self.entries(at):
                for _, _, leaf in self.entries(names):
                    rva, size = struct.unpack_from("<II", self.data, leaf)
                    start = self.offset(rva)
                    found.append(self.data[start:start + size])
        return found


def version_info(block):
    """The fixed file info's versions and the string table of a VS_VERSIONINFO."""
    fixed = block.find(struct.pack("<I", 0xFEEF04BD))
    assert fixed >= 0, "no VS_FIXEDFILEINFO"
    ms, ls, pms, pls = struct.unpack_from("<IIII", block, fixed + 8)
    numbers = {"file": (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
               "product": (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)}
    strings = {}

    def walk(at, end):
        while at + 6 <= end:
            length, value_length, kind = struct.unpack_from("<HHH", block, at)
            if length == 0:
                break
            key_end = at + 6
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[at + 6:key_end].decode("utf-16-le")
            value_at = (key_end + 2 + 3) & ~3
            if key in ("VS_VERSION_INFO", "StringFileInfo") or re.fullmatch(r"[0-9A-Fa-f]{8}", key):
                children = value_at + (value_length if key == "VS_VERSION_INFO" else 0)
                walk((children + 3) & ~3, at + length)
            elif kind == 1 and value_length:
                raw = block[value_at:value_at + 2 * value_length]
                strings[key] = raw.decode("utf-16-le").rstrip("\0")
            at = (at + length + 3) & ~3

    walk(0, len(block))
    return numbers, strings


def check_exe(data, version):
    problems = []
    pe = PE(data)
    if not pe.resources(RT_GROUP_ICON) or not pe.resources(RT_ICON):
        problems.append("tarnwick.exe has no icon")
    blocks = pe.resources(RT_VERSION)
    if len(blocks) != 1:
        return problems + [f"tarnwick.exe has {len(blocks)} version resources, not 1"]
    numbers, strings = version_info(blocks[0])
    parts = tuple(int(p) for p in version.split("."))
    want = parts + (0,) * (4 - len(parts))
    for which, got in numbers.items():
        if got != want:
            problems.append(f"tarnwick.exe {which} version {got}, not {want}")
    for key, value in (("ProductName", "Tarnwick"), ("ProductVersion", version),
                       ("FileVersion", version), ("OriginalFilename", "tarnwick.exe")):
        if strings.get(key) != value:
            problems.append(f"tarnwick.exe {key} is {strings.get(key)!r}, not {value!r}")
    if "Cloudlog" not in strings.get("FileDescription", ""):
        problems.append(f"tarnwick.exe FileDescription: {strings.get('FileDescription')!r}")
    return problems


def main():
    zip_path, version = sys.argv[1:3]
    with zipfile.ZipFile(zip_path) as archive:
        names = sorted(archive.namelist())
        if names != ["LICENSE.txt", "README.txt", "tarnwick.exe"]:
            sys.exit(f"{zip_path}: holds {names}")
        problems = check_readme(archive.read("README.txt"))
        licence = archive.read("LICENSE.txt").decode("utf-8")
        if "MIT License" not in licence or "The Tarnwick developers" not in licence:
            problems.append("LICENSE.txt is not the MIT licence of the Tarnwick developers")
        problems += check_exe(archive.read("tarnwick.exe"), version)
    if problems:
        sys.exit("\n".join([f"{zip_path}:"] + problems))
    print(f"{zip_path}: README.txt, LICENSE.txt and tarnwick.exe {version} as they should be")


if __name__ == "__main__":
    main()
