#!/usr/bin/env python3
"""The README's status-bar plugin, as the README has it, run against the simulated
session: it follows `lidgate events --json` through a scene of a monitor's sleep, the
lid closed beside it and opened, an unplug and a panel gone dark, redraws at each
line, and ends with lidgate when lidgate is stopped.

    events_recipe_test.py LIDGATE README
"""
import json
import os
import re
import subprocess
import sys
import tempfile

HANG_SECONDS = 30
SECOND = 1_000_000


def plugin_of(readme):
    """The fenced Python block of the README that is a SwiftBar plugin."""
    with open(readme) as file:
        blocks = re.findall(r"```python\n(.*?)```", file.read(), re.S)
    plugins = [block for block in blocks if "swiftbar.type" in block]
    if len(plugins) != 1:
        raise SystemExit(f"the README has {len(plugins)} status-bar plugins, not one")
    return plugins[0]


def set_at(seconds, pointer, value):
    return {"at_us": int(seconds * SECOND), "set": pointer, "value": value}


def world():
    """The default session (the panel lit, DEL 16620 #7 awake) and the scene."""
    monitor = {"id": 2, "main": 1, "vendor": 4268, "model": 16620, "serial": 7, "bounds": [1512, 0, 2560, 1440]}
    panel = {"id": 1, "builtin": 1, "vendor": 1552, "model": 41240, "bounds": [0, 0, 1512, 982], "brightness": 0.75}
    power = "/backlight_services/0/properties/IOPowerManagement/CurrentPowerState"
    return {
        "displays": [panel, monitor],
        "backlight_services": [{"properties": {"DisplayVendorID": 1552, "DisplayProductID": 41240,
                                               "IOPowerManagement": {"CurrentPowerState": 4, "MaxPowerState": 4}}}],
        "events": [set_at(10, "/displays/1/asleep", 1), set_at(15, "/displays/1/asleep", 0),
                   set_at(20, "/lid", "closed"), set_at(30, "/lid", "open"),
                   set_at(40, "/displays/1/online", 0), set_at(40, "/displays/1/listed", False),
                   set_at(45, "/displays/0/brightness", 0), set_at(45, power, 0),
                   set_at(50, "/displays/1/listed", True), set_at(50, "/displays/1/online", 1),
                   {"at_us": 60 * SECOND, "signal": "TERM"}],
    }


def redraws(output):
    """Each redraw the plugin printed: its title and its menu's lines."""
    drawn = []
    for block in output.split("~~~\n")[1:]:
        lines = block.splitlines()
        drawn.append((lines[0], lines[2:]))
    return drawn


def main():
    lidgate, readme = sys.argv[1:3]
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        plugin = os.path.join(scratch, "lidgate.py")
        with open(plugin, "w") as file:
            file.write(plugin_of(readme))
        os.chmod(plugin, 0o700)
        world_path = os.path.join(scratch, "world.json")
        with open(world_path, "w") as file:
            json.dump(world(), file)
        env = {key: value for key, value in os.environ.items() if not key.startswith("LIDGATE_SIM_")}
        env.update(LIDGATE=lidgate, LIDGATE_SIM_WORLD=world_path)
        done = subprocess.run([plugin], stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                              timeout=HANG_SECONDS)
    if done.returncode != 0 or done.stderr:
        problems.append(f"the plugin ended with status {done.returncode}: {done.stderr}")
    drawn = redraws(done.stdout)
    bring_back = f"Bring the panel back | bash={lidgate} param1=on terminal=false"
    awake, asleep = ["DEL 16620 #7: awake", bring_back], ["DEL 16620 #7: asleep", bring_back]
    expected = [
        ("panel lit", awake),             # the state line
        ("panel lit", asleep),            # the monitor falls asleep
        ("panel lit", awake),             # and wakes
        ("lid closed", awake),            # lid-closed, panel-out, panel-dark
        ("lid closed", awake),
        ("lid closed", awake),
        ("panel out", awake),             # lid-opened, panel-in, panel-lit
        ("panel dark", awake),
        ("panel lit", awake),
        ("panel lit", [bring_back]),      # the monitor unplugged
        # Plugged in again, listed before it is online: the panel's light, which went
        # untold, shows at the first of the two changes, and the monitor at the second.
        ("panel dark", [bring_back]),
        ("panel dark", awake),
    ]
    if drawn != expected:
        problems.append("the plugin drew\n  " + "\n  ".join(map(str, drawn)) + "\nnot\n  " +
                        "\n  ".join(map(str, expected)))
    for problem in problems:
        print(problem)
    print("the README's status-bar plugin:", "ok" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
