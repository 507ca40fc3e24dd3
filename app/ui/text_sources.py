"""Where the application's user texts live, for the checks that read them: the QML and C++ of
the application (and of the service activation layer, whose failures the window shows), the text
tables and the desktop entry. Tests, lab programs and the review tools are left out: nobody
installs them.
"""
import json
import pathlib
import re

QML_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"' + r"|'((?:[^'\\\n]|\\.)*)'")
CPP_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
DESKTOP_KEYS = re.compile(r"^(Name|GenericName|Comment|Keywords)(?:\[([^\]]+)\])?=(.*)$")
TABLES = ("Localizable", "Direct")


def unescaped(text):
    def one(match):
        escape = match.group(1)
        if escape.startswith("u"):
            return chr(int(escape[1:], 16))
        return {"n": "\n", "t": "\t"}.get(escape, escape)

    return re.sub(r"\\(u[0-9a-fA-F]{4}|.)", one, text)


def line_of(source, offset):
    return source.count("\n", 0, offset) + 1


def skipped(relative):
    parts = relative.parts
    return (
        "tests" in parts
        or "testing" in parts
        or relative.name.endswith("_test.cpp")
        or relative.name == "VGallery.qml"
        or any(p in parts for p in ("lab-driver", "walkthrough", "screenshot", "fuzz"))
    )


def qml_files(root):
    """(relative path, source) of the application's QML."""
    for path in sorted((root / "app").rglob("*.qml")):
        relative = path.relative_to(root)
        if not skipped(relative):
            yield relative, path.read_text(encoding="utf-8")


def cpp_files(root):
    """(relative path, source) of the application's C++ and of the service activation layer."""
    app = root / "app"
    paths = list(app.rglob("*.cpp")) + list(app.rglob("*.h"))
    paths += list((root / "platform" / "sysext").glob("*.cpp"))
    paths += list((root / "platform" / "sysext").glob("*.h"))
    for path in sorted(paths):
        relative = path.relative_to(root)
        if not skipped(relative):
            yield relative, path.read_text(encoding="utf-8")


def literals(source, pattern):
    """(line, offset, text) of every string literal."""
    for m in pattern.finditer(source):
        raw = m.group(1) if m.group(1) is not None else (m.group(2) or "")
        yield line_of(source, m.start()), m.start(), unescaped(raw)


def tables(root):
    """{language: {table: {key: value}}} of the bundled tables; values are texts or, for plural
    forms, {category: text}."""
    out = {}
    for path in sorted((root / "app" / "ui" / "l10n").glob("*/*.json")):
        out.setdefault(path.parent.name, {})[path.stem] = json.loads(path.read_text(encoding="utf-8"))
    return out


def desktop_entry(root):
    """(line, key, locale or None, value) of the desktop entry's texts."""
    desktop = root / "dist" / "veskar.desktop"
    for number, line in enumerate(desktop.read_text(encoding="utf-8").splitlines(), 1):
        m = DESKTOP_KEYS.match(line)
        if m:
            yield number, m.group(1), m.group(2), m.group(3)
