#!/usr/bin/env python3
"""Fails when a text a person sees does not come from the text tables.

Lists
- QML texts shown as written (a text property given a literal instead of L10n.string/direct);
- C++ texts handed to views that are not keys of the tables: the literals of tr_text, tr_direct,
  shownText, localized and UserText, and every other literal written as a sentence (a capital or a
  placeholder first, a space within), unless the statement logs it or ALLOWED says why it is no
  user text;
- keys looked up (QML or C++) that a language's table lacks;
- table entries equal to their key, unless the key has no words or SAME says the word is the same
  in that language;
- desktop entry texts without a German and an Arabic version.

Usage: text_tables_check.py <source root>
"""
import pathlib
import re
import sys

import text_sources

LANGUAGES = ("de", "ar")

# Words that are the same in a language, as keys of its tables.
CITIES_SPELLED_ALIKE_IN_GERMAN = {
    "New York", "Los Angeles", "San Jose", "Chicago", "Miami", "Seattle", "Dallas", "Toronto",
    "Frankfurt", "Berlin", "Amsterdam", "London", "Paris", "Stockholm", "Zürich", "Madrid",
    "Osaka", "Seoul", "Hong Kong", "Sydney", "São Paulo",
}
SAME = {
    "de": {
        # Product, protocol and file-format names.
        "VESKAR", "WireGuard", "PDF (*.pdf)",
        # German uses the English words.
        "Kill Switch", "OK", "Version", "Code", "Status: %@", "Download", "Upload", "Updates",
        "%@ KB", "%@ MB", "%@ GB", "%@ TB", "%@ PB", "%@ EB", "%@/s", "%lld ms",
        # An address as an example, never a word.
        "name@example.com",
    } | CITIES_SPELLED_ALIKE_IN_GERMAN,
    "ar": {"VESKAR", "WireGuard", "name@example.com"},
}

# C++ literals written as sentences that no person reads in the window, each with why.
ALLOWED = [
    # HTTP header names and the bearer scheme.
    (r"app/account/account_api\.cpp", r"^(Accept|Authorization|Bearer )$"),
    # Desktop entry groups and keys: a file format, and the autostart entry's own comment, which
    # the desktop's session settings show in the language the entry was written in.
    (r"app/(settings|split)/", r"^\[Desktop Entry\]|^Comment=|^Hidden$"),
    # Reasons of a failed update check or download, for the log.
    (r"app/updates/https_fetch\.cpp", r"^HTTP status $"),
    # The screenshot tool's own errors, for whoever runs it.
    (r"app/ui/view_renderer\.cpp", r"^%1 is not a visual item$"),
    # The recovery sheet's file name is the same on every system.
    (r"app/recovery/recovery_sheet_files\.h", r"recovery sheet\.pdf$"),
    # The service's name for the split-tunnelling profile and the toggle command's intent names:
    # no Linux surface shows them.
    (r"app/split/split_tunnel_controller\.h", r"^VESKAR Split Tunneling$"),
    (r"app/tunnel/toggle_vpn_intent\.h", r"^(Toggle VESKAR|Connected)$"),
    # The system's descriptions of a failed activation: logged, then mapped to the user's texts.
    (r"platform/sysext/", r"."),
    # Names of the tables, the font, its faces and the controls' style.
    (r"app/(texts|ui)/", r"^(Localizable|Direct|Inter|Regular|Medium|SemiBold|Bold|Basic)$"),
]

LOOKUP_QML = re.compile(r"L10n\.(string|direct)\s*\(\s*")
LOOKUP_CPP = re.compile(r"\b(tr_text|tr_direct|shownText|localized|UserText)\s*[({]")
SHOWN_PROPERTY = re.compile(
    r"\b(?:text|title|subtitle|placeholderText|message|detail|caption|hint|Accessible\.name"
    r"|Accessible\.description|ToolTip\.text)\s*:\s*([^\n;{}]*)"
)
QML_STRING = r"\"((?:[^\"\\\n]|\\.)*)\""
LOOKED_UP_IN_EXPRESSION = re.compile(r"L10n\.(?:string|direct|format)\s*\(\s*" + QML_STRING)
COMPARED = re.compile(r"[=!]==?\s*" + QML_STRING + "|" + QML_STRING + r"\s*[=!]==?")
NEXT_KEY = re.compile(r",\s*\w+\s*:")
SENTENCE = re.compile(r"^[A-Z%\u201c].* ")
LOGGED = re.compile(
    r"\b(?:qWarning|qDebug|qCritical|qInfo|fprintf|printf|cerr|cout|throw|Logger)\b"
    r"|\b\w*[Ll]og\w*\s*\(|\.(?:info|error|warn|debug|emit|log)\s*\("
)
# Adjacent literals are one text.
CPP_TEXT = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")*')


def without_comments(source):
    """The source with comments blanked out (lines kept), literals untouched."""
    out = []
    i = 0
    while i < len(source):
        c = source[i]
        if c in "\"'":
            j = i + 1
            while j < len(source) and source[j] not in (c, "\n"):
                j += 2 if source[j] == "\\" else 1
            out.append(source[i : j + 1])
            i = j + 1
        elif source.startswith("//", i):
            j = source.find("\n", i)
            j = len(source) if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif source.startswith("/*", i):
            j = source.find("*/", i + 2)
            j = len(source) if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", source[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def cpp_texts(source):
    """(line, offset, text) of each C++ text: adjacent literals joined, u"" and raw prefixes aside."""
    code = without_comments(source)
    for m in CPP_TEXT.finditer(code):
        pieces = re.findall(r'"((?:[^"\\\n]|\\.)*)"', m.group(0))
        yield text_sources.line_of(code, m.start()), m.start(), text_sources.unescaped("".join(pieces))


def call_span(code, open_at):
    """The end of the call or braces opened at `open_at`."""
    close = {"(": ")", "{": "}"}[code[open_at]]
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] == code[open_at]:
            depth += 1
        elif code[i] == close:
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def cpp_findings(relative, source):
    """(line, table or None, text, looked up): texts looked up and sentences written elsewhere."""
    code = without_comments(source)
    looked_up = []  # (start, end, table)
    for m in LOOKUP_CPP.finditer(code):
        table = "Direct" if m.group(1) == "tr_direct" else "Localizable"
        looked_up.append((m.end() - 1, call_span(code, m.end() - 1), table))
    for line, offset, text in cpp_texts(source):
        inside = [table for start, end, table in looked_up if start < offset < end]
        if inside:
            # Within a lookup, the texts a person reads: not its comparisons or symbol names.
            if re.search(r"[A-Za-z]", text) and not re.fullmatch(r"[a-z0-9_.]+", text):
                yield line, inside[-1], text, True
            continue
        if not SENTENCE.search(text):
            continue
        statement = max(code.rfind(";", 0, offset), code.rfind("{", 0, offset), code.rfind("}", 0, offset))
        if LOGGED.search(code[statement + 1 : offset]):
            continue
        where = str(relative)
        if any(re.search(f, where) and re.search(t, text) for f, t in ALLOWED):
            continue
        yield line, None, text, False


def qml_shown_as_written(source):
    """(line, text) of literals given to a text property without L10n."""
    for m in SHOWN_PROPERTY.finditer(source):
        expression = LOOKED_UP_IN_EXPRESSION.sub("", m.group(1))
        expression = COMPARED.sub("", expression)
        cut = NEXT_KEY.search(expression)
        if cut:
            expression = expression[: cut.start()]
        for literal in re.finditer(QML_STRING, expression):
            text = text_sources.unescaped(literal.group(1))
            if re.search(r"[^\W\d_]", text):
                yield text_sources.line_of(source, m.start()), text


def qml_looked_up(source):
    for m in re.finditer(LOOKUP_QML.pattern + QML_STRING, source):
        table = "Direct" if m.group(1) == "direct" else "Localizable"
        yield text_sources.line_of(source, m.start()), table, text_sources.unescaped(m.group(2))


def has_words(text):
    without = re.sub(r"%(\d+\$)?(@|lld|ld|d)", "", text)
    return re.search(r"[^\W\d_]", without) is not None


def problems(root):
    tables = text_sources.tables(root)
    found = []

    def missing(where, table, text):
        for language in LANGUAGES:
            entries = tables.get(language, {})
            if table is None:
                present = any(text in entries.get(t, {}) for t in text_sources.TABLES)
                name = "Localizable"
            else:
                present = text in entries.get(table, {})
                name = table
            if not present:
                found.append(f"{where}: {text!r} is not in {language}/{name}.json")

    for relative, source in text_sources.qml_files(root):
        for line, text in qml_shown_as_written(source):
            found.append(f"{relative}:{line}: shown as written, not through L10n: {text!r}")
        for line, table, text in qml_looked_up(source):
            missing(f"{relative}:{line}", table, text)
    for relative, source in text_sources.cpp_files(root):
        for line, table, text, looked_up in cpp_findings(relative, source):
            missing(f"{relative}:{line}", table if looked_up else None, text)

    for language in LANGUAGES:
        for table, entries in tables.get(language, {}).items():
            for key, value in entries.items():
                forms = value.values() if isinstance(value, dict) else [value]
                if key in forms and has_words(key) and key not in SAME[language]:
                    found.append(f"app/ui/l10n/{language}/{table}.json: {key!r} is the English")

    versions = {}
    for number, key, locale, _ in text_sources.desktop_entry(root):
        versions.setdefault(key, set()).add(locale)
    for key, locales in versions.items():
        if key == "Name":
            continue  # the product's name
        for language in LANGUAGES:
            if language not in locales:
                found.append(f"dist/veskar.desktop: {key} has no [{language}] version")
    return found


def self_check():
    """The readers themselves: a broken expression would pass every tree."""
    qml = [
        ('VText { text: "Connect" }', [(1, "Connect")], [], ),
        ('VText { text: L10n.string("Connect") }', [], [(1, "Localizable", "Connect")]),
        ('Item {\n  Accessible.name: L10n.direct("Active")\n  title: "Done"\n}',
         [(3, "Done")], [(2, "Direct", "Active")]),
        ('VText { text: on ? L10n.string("On") : "Off" }', [(1, "Off")], [(1, "Localizable", "On")]),
        ('VText { text: mode === "live" ? model.total : "\u2013"; color: "red" }', [], []),
        ('VText { text: "%1 ms".arg(ms) }', [(1, "%1 ms")], []),
        ('model: [{ title: L10n.string("Download"), symbol: "arrow.down" }, { title: "Up" }]',
         [(1, "Up")], [(1, "Localizable", "Download")]),
        ('VText { text: L10n.string("Say \\"hi\\"") }', [], [(1, "Localizable", 'Say "hi"')]),
    ]
    wrong = []
    for source, shown, looked_up in qml:
        if list(qml_shown_as_written(source)) != shown or list(qml_looked_up(source)) != looked_up:
            wrong.append(source)
    cpp = [
        ('a->setText(tr_text(on ? QStringLiteral("Disconnect") : QStringLiteral("Connect")));',
         [(1, "Localizable", "Disconnect", True), (1, "Localizable", "Connect", True)]),
        ('tr_text(QStringLiteral("One, "\n    "two."), {n})', [(1, "Localizable", "One, two.", True)]),
        ('return tr_direct(QStringLiteral("Active"), {QString()});', [(1, "Direct", "Active", True)]),
        ('return localized("Today");', [(1, "Localizable", "Today", True)]),
        ('return UserText(QStringLiteral("Couldn\\u2019t open %@."), {path});',
         [(1, "Localizable", "Couldn\u2019t open %@.", True)]),
        ('f(u"Couldn\\u2019t reach it. "\n  u"Try again.");',
         [(1, None, "Couldn\u2019t reach it. Try again.", False)]),
        ('return "Something went wrong. Try again.";',
         [(1, None, "Something went wrong. Try again.", False)]),
        ('if (mode == "live") return "arrow.down";', []),
        ('tunnelLog().info("Profile saved, " + name);', []),
        ('// "Fastest Location" is a comment\nint x;', []),
        ('return {QStringLiteral("Try Again"), QStringLiteral("arrow.clockwise")};',
         [(1, None, "Try Again", False)]),
    ]
    for source, expected in cpp:
        if list(cpp_findings(pathlib.Path("app/x.cpp"), source)) != expected:
            wrong.append(source)
    if not has_words("%@ of %lld") or has_words("%@ %@, %@"):
        wrong.append("has_words")
    if wrong:
        sys.exit("the text reader misjudges: " + "; ".join(wrong))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    self_check()
    root = pathlib.Path(sys.argv[1]).resolve()
    files = sum(1 for _ in text_sources.qml_files(root)) + sum(1 for _ in text_sources.cpp_files(root))
    if files < 100:
        sys.exit(f"only {files} files read under {root}: the layout moved")
    found = problems(root)
    if found:
        print("texts outside the tables (add the key with its translation to every language):")
        print("\n".join(sorted(set(found))))
        sys.exit(1)
    print(f"{files} files read, every text comes from the tables")


if __name__ == "__main__":
    main()
