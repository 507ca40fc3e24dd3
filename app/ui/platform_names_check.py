#!/usr/bin/env python3
"""Fails when a text a person can see names another platform's facilities.

Reads the string literals of the application's QML and C++ (and of the service activation layer,
whose failures the window shows), both sides of every text table, and the desktop entry. Tests,
lab programs and the review tools are left out: nobody installs them.

Usage: platform_names_check.py <source root>
"""
import pathlib
import re
import sys

import text_sources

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

def problems_in(text):
    if any(allowed.search(text) for allowed in ALLOWED):
        return []
    return [m.group(0) for m in FORBIDDEN.finditer(text)]


def texts(root):
    """(where, text) for every text a person may see."""
    for relative, source in text_sources.qml_files(root):
        for line, _, text in text_sources.literals(source, text_sources.QML_LITERAL):
            yield f"{relative}:{line}", text
    for relative, source in text_sources.cpp_files(root):
        for line, _, text in text_sources.literals(source, text_sources.CPP_LITERAL):
            yield f"{relative}:{line}", text
    for language, tables in text_sources.tables(root).items():
        for table, entries in tables.items():
            where = f"app/ui/l10n/{language}/{table}.json"
            for key, value in entries.items():
                yield f"{where}: key", key
                forms = value.values() if isinstance(value, dict) else [value]
                for form in forms:
                    yield f"{where}: value of {key[:40]!r}", form
    for number, _, _, value in text_sources.desktop_entry(root):
        yield f"dist/veskar.desktop:{number}", value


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
