#!/usr/bin/env python3
"""Fails when a text a person can see names another platform's facilities.

Reads the string literals of the application's QML and C++ (and of the service activation layer,
whose failures the window shows), both sides of every text table, and the desktop entry. Tests,
lab programs and the review tools are left out: nobody installs them.

Usage: platform_names_check.py <source root>
"""
import json
import pathlib
import re
import sys

# Names and gestures of the platform the product first ran on. Case matters: "iOS" is a name,
# "com.veskar.ios.tunnel" an identifier the two programs agree on.
FORBIDDEN = re.compile(
    r"\b(?:iCloud|iPhone|iPad|iOS|iPadOS|macOS|OS X|Mac|Macs|MacBook|Apple|AirDrop|AirPlay"
    r"|Handoff|Face ID|Touch ID|Apple Watch|Control Cent(?:er|re)|System Settings"
    r"|System Preferences|Finder|Launchpad|App Store|Siri|Keychain|Applications folder"
    r"|Login Items|Gatekeeper|notari[sz]ed|[Ss]ystem [Ee]xtensions?|passcode|[Tt]ap(?:s|ped|ping)?"
    r"|[Ss]wipe"
    # The same in the German table.
    r"|Systemeinstellungen|Systemerweiterung(?:en)?|Kontrollzentrum|[Tt]ipp(?:e|en|st|t))\b"
    r"|Settings \u203a"
)

# Literals that match but are right here, each with why.
ALLOWED = [
    # The Secret Service schema of the application's items: an identifier, never shown.
    re.compile(r"^com\.veskar\.Keychain$"),
]

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"' + r"|'((?:[^'\\\n]|\\.)*)'")
CPP_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
DESKTOP_KEYS = re.compile(r"^(?:Name|GenericName|Comment|Keywords)(?:\[[^\]]+\])?=(.*)$")


def unescaped(text):
    def one(match):
        escape = match.group(1)
        if escape.startswith("u"):
            return chr(int(escape[1:], 16))
        return {"n": "\n", "t": "\t"}.get(escape, escape)

    return re.sub(r"\\(u[0-9a-fA-F]{4}|.)", one, text)


def problems_in(text):
    if any(allowed.search(text) for allowed in ALLOWED):
        return []
    return [m.group(0) for m in FORBIDDEN.finditer(text)]


def skipped(path):
    parts = path.parts
    return (
        "tests" in parts
        or "testing" in parts
        or path.name.endswith("_test.cpp")
        or path.name == "VGallery.qml"
        or any(p in parts for p in ("lab-driver", "walkthrough", "screenshot", "fuzz"))
    )


def texts(root):
    """(where, text) for every text a person may see."""
    app = root / "app"
    for path in sorted(app.rglob("*.qml")):
        if skipped(path.relative_to(root)):
            continue
        source = path.read_text(encoding="utf-8")
        for m in LITERAL.finditer(source):
            line = source.count("\n", 0, m.start()) + 1
            yield f"{path.relative_to(root)}:{line}", unescaped(m.group(1) or m.group(2) or "")
    sources = list(app.rglob("*.cpp")) + list(app.rglob("*.h"))
    sources += list((root / "platform" / "sysext").glob("*.cpp"))
    sources += list((root / "platform" / "sysext").glob("*.h"))
    for path in sorted(sources):
        if skipped(path.relative_to(root)):
            continue
        source = path.read_text(encoding="utf-8")
        for m in CPP_LITERAL.finditer(source):
            line = source.count("\n", 0, m.start()) + 1
            yield f"{path.relative_to(root)}:{line}", unescaped(m.group(1))
    for path in sorted((app / "ui" / "l10n").rglob("*.json")):
        for key, value in json.loads(path.read_text(encoding="utf-8")).items():
            yield f"{path.relative_to(root)}: key", key
            yield f"{path.relative_to(root)}: value of {key[:40]!r}", value
    desktop = root / "dist" / "veskar.desktop"
    for number, line in enumerate(desktop.read_text(encoding="utf-8").splitlines(), 1):
        m = DESKTOP_KEYS.match(line)
        if m:
            yield f"{desktop.relative_to(root)}:{number}", m.group(1)


def self_check():
    """The matcher itself: a broken expression would pass every tree."""
    cases = [
        ("If iCloud Keychain is on", True),
        ("Turn VESKAR on in Control Center", True),
        ("Restart your Mac to finish", True),
        ("Installing the system extension\u2026", True),
        ("Automatic reconnection is off until you tap Connect.", True),
        ("Turn VESKAR on or off here, or in Settings \u203a VPN.", True),
        ("com.veskar.ios.tunnel", False),
        ("com.veskar.mac.shared", False),
        ("laptopcomputer.and.iphone", False),
        ("com.veskar.Keychain", False),
        ("Your account number is saved only in this computer\u2019s keyring.", False),
        ("Automatic reconnection is off until you click Connect.", False),
        ("Settings", False),
        ("MAC address", False),
        ("In den Systemeinstellungen erlauben", True),
        ("bis du auf \u201eVerbinden\u201c tippst", True),
        ("bis du auf \u201eVerbinden\u201c klickst", False),
    ]
    wrong = [text for text, bad in cases if bool(problems_in(text)) != bad]
    if wrong:
        sys.exit("the name check misjudges: " + "; ".join(wrong))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    self_check()
    root = pathlib.Path(sys.argv[1]).resolve()
    found = []
    count = 0
    for where, text in texts(root):
        count += 1
        for name in problems_in(text):
            found.append(f"{where}: {name!r} in {text[:100]!r}")
    if count < 500:
        sys.exit(f"only {count} texts read under {root}: the layout moved")
    if found:
        print("texts that name another platform's facilities (say what VESKAR does on Linux):")
        print("\n".join(found))
        sys.exit(1)
    print(f"{count} texts read, none names another platform")


if __name__ == "__main__":
    main()
