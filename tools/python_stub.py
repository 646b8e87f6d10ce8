#!/usr/bin/python3
"""Writes the typed stub of the built module orvik_native (orvik_native.pyi)
from the module itself: each class with its docstring, each method with the
signature the bindings give it (the first line of its docstring) and the rest
of its docstring, so that editors and help() show real signatures.

    python_stub.py MODULE_DIR OUTPUT

MODULE_DIR is the folder of the built module; it is imported from there by
the interpreter the module is built for (Debian's /usr/bin/python3)."""

import importlib
import inspect
import re
import sys

# A signature line of the bindings: "name(self: orvik_native.X, a: str = '') -> list".
SIGNATURE = re.compile(r"^(?P<name>\w+)\((?P<parameters>.*)\)(?: -> (?P<result>.+))?$")
# Types the bindings name as typing's aliases.
TYPING = ("Dict", "List", "Optional", "Tuple")


def split_parameters(text):
    """The parameters at the top level of the text (a type may hold commas)."""
    parts, depth, current = [], 0, ""
    for character in text:
        if character in "[(":
            depth += 1
        elif character in "])":
            depth -= 1
        if character == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += character
    if current.strip():
        parts.append(current.strip())
    return parts


def local_names(text):
    """The module's own classes by their names in the stub."""
    return text.replace("orvik_native.", "")


def docstring(text, indent):
    """The docstring's lines, cleaned of the bindings' indentation, at `indent`."""
    lines = inspect.cleandoc(text).replace('"""', '\\"\\"\\"').split("\n")
    lines[0] = '"""' + lines[0]
    lines[-1] += '"""'
    return [indent + line if line else "" for line in lines]


def method_stub(name, method):
    doc = method.__doc__ or ""
    first, _, rest = doc.partition("\n")
    found = SIGNATURE.match(first.strip())
    if found is None or found.group("name") != name:
        raise SystemExit(f"python_stub.py: {name} has no signature line: {first!r}")
    parameters = split_parameters(found.group("parameters"))
    # `self` is shown without its type, as a method's first parameter is.
    parameters[0] = "self"
    result = local_names(found.group("result") or "None")
    lines = [f"    def {name}({local_names(', '.join(parameters))}) -> {result}:"]
    if rest.strip():
        lines.extend(docstring(rest, "        "))
    lines.append("        ...")
    return lines


def class_stub(name, cls):
    lines = [f"class {name}:"]
    if cls.__doc__ and cls.__doc__.strip():
        lines.extend(docstring(cls.__doc__, "    "))
    for member_name, member in vars(cls).items():
        if member_name.startswith("_") and member_name != "__init__":
            continue
        if member_name == "__init__" and not (member.__doc__ or "").startswith("__init__("):
            # A class Python programs never construct: the interpreter's
            # default, which the stub leaves out.
            continue
        if callable(member) and getattr(member, "__doc__", None):
            lines.append("")
            lines.extend(method_stub(member_name, member))
    return lines


def stub_text(module):
    classes = [(name, value) for name, value in vars(module).items() if isinstance(value, type)]
    body = []
    for name, cls in classes:
        body.append("")
        body.append("")
        body.extend(class_stub(name, cls))
    used = sorted(alias for alias in TYPING if re.search(r"\b%s\[" % alias, "\n".join(body)))
    head = [f'"""{module.__doc__}"""', "", "# Generated from the built module by tools/python_stub.py.", ""]
    if used:
        head.append("from typing import " + ", ".join(used))
        head.append("")
    head.append(f"__version__: str = {module.__version__!r}")
    return "\n".join(head + body) + "\n"


def main(arguments):
    if len(arguments) != 2:
        raise SystemExit(__doc__)
    module_dir, output = arguments
    sys.path.insert(0, module_dir)
    module = importlib.import_module("orvik_native")
    text = stub_text(module)
    # Checked before it is written: a stub that does not parse helps nobody.
    compile(text, output, "exec")
    with open(output, "w", encoding="utf-8") as stream:
        stream.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
