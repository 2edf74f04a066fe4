#!/usr/bin/env python3
"""The README's hooks for `lidgate watch --exec`, as the README has them, run by the
watch against the simulated session: the notification for each outcome, and the
script that also keeps the Mac awake while the panel is out. The Mac's own programs
they name by absolute path (/usr/bin/osascript, /usr/bin/caffeinate) are not on this
machine: only those two paths are replaced, by stand-ins that note how they were
called; the rest runs as written.

    watch_recipe_test.py LIDGATE README
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

HANG_SECONDS = 30
SECOND = 1_000_000
DESK = "DEL 16620 #7"

OSASCRIPT = """#!/bin/sh
printf '%s\\n' "$*" >> "$RECIPE_CALLS"
"""
# caffeinate runs until it is ended, as the real one does without a command; its
# process ID is noted, to see that it was ended.
CAFFEINATE = """#!/bin/sh
printf 'caffeinate %s\\n' "$*" >> "$RECIPE_CALLS"
printf '%s\\n' "$$" >> "$RECIPE_CALLS.pids"
exec sleep 30
"""


def running(pid):
    """Whether the process runs (an ended one may linger as a zombie until collected)."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def readme_text(readme):
    with open(readme) as file:
        return file.read()


def hook_script(text):
    """The script the README writes with its here-document, as a reader copies it."""
    found = re.search(r"cat > ~/\.config/lidgate/hook <<'HOOK'\n(.*?)\n *HOOK\n", text, re.S)
    if not found:
        raise SystemExit("the README writes no hook script")
    lines = found.group(1).split("\n")
    indent = min(len(line) - len(line.lstrip(" ")) for line in lines if line.strip())
    return "\n".join(line[indent:] for line in lines) + "\n"


def notification_command(text):
    """The command of the README's one-line notification recipe."""
    found = re.search(r"^ *lidgate watch --exec (.*osascript.*)$", text, re.M)
    if not found:
        raise SystemExit("the README has no notification recipe")
    return shlex.split(found.group(1))[0]


def standing_in(command, scratch):
    for program in ("osascript", "caffeinate"):
        command = command.replace(f"/usr/bin/{program}", os.path.join(scratch, "bin", program))
    return command


def world():
    """The panel lit and DEL 16620 #7 awake; unplugged at 10 s, back at 20 s, stopped at 30 s."""
    monitor = {"id": 2, "main": 1, "vendor": 4268, "model": 16620, "serial": 7, "bounds": [1512, 0, 2560, 1440]}
    panel = {"id": 1, "builtin": 1, "vendor": 1552, "model": 41240, "bounds": [0, 0, 1512, 982], "brightness": 0.75}
    return {
        "displays": [panel, monitor],
        "backlight_services": [{"properties": {"DisplayVendorID": 1552, "DisplayProductID": 41240,
                                               "IOPowerManagement": {"CurrentPowerState": 4, "MaxPowerState": 4}}}],
        "events": [{"at_us": 10 * SECOND, "set": "/displays/1/online", "value": 0},
                   {"at_us": 20 * SECOND, "set": "/displays/1/online", "value": 1},
                   {"at_us": 30 * SECOND, "signal": "TERM"}],
    }


def run_watch(lidgate, scratch, command):
    """The watch with this hook over the scene; (its log, the stand-ins' calls)."""
    world_path = os.path.join(scratch, "world.json")
    with open(world_path, "w") as file:
        json.dump(world(), file)
    calls = os.path.join(scratch, "calls")
    if os.path.exists(calls):
        os.remove(calls)
    env = {key: value for key, value in os.environ.items() if not key.startswith("LIDGATE_SIM_")}
    env.update(LIDGATE_SIM_WORLD=world_path, LIDGATE_SIM_EXECUTABLE=lidgate, HOME=os.path.join(scratch, "home"),
               RECIPE_CALLS=calls, PATH="/usr/bin:/bin:/usr/sbin:/sbin")
    done = subprocess.run([lidgate, "watch", "--exec", command], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, env=env, timeout=HANG_SECONDS)
    if done.returncode != 0:
        raise SystemExit(f"lidgate watch ended with status {done.returncode}: {done.stderr}{done.stdout}")
    made = []
    if os.path.exists(calls):
        with open(calls) as file:
            made = file.read().splitlines()
    return done.stdout, made


def notification(words):
    return f'-e display notification "{words}" with title "lidgate"'


def main():
    lidgate, readme = sys.argv[1:3]
    text = readme_text(readme)
    problems = []
    expected_notifications = [notification(f"out {DESK}"), notification(f"back {DESK}"),
                              notification(f"out {DESK}"), notification("stopping ")]
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, "bin"))
        os.makedirs(os.path.join(scratch, "home", "Library", "Caches"))
        for name, body in (("osascript", OSASCRIPT), ("caffeinate", CAFFEINATE)):
            path = os.path.join(scratch, "bin", name)
            with open(path, "w") as file:
                file.write(body)
            os.chmod(path, 0o700)

        log, made = run_watch(lidgate, scratch, standing_in(notification_command(text), scratch))
        if made != expected_notifications:
            problems.append(f"the notification recipe made {made}, not {expected_notifications}\n{log}")

        hook = os.path.join(scratch, "home", ".config", "lidgate", "hook")
        os.makedirs(os.path.dirname(hook))
        with open(hook, "w") as file:
            file.write(standing_in(hook_script(text), scratch))
        os.chmod(hook, 0o700)
        log, made = run_watch(lidgate, scratch, hook)
        # A notification for each outcome; caffeinate started at each out, ended at back
        # and at the stop, so that none is left.
        expected = [expected_notifications[0], "caffeinate -i", expected_notifications[1],
                    expected_notifications[2], "caffeinate -i", expected_notifications[3]]
        if made != expected:
            problems.append(f"the hook script made {made}, not {expected}\n{log}")
        if "The hook for" in log:
            problems.append(f"the hook script failed:\n{log}")
        pidfile = os.path.join(scratch, "home", "Library", "Caches", "lidgate-caffeinate.pid")
        if os.path.exists(pidfile):
            problems.append("the hook script left caffeinate's pid file behind")
        with open(os.path.join(scratch, "calls.pids")) as file:
            pids = [int(pid) for pid in file.read().split()]
        # A caffeinate the hook has just sent SIGTERM may take a moment to end on a busy
        # machine; one still running after a few seconds was never ended.
        deadline = time.monotonic() + 5
        left = [pid for pid in pids if running(pid)]
        while left and time.monotonic() < deadline:
            time.sleep(0.05)
            left = [pid for pid in left if running(pid)]
        if left:
            problems.append(f"caffeinate still runs: {left}")
            for pid in left:
                os.kill(pid, 15)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
