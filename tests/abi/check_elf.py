#!/usr/bin/env python3
"""Checks the shared library's ELF interface with readelf.

    check_elf.py [--readelf READELF] [--sanitize LIST] LIBRARY

- the soname is exactly libhalvern-melodane-search-client.so;
- the dynamic symbols the library defines are exactly the eight qtune_
  functions, each a global function at the default version QTUNE_1.0, and
  QTUNE_1.0 is the only version node it defines;
- it needs only libc, libdl, libyyjson and the dynamic loader (a build with
  sanitizers may also need their run-time libraries);
- in a 64-bit file every LOAD segment is aligned to at least 16 KB, so the
  library loads on devices with 16 KB pages.

Exit status 0 when every check passes, 1 otherwise.
"""

import argparse
import re
import subprocess
import sys

SONAME = "libhalvern-melodane-search-client.so"
VERSION_NODE = "QTUNE_1.0"
FUNCTIONS = {
    "qtune_version",
    "qtune_abi_version",
    "qtune_last_error",
    "qtune_free",
    "qtune_build_search_url",
    "qtune_filter_and_sort_tracks_json",
    "qtune_normalize_unified_results_json",
    "qtune_selftest",
}
ALLOWED_NEEDED = [
    r"libc\.so\.\d+",
    r"libdl\.so\.\d+",
    r"libyyjson\.so\.\d+",
    r"ld-linux[\w.-]*\.so\.\d+",
]
SANITIZER_NEEDED = [
    r"lib(asan|ubsan|tsan|lsan)\.so\.\d+",
    r"libclang_rt\.[\w.-]+\.so",
]
MIN_LOAD_ALIGN = 0x4000


def readelf(tool, *args):
    result = subprocess.run([tool, "-W", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, check=False)
    if result.returncode != 0:
        sys.exit("check_elf: %s %s failed: %s" % (tool, " ".join(args), result.stderr.strip()))
    return result.stdout


def header_field(text, name):
    m = re.search(r"^\s*%s:\s*(.+?)\s*$" % re.escape(name), text, re.M)
    return m.group(1) if m else ""


def dynamic_entries(text, tag):
    return re.findall(r"\(%s\)\s+[^\[]*\[([^\]]*)\]" % tag, text)


# "  12: 0000000000001139    10 FUNC    GLOBAL DEFAULT   12 qtune_selftest@@QTUNE_1.0"
# Some targets add "[...]" after the visibility (e.g. aarch64's VARIANT_PCS).
SYMBOL_LINE = re.compile(
    r"^\s*\d+:\s+(?P<value>\S+)\s+(?P<size>\S+)\s+(?P<type>\S+)\s+(?P<bind>\S+)\s+(?P<vis>\S+)"
    r"\s+(?:\[[^\]]*\]\s+)?(?P<ndx>\S+)\s*(?P<name>.*?)\s*$")


def defined_symbols(text):
    symbols = []
    for line in text.splitlines():
        m = SYMBOL_LINE.match(line)
        if not m or m.group("ndx") == "UND" or m.group("bind") == "LOCAL":
            continue
        name = re.sub(r"\s+\(\d+\)$", "", m.group("name"))
        symbols.append((name, m.group("type"), m.group("bind"), m.group("vis"), m.group("ndx")))
    return symbols


def version_definitions(text):
    m = re.search(r"Version definition section '\.gnu\.version_d'.*?(?:\n\n|\Z)", text, re.S)
    if not m:
        return []
    return [(flags, name) for flags, name in
            re.findall(r"Flags:\s*(\S+)\s+Index:\s*\d+\s+Cnt:\s*\d+\s+Name:\s*(\S+)", m.group(0))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--sanitize", default="", help="the build's sanitizer list, empty for none")
    parser.add_argument("library")
    args = parser.parse_args()

    failures = []
    lib = args.library

    header = readelf(args.readelf, "-h", lib)
    elf_class = header_field(header, "Class")
    if not header_field(header, "Type").startswith("DYN"):
        failures.append("not a shared object: Type %r" % header_field(header, "Type"))

    dynamic = readelf(args.readelf, "-d", lib)
    sonames = dynamic_entries(dynamic, "SONAME")
    if sonames != [SONAME]:
        failures.append("soname: expected [%r], got %r" % (SONAME, sonames))

    allowed = ALLOWED_NEEDED + (SANITIZER_NEEDED if args.sanitize.strip() else [])
    needed = dynamic_entries(dynamic, "NEEDED")
    for lib_name in needed:
        if not any(re.fullmatch(p, lib_name) for p in allowed):
            failures.append("needs %s; only libc, libdl, libyyjson and the dynamic loader are allowed" % lib_name)
    # A sanitizer's run-time library may stand in for libc's functions.
    if not args.sanitize.strip() and not any(re.fullmatch(ALLOWED_NEEDED[0], n) for n in needed):
        failures.append("does not need libc: NEEDED %r" % needed)

    exported = {}
    for name, sym_type, bind, vis, ndx in defined_symbols(readelf(args.readelf, "--dyn-syms", lib)):
        if ndx == "ABS" and name in (VERSION_NODE, VERSION_NODE + "@@" + VERSION_NODE):
            continue  # the linker's symbol for the version node (llvm-readelf adds its version)
        base, sep, version = name.partition("@")
        version = version.lstrip("@")
        if base not in FUNCTIONS:
            failures.append("exports %s (%s %s)" % (name, sym_type, bind))
            continue
        exported[base] = name
        if not name.startswith(base + "@@"):
            failures.append("%s is not at the default version: %s" % (base, name))
        if version != VERSION_NODE:
            failures.append("%s has version %r, expected %s" % (base, version, VERSION_NODE))
        if sym_type != "FUNC" or bind != "GLOBAL" or vis != "DEFAULT":
            failures.append("%s is %s %s %s, expected FUNC GLOBAL DEFAULT" % (base, sym_type, bind, vis))
    for missing in sorted(FUNCTIONS - exported.keys()):
        failures.append("does not export %s" % missing)

    definitions = [name for flags, name in version_definitions(readelf(args.readelf, "-V", lib))
                   if "BASE" not in flags]
    if definitions != [VERSION_NODE]:
        failures.append("version nodes defined: expected [%r], got %r" % (VERSION_NODE, definitions))

    if elf_class == "ELF64":
        loads = [line.split() for line in readelf(args.readelf, "-l", lib).splitlines()
                 if line.split()[:1] == ["LOAD"]]
        if not loads:
            failures.append("no LOAD program headers")
        for fields in loads:
            align = int(fields[-1], 16)
            if align < MIN_LOAD_ALIGN:
                failures.append("LOAD segment at offset %s aligned to %#x, below %#x" %
                                (fields[1], align, MIN_LOAD_ALIGN))
    elif elf_class != "ELF32":
        failures.append("unknown ELF class %r" % elf_class)

    if failures:
        for f in failures:
            print("FAILED: " + f)
        return 1
    print("%s: %s, soname %s, needs %s, exports %d functions at %s" %
          (lib, elf_class, SONAME, ", ".join(needed), len(exported), VERSION_NODE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
