#!/usr/bin/env python3
"""Checks that the include graph of src/ matches the areas its CMake declares.

Each area is one orvik_area() call in a CMakeLists.txt under src/; its files
are those of its folder minus nested folders that are areas of their own. The
order of add_subdirectory() in src/CMakeLists.txt is the order of the areas,
lowest first. The rules:

  - an include of another area's header names that area among the includer's
    dependencies: DEPS when a header includes it (users of the header need
    it), DEPS or PRIVATE_DEPS when only sources do;
  - every dependency declared on an area is used: a DEPS entry by a header,
    a PRIVATE_DEPS entry by any file (else it only drags libraries along);
  - an area includes and declares only lower areas, never a higher one;
  - no area includes a file under another area's Internal/ folder;
  - no public header (outside Internal/) includes a header of the heavy
    libraries below, unless tools/third_party_header_allowlist.txt names it;
    an allow-list entry that no longer offends is an error too, so the list
    only shrinks;
  - the layout table of README.md names every area, lowest first, with its
    folder and exactly the areas it declares.

Whether every header compiles on its own is checked by the build target
that runs this script (see tools/CMakeLists.txt). Exit status 1 on any
finding, each printed as "path: message".
"""

import argparse
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
AREA_CALL_RE = re.compile(r"orvik_area\s*\(([^)]*)\)", re.DOTALL)
SUBDIR_RE = re.compile(r"^\s*add_subdirectory\s*\(\s*([^)\s]+)\s*\)", re.MULTILINE)
KEYWORDS = ("DEPS", "PRIVATE_DEPS")

# Third-party headers that must stay out of the system's public headers: they
# cost every includer their parse time and tie it to the library.
HEAVY_HEADERS = [
    ("Poco", re.compile(r"^Poco/")),
    ("Asio", re.compile(r"^(boost/asio|asio)(/|\.hpp$)")),
    ("Beast", re.compile(r"^boost/beast(/|\.hpp$)")),
    ("OpenSSL", re.compile(r"^openssl/")),
    ("protobuf", re.compile(r"^google/protobuf/|\.pb\.h$")),
]


class Area:
    def __init__(self, name, folder, deps, private_deps, list_file):
        self.name = name
        self.folder = folder  # relative to src/, "" never
        self.deps = deps
        self.private_deps = private_deps
        self.list_file = list_file
        self.rank = None
        self.protos = []


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def parse_area(list_file, folder):
    with open(list_file, encoding="utf-8") as f:
        text = strip_comments(f.read())
    match = AREA_CALL_RE.search(text)
    if not match:
        return None
    words = match.group(1).split()
    name, current = words[0], None
    lists = {k: [] for k in KEYWORDS}
    for word in words[1:]:
        if word in KEYWORDS:
            current = word
        elif current:
            lists[current].append(word)
    return Area(name, folder, lists["DEPS"], lists["PRIVATE_DEPS"], list_file)


def load_areas(src):
    areas = {}
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if root != src and "CMakeLists.txt" in files:
            folder = os.path.relpath(root, src)
            area = parse_area(os.path.join(root, "CMakeLists.txt"), folder)
            if area:
                area.list_file = f"src/{folder}/CMakeLists.txt"
                areas[folder] = area
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        order = SUBDIR_RE.findall(strip_comments(f.read()))
    return areas, order


def owner(areas, path):
    """The area whose folder is the longest prefix of path (relative to src/)."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        area = areas.get("/".join(parts[:n]))
        if area:
            return area
    return None


def read_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return INCLUDE_RE.findall(f.read())


def load_allowlist(path):
    entries = {}
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                entries[line] = number
    return entries


TABLE_ROW_RE = re.compile(r"^\|\s*(\w+)\s*\|\s*src/(\S+?)/?\s*\|[^|]*\|([^|]*)\|\s*$", re.MULTILINE)


def check_readme(readme, areas, order):
    if not os.path.exists(readme):
        return [f"{readme}: missing; its layout table lists the areas"]
    findings = []
    with open(readme, encoding="utf-8") as f:
        rows = TABLE_ROW_RE.findall(f.read())
    names = {a.name for a in areas.values()}
    expected = []
    for folder in order:
        area = areas.get(folder)
        if area:
            uses = [d for d in area.deps + area.private_deps if d in names]
            expected.append((area.name, folder, uses))
    listed = [(name, folder, sorted(u.strip() for u in uses.split(",") if u.strip() in names))
              for name, folder, uses in rows]
    for (name, folder, uses), row in zip(expected, listed + [None] * len(expected)):
        if row is None or row[0] != name or row[1] != folder or row[2] != sorted(uses):
            findings.append(f"{readme}: layout table row of {name} should read "
                            f"src/{folder}/ using {', '.join(uses) or '(third-party only)'}")
            break
    if len(listed) > len(expected):
        findings.append(f"{readme}: layout table lists more areas than src/CMakeLists.txt")
    return findings


def check(src, allowlist_path, readme):
    findings = []
    areas, order = load_areas(src)
    by_name = {a.name: a for a in areas.values()}
    for folder, area in areas.items():
        if folder not in order:
            findings.append(f"{area.list_file}: area {area.name} is missing from src/CMakeLists.txt")
        else:
            area.rank = order.index(folder)

    # Generated protobuf headers belong to the area holding the schema.
    generated = {}
    for root, _, files in os.walk(src):
        for name in files:
            if name.endswith(".proto"):
                rel = os.path.relpath(os.path.join(root, name), src)
                generated[name[:-len(".proto")] + ".pb.h"] = owner(areas, rel)

    used_by_header = {a.name: set() for a in areas.values()}
    used_by_any = {a.name: set() for a in areas.values()}
    allowlist = load_allowlist(allowlist_path)
    offending = set()
    undeclared = {}  # (area, included area, list) -> first includer

    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            area = owner(areas, rel)
            if area is None:
                findings.append(f"src/{rel}: file outside every area")
                continue
            is_header = name.endswith(".h")
            is_public = is_header and "/Internal/" not in "/" + rel
            for kind, target in read_includes(os.path.join(root, name)):
                if is_public:
                    for library, pattern in HEAVY_HEADERS:
                        if pattern.search(target):
                            offending.add(rel)
                            if rel not in allowlist:
                                findings.append(
                                    f"src/{rel}: public header includes {library} header <{target}>")
                if kind != '"':
                    continue
                if target in generated:
                    included = generated[target]
                elif os.path.exists(os.path.join(src, target)):
                    included = owner(areas, target)
                else:
                    continue  # a test or third-party header found on another path
                if included is None or included is area:
                    continue
                if "/Internal/" in "/" + target:
                    findings.append(f"src/{rel}: includes {target}, internal to area {included.name}")
                if area.rank is not None and included.rank is not None and included.rank > area.rank:
                    findings.append(f"src/{rel}: includes {target} of the higher area {included.name}")
                used_by_any[area.name].add(included.name)
                if is_header:
                    used_by_header[area.name].add(included.name)
                    if included.name not in area.deps:
                        undeclared.setdefault((area, included.name, "DEPS"), f"src/{rel}")
                elif included.name not in area.deps and included.name not in area.private_deps:
                    undeclared.setdefault((area, included.name, "PRIVATE_DEPS"), f"src/{rel}")

    for (area, dep, where), includer in undeclared.items():
        if where == "PRIVATE_DEPS" and (area, dep, "DEPS") in undeclared:
            continue
        findings.append(f"{area.list_file}: {area.name} includes {dep} (first in {includer}) "
                        f"but does not list it in {where}")
    for area in areas.values():
        for dep in area.deps:
            if dep not in by_name:
                continue
            if by_name[dep].rank is not None and area.rank is not None and by_name[dep].rank > area.rank:
                findings.append(f"{area.list_file}: {area.name} depends on the higher area {dep}")
            if dep not in used_by_any[area.name]:
                findings.append(f"{area.list_file}: {area.name} declares {dep}, which none of its files includes")
            elif dep not in used_by_header[area.name]:
                findings.append(f"{area.list_file}: {area.name} uses {dep} only in sources: "
                                f"move it to PRIVATE_DEPS")
        for dep in area.private_deps:
            if dep in by_name and dep not in used_by_any[area.name]:
                findings.append(f"{area.list_file}: {area.name} declares {dep}, which none of its files includes")

    findings += check_readme(readme, areas, order)
    for entry, number in sorted(allowlist.items()):
        if entry not in offending:
            findings.append(f"{allowlist_path}:{number}: {entry} no longer includes a heavy library "
                            f"header: remove it from the list")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--src", default=os.path.join(here, "..", "src"))
    parser.add_argument("--allowlist", default=os.path.join(here, "third_party_header_allowlist.txt"))
    parser.add_argument("--readme", default=os.path.join(here, "..", "README.md"))
    args = parser.parse_args()
    findings = check(os.path.normpath(args.src), os.path.normpath(args.allowlist),
                     os.path.normpath(args.readme))
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
