#!/usr/bin/env python3
"""Runs a command while the MacBook's built-in panel is held dark, then gives it back.

    hold-parent.py [--dim] -- COMMAND [ARGUMENTS...]

It shows the parent side of `lidgate --hold-off`: start the tool with the level to
restore, wait for its "M" marker, do the work, then release the hold by writing to
(or closing) the tool's standard input. Python's standard library only.
Set LIDGATE to the tool's path if it is not on PATH.
"""
import os
import subprocess
import sys

LIDGATE = os.environ.get("LIDGATE", "lidgate")


def current_level():
    """The backlight level to restore afterwards, within what --brightness takes."""
    read = subprocess.run([LIDGATE, "brightness"], capture_output=True, text=True)
    if read.returncode != 0:
        return 1.0
    return min(1.0, max(0.5, float(read.stdout)))


def builtin_display_id():
    """The built-in display's ID, from the first line of `lidgate status`."""
    status = subprocess.run([LIDGATE, "status"], capture_output=True, text=True)
    words = status.stdout.split()
    if len(words) > 3 and words[0] == "Built-in" and words[2].endswith(":"):
        return words[2].rstrip(":")
    return None


def main(arguments):
    dim = "--dim" in arguments[: arguments.index("--")] if "--" in arguments else False
    if "--" not in arguments or arguments.index("--") == len(arguments) - 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    command = arguments[arguments.index("--") + 1 :]

    display = builtin_display_id()
    hold_command = [LIDGATE, "--hold-off", "--brightness", "%.2f" % current_level()]
    if dim:
        hold_command.append("--dim")
    hold = subprocess.Popen(hold_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    # "D" and a newline come first with --dim; "M" (one byte) means the hold stands.
    seen = b""
    while not seen.endswith(b"M"):
        byte = hold.stdout.read(1)
        if not byte:
            break
        seen += byte
    if not seen.endswith(b"M"):
        # The tool ended without holding: its one line on standard error says why,
        # or the panel was already offline.
        return hold.wait() or 1

    try:
        result = subprocess.run(command).returncode
    finally:
        hold.stdin.write(b"x")  # any byte releases the hold; closing does too
        hold.stdin.close()
        if hold.wait() != 0 and display is not None:
            # The panel stays dark only if something went wrong: bring it back by the
            # ID remembered before the hold.
            subprocess.run([LIDGATE, "--recover", display])
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
