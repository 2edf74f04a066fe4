"""Checks the man page: it renders without a single message from mandoc's lint (but
that the pages of macOS it refers to are not on this machine), and within 78 columns;
it has the sections a reader looks for; its synopsis names every command and option,
it quotes the tool's texts exactly, the output formats it documents match what the
tool prints, and it sends a problem to the project's own address.

    check_man_page.py lidgate.1 --mandoc mandoc --lidgate build/lidgate
                      --repository https://github.com/...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

SYNOPSIS_WORDS = [
    "status", "verify", "brightness", "dim", "off", "on", "toggle", "enable", "disable", "doctor", "events",
    "--dim", "--force", "--brightness", "--hold-off", "--recover", "--help", "-h",
]
# The words with a dash that the rendered page may show: the tool's own options, and
# those of the other programs its examples and files quote. A macro that takes the
# rest of a line as flags shows stray words here ("-or -the -user's").
DASHED_WORDS = set(SYNOPSIS_WORDS) | {"--json", "--service", "--only", "--ignore", "--settle", "--version", "--onto",
                                      "--quiet",
                                      "--exec", "-c",
                                      "--prefix", "-r", "-f"}
# A terminal of 80 columns shows the page rendered for 78 without a line folding.
WIDTH = 78
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES",
            "DIAGNOSTICS", "SEE ALSO", "CAVEATS", "BUGS"]
# What a report of a problem should carry, as BUGS asks for it.
REPORT_ATTACHMENTS = ["lidgate --version", "lidgate status --json", "lidgate list --json",
                      "~/Library/Logs/lidgate.log"]
DASHED_WORD = re.compile(r"(?<![\w-])-{1,2}[A-Za-z][\w'-]*")

# Every line the tool writes, as the page must quote it.
STATUS_FORMATS = [
    "Built-in display %u: %s, %s, %s, mode %s, bounds %.0fx%.0f, backlight power %d/%d.",
    "Built-in display appears %s.",
    "Awake external displays: %u.",
]
BRIGHTNESS_FORMAT = "%.9g"
SUCCESS_LINES = [
    "Built-in display is already offline.",
    "Built-in display disconnected.",
    "Built-in display reconnected.",
]
# Every line the tool ends a run with, one a line; the fault sweep reads the same list.
FAILURE_LINES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                  "tests", "support", "failure_lines.txt")
GRAPHICS_FAILURE = "%s failed (Core Graphics error %d)."
# The pages of macOS that the page refers to, which mandoc's lint looks for in vain
# on a machine that is not a Mac.
MACOS_PAGES = ["launchctl 1", "launchd.plist 5", "launchd 8"]
MACOS_PAGE_NOT_HERE = re.compile(r"STYLE: referenced manual not found: Xr (%s)( \(\d+ times\))?$"
                                 % "|".join(map(re.escape, MACOS_PAGES)))


def failure_quotes(path):
    """What the page must quote of the failure lines: each line as it stands, and for
    the platform's errors the one line they share and the name of each action, in
    double quotes."""
    quotes = []
    with open(path) as lines:
        for line in lines.read().splitlines():
            action = re.fullmatch(r"(.+) failed \(Core Graphics error %d\)\.", line)
            if action:
                quotes += [GRAPHICS_FAILURE, '"%s"' % action.group(1)]
            elif line:
                quotes.append(line)
    return sorted(set(quotes))


def plain(rendered):
    """The rendered page without overstrike emphasis."""
    return re.sub(r".\x08", "", rendered)


def flowing(text):
    """Text with every run of blanks and line ends made one space, as a reader sees
    a sentence that the formatter has wrapped."""
    return " ".join(text.split())


def section(text, title):
    match = re.search(r"^%s\n(.*?)(?=^\S)" % re.escape(title), text, re.M | re.S)
    return match.group(1) if match else ""


def format_pattern(printf_format):
    """A regular expression for the lines a printf format produces."""
    conversions = {"%u": r"\d+", "%d": r"-?\d+", "%s": r"\S+", "%.0f": r"-?\d+",
                   "%.9g": r"-?(?:\d+(?:\.\d+)?(?:e[-+]\d+)?|nan|inf)"}
    parts = re.split(r"(%u|%d|%s|%\.0f|%\.9g)", printf_format)
    return "^" + "".join(conversions.get(part, re.escape(part)) for part in parts) + "$"


def quotes_nested(rendered):
    """The places where a single quote opens inside another, as quoting macros that
    take the rest of the line show them ("‘x, ‘y, ‘width and ‘height’’’’")."""
    nested = []
    for paragraph in re.split(r"\n\s*\n", rendered):
        depth = 0
        for index, character in enumerate(paragraph):
            if character == "\u2018":
                if depth:
                    nested.append(flowing(paragraph[max(0, index - 30):index + 30]))
                depth += 1
            elif character == "\u2019" and depth:
                depth -= 1
    return nested


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, **options)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("--mandoc", required=True)
    parser.add_argument("--lidgate", required=True, help="the built tool")
    parser.add_argument("--repository", required=True, help="the project's address, as CMakeLists.txt names it")
    args = parser.parse_args()
    problems = []

    lint = run([args.mandoc, "-T", "lint", "-W", "style", args.page])
    reported = (lint.stdout + lint.stderr).splitlines()
    messages = [line for line in reported if not MACOS_PAGE_NOT_HERE.search(line)]
    if messages or (lint.returncode != 0 and not reported):
        problems.append("mandoc -T lint reports:\n" + "\n".join(messages or reported))

    rendered = run([args.mandoc, "-T", "ascii", "-O", "width=78", args.page])
    if rendered.returncode != 0:
        problems.append("mandoc -T ascii fails:\n" + rendered.stderr)
    page = plain(rendered.stdout)
    text = flowing(page)
    for number, line in enumerate(page.splitlines(), 1):
        if len(line) > WIDTH:
            problems.append("line %d is %d columns wide, over %d: %r" % (number, len(line), WIDTH, line.strip()))
    headings = re.findall(r"^([A-Z][A-Z ]+)$", page, re.M)
    for title in SECTIONS:
        if title not in headings:
            problems.append("the page has no %s section" % title)
    bugs = flowing(section(page, "BUGS"))
    if "%s/issues" % args.repository.rstrip("/") not in bugs:
        problems.append("BUGS does not send a report to %s/issues: %r" % (args.repository, bugs))
    for attachment in REPORT_ATTACHMENTS:
        if attachment not in bugs:
            problems.append("BUGS does not ask for %s" % attachment)

    # Read as a reader of a terminal sees it, with its typographic quotes.
    utf8 = run([args.mandoc, "-T", "utf8", "-O", "width=78", args.page])
    shown = plain(utf8.stdout)
    for word in sorted(set(DASHED_WORD.findall(shown)) - DASHED_WORDS):
        problems.append("the page shows %r, which is no option: a macro took words for flags" % word)
    for place in quotes_nested(shown):
        problems.append("a quote opens inside another: %r" % place)

    synopsis = re.findall(r"-*[a-z][a-z-]*", section(page, "SYNOPSIS"))
    for word in SYNOPSIS_WORDS:
        if word not in synopsis:
            problems.append("the synopsis does not name %s" % word)

    # The usage line as the tool itself prints it.
    usage = run([args.lidgate, "--help"]).stdout.split("\n")[0]
    if not usage.startswith("Usage: ") or flowing(usage) not in text:
        problems.append("the page does not quote the usage line %r" % usage)

    failures = failure_quotes(FAILURE_LINES_FILE)
    if not failures:
        problems.append("%s lists no failure lines" % FAILURE_LINES_FILE)
    quoted = STATUS_FORMATS + [BRIGHTNESS_FORMAT] + SUCCESS_LINES + failures
    for line in quoted:
        if flowing(line) not in text:
            problems.append("the page does not quote %r" % line)

    # The documented formats describe what the tool prints, here against a fresh
    # simulated session (a Mac's own session, in the macos build, is not at hand).
    with tempfile.TemporaryDirectory() as scratch:
        environment = dict(os.environ, LIDGATE_SIM_WORLD=os.path.join(scratch, "world.json"))
        status = run([args.lidgate, "status"], env=environment)
        lines = status.stdout.splitlines()
        if status.returncode != 0 or len(lines) != len(STATUS_FORMATS):
            problems.append("lidgate status gave status %d and %r" % (status.returncode, status.stdout))
        else:
            for printf_format, line in zip(STATUS_FORMATS, lines):
                if not re.match(format_pattern(printf_format), line):
                    problems.append("lidgate status printed %r, not %r" % (line, printf_format))
        brightness = run([args.lidgate, "brightness"], env=environment)
        if brightness.returncode != 0 or not re.match(format_pattern(BRIGHTNESS_FORMAT),
                                                      brightness.stdout.rstrip("\n")):
            problems.append("lidgate brightness printed %r, not %s" % (brightness.stdout,
                                                                    BRIGHTNESS_FORMAT))

    for problem in problems:
        print("%s: %s" % (args.page, problem))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
