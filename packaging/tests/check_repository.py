"""Checks that the project names its repository in one way: every address of a lidgate
repository on GitHub in the source tree is the one CMakeLists.txt gives as the
project's HOMEPAGE_URL (so a packager who publishes elsewhere changes that line and
is told here of every other), none is a placeholder to fill in by hand, and the
README names it exactly once, in the line its install commands start from.

    check_repository.py SOURCE_DIR --repository https://github.com/...
"""
import argparse
import os
import re
import sys

ADDRESS = re.compile(r"https?://github\.com/[^/\s\"'`)>]+/lidgate\b")
# Build trees and the repository's own files hold copies, not sources.
SKIPPED = re.compile(r"^(\.git|build.*)$")


def source_files(root):
    for folder, folders, files in os.walk(root):
        folders[:] = [name for name in folders if not SKIPPED.match(name)]
        for name in files:
            yield os.path.join(folder, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("--repository", required=True)
    args = parser.parse_args()
    problems = []
    if not ADDRESS.fullmatch(args.repository):
        problems.append("CMakeLists.txt's HOMEPAGE_URL %r is not a GitHub repository named lidgate"
                        % args.repository)
    for path in source_files(args.source):
        try:
            with open(path, encoding="utf-8") as source:
                text = source.read()
        except (UnicodeDecodeError, OSError):
            continue
        shown = os.path.relpath(path, args.source)
        for number, line in enumerate(text.splitlines(), 1):
            for address in ADDRESS.findall(line):
                if address != args.repository:
                    problems.append("%s:%d names %s, not %s" % (shown, number, address, args.repository))
            if "github.com/" + "OWNER" in line:
                problems.append("%s:%d leaves OWNER to be filled in by hand" % (shown, number))
    with open(os.path.join(args.source, "README.md"), encoding="utf-8") as readme:
        named = readme.read().count(args.repository)
    if named != 1:
        problems.append("README.md names %s %d times, not once" % (args.repository, named))
    for problem in problems:
        print("repository: %s" % problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
