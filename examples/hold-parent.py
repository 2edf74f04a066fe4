#!/usr/bin/env python3
"""Runs a command while the MacBook's built-in panel is held dark, then gives it back.

    hold-parent.py [--dim] -- COMMAND [ARGUMENTS...]

It shows the parent side of `lidgate --hold-off`: note the built-in display's ID and
the level to restore, start the tool in a session of its own (so that a Ctrl-C meant
for the command does not reach it), wait for its "M" marker, run the command, then
release the hold by writing to (or closing) the tool's standard input.

Ctrl-C, SIGTERM or SIGHUP to this script releases the hold as well. If the tool did
not end by its own exit (something killed it, or it crashed), the panel is brought
back by the ID noted before, with the level noted before. A tool that failed ended
by its own exit, with its one failure line: its mirroring ended with it and its
exit gave the level back, so there is nothing to recover. The tool's own messages pass
through; a panel that is already offline needs no hold, and the command runs all
the same. Python's standard library only. Set LIDGATE to the tool's path if it is
not on PATH.
"""
import os
import signal
import subprocess
import sys

LIDGATE = os.environ.get("LIDGATE", "lidgate")


class Stopped(Exception):
    """This script was asked to end (SIGTERM, or SIGHUP from a closed terminal)."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def stop(number, _frame):
    raise Stopped(number)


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


def wait_for_hold(hold):
    """True once "M" came; false when the tool ended first, after passing on what
    it said on standard output (its failure line went to standard error already)."""
    seen = b""
    while not seen.endswith(b"M"):
        byte = hold.stdout.read(1)
        if not byte:
            break
        seen += byte
    if seen.endswith(b"M"):
        return True
    # "D" and a newline come first with --dim: a marker, not a message.
    for line in seen.decode(errors="replace").splitlines():
        if line != "D":
            print(line)
    return False


def release(hold):
    """Lets the tool go (any byte does; so does closing) and returns how it ended.
    A tool that is gone already cannot take the byte, and needs no letting go."""
    try:
        hold.stdin.write(b"x")
        hold.stdin.close()
    except OSError:
        pass
    return hold.wait()


def ended_by_its_own_exit(status):
    """0, or 1 after the tool's failure line: either way it gave back what it had
    changed. A negative status is a signal: killed or crashed, perhaps before it
    could."""
    return status in (0, 1)


def recover(display, level):
    """Brings the panel back lit, at the level noted before the hold."""
    if display is not None:
        subprocess.run([LIDGATE, "--recover", display, "--brightness", level])
    else:
        subprocess.run([LIDGATE, "on", "--brightness", level])


def main(arguments):
    dim = "--dim" in arguments[: arguments.index("--")] if "--" in arguments else False
    if "--" not in arguments or arguments.index("--") == len(arguments) - 1:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    command = arguments[arguments.index("--") + 1 :]

    # Noted before the panel goes dark: afterwards it may have left the display list.
    display = builtin_display_id()
    level = "%.2f" % current_level()
    hold_command = [LIDGATE, "--hold-off", "--brightness", level]
    if dim:
        hold_command.append("--dim")
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    hold = None
    try:
        hold = subprocess.Popen(hold_command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        if not wait_for_hold(hold) and hold.wait() != 0:
            return hold.returncode
        # What was passed on comes before anything the command writes.
        sys.stdout.flush()
        return subprocess.run(command).returncode
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Stopped as stopped:
        return 128 + stopped.number
    finally:
        # A second Ctrl-C or signal must not cut the release or the recovery short.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        if hold is not None and not ended_by_its_own_exit(release(hold)):
            recover(display, level)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:  # before the hold began: nothing to give back
        sys.exit(128 + signal.SIGINT)
