"""Checks the information property list that the macos build links into the binary.

It must parse, hold exactly the keys a Mac reads from a plain tool, with string values,
and agree with the build: the version with the project's version, the minimum system
with the deployment target. Exits 1 and names every difference otherwise.
"""
import argparse
import plistlib
import sys

EXPECTED = {
    "CFBundleDevelopmentRegion": "en",
    "CFBundleIdentifier": "io.lidgate.lidgate",
    "CFBundleInfoDictionaryVersion": "6.0",
    "CFBundleName": "lidgate",
    "CFBundleShortVersionString": "0.3",
    "CFBundleVersion": "7",
    "LSMinimumSystemVersion": "13.0",
}


def differences(info, version, minimum_system):
    if not isinstance(info, dict):
        return ["the top level is a %s, not a dictionary" % type(info).__name__]
    found = []
    for key in sorted(set(EXPECTED) | set(info)):
        if key not in info:
            found.append("%s is missing" % key)
        elif key not in EXPECTED:
            found.append("%s is not expected" % key)
        elif not isinstance(info[key], str) or info[key] != EXPECTED[key]:
            found.append("%s is %r, not the string %r" % (key, info[key], EXPECTED[key]))
    if info.get("CFBundleShortVersionString") != version:
        found.append("CFBundleShortVersionString differs from the project version %s" % version)
    if info.get("LSMinimumSystemVersion") != minimum_system:
        found.append("LSMinimumSystemVersion differs from the deployment target %s" % minimum_system)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("plist")
    parser.add_argument("--version", required=True, help="the project's version in CMake")
    parser.add_argument("--minimum-system", required=True, help="the macos build's deployment target")
    args = parser.parse_args()

    with open(args.plist, "rb") as source:
        text = source.read()
    # An XML list, so that a change to it reads as a change in review.
    if not text.startswith(b"<?xml"):
        print("%s: not an XML property list" % args.plist)
        return 1
    try:
        info = plistlib.loads(text)
    except Exception as error:  # plistlib raises several kinds for a malformed list
        print("%s: does not parse: %s" % (args.plist, error))
        return 1

    found = differences(info, args.version, args.minimum_system)
    for line in found:
        print("%s: %s" % (args.plist, line))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
