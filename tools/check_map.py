#!/usr/bin/env python3
"""Holds the pages of docs/ that name the code (the map, docs/architecture.md,
and the list of the actors' waits, docs/suspension-points.md) to the code:
every path a page names must exist, and every `Class::Function` (or
`Namespace::Name`) it names must be declared or defined in the sources, so
that a rename that leaves a page behind fails the structure check.

    check_map.py --root REPO [--doc docs/architecture.md ...]

A path is any word that starts with one of the tree's top folders (src/,
tests/, tools/, bench/, fuzz/, docs/); a qualified name is a word of the form
A::B(::C)* inside backticks, optionally followed by an argument list. Bare
names are not checked: too many of them are words of the text."""
import argparse
import os
import re
import sys

TOP_FOLDERS = ("src", "tests", "tools", "bench", "fuzz", "docs")
SOURCE_SUFFIXES = (".h", ".cpp", ".py", ".proto")

PATH_RE = re.compile(r"(?<![\w/.])((?:%s)/[\w./-]*)" % "|".join(TOP_FOLDERS))
CODE_RE = re.compile(r"`([^`\n]+)`")
QUALIFIED_RE = re.compile(r"^((?:[A-Za-z_]\w*::)+[A-Za-z_~]\w*)(?:\(.*\))?$")


def named_paths(text):
    """The paths the text names, without trailing punctuation."""
    found = []
    for match in PATH_RE.finditer(text):
        path = match.group(1).rstrip(".,;:)")
        found.append(path)
    return found


def named_qualified(text):
    """The qualified names inside backticks."""
    found = []
    for match in CODE_RE.finditer(text):
        qualified = QUALIFIED_RE.match(match.group(1).strip())
        if qualified:
            found.append(qualified.group(1))
    return found


def read_sources(root):
    sources = {}
    for folder in ("src", "tests"):
        for directory, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(directory, name)
                    with open(path, encoding="utf-8", errors="replace") as stream:
                        sources[path] = stream.read()
    return sources


class Index:
    """What the sources declare, for the look-ups of qualified names."""

    def __init__(self, sources):
        self.sources = sources
        self.qualified = set()
        self.scopes = {}  # scope name -> texts that open it
        pair = re.compile(r"\b([A-Za-z_]\w*)\s*::\s*(~?[A-Za-z_]\w*)")
        scope = re.compile(r"\b(?:class|struct|namespace|enum(?:\s+class)?)\s+(?:\[\[[^]]*\]\]\s*)?([A-Za-z_]\w*)")
        for text in sources.values():
            for match in pair.finditer(text):
                self.qualified.add((match.group(1), match.group(2)))
            for match in scope.finditer(text):
                self.scopes.setdefault(match.group(1), []).append(text)

    def has(self, name):
        parts = name.split("::")
        outer, inner = parts[-2], parts[-1]
        if (outer, inner) in self.qualified:
            return True
        # A member defined inside its class, or a name declared inside its
        # namespace: the scope's own text declares it.
        member = re.compile(r"(?<![\w.>])" + re.escape(inner) + r"\b\s*(?:\(|<|;|=|\{|:)|"
                            r"\b(?:class|struct|enum|using|namespace)\s+(?:class\s+)?" + re.escape(inner) + r"\b")
        return any(member.search(text) for text in self.scopes.get(outer, []))


DOCS = ("docs/architecture.md", "docs/suspension-points.md", "docs/locked-changes.md")


def check(root, doc, index=None):
    with open(os.path.join(root, doc), encoding="utf-8") as stream:
        text = stream.read()
    problems = []
    for path in sorted(set(named_paths(text))):
        if not os.path.exists(os.path.join(root, path)):
            problems.append("%s names %s, which does not exist" % (doc, path))
    if index is None:
        index = Index(read_sources(root))
    for name in sorted(set(named_qualified(text))):
        if not index.has(name):
            problems.append("%s names `%s`, which no source declares" % (doc, name))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--doc", action="append", help="a page to check (repeatable); every page of DOCS by default")
    args = parser.parse_args(argv)
    index = Index(read_sources(args.root))
    failed = False
    for doc in args.doc or DOCS:
        problems = check(args.root, doc, index)
        for problem in problems:
            print(problem)
        if problems:
            print("%d names of %s are not in the tree: mend the page or the code." % (len(problems), doc))
            failed = True
        else:
            print("Every file and qualified name of %s exists." % doc)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
