"""What the Python scripts of bench/ share: the machine they ran on, the default
world, and callgrind's instructions by the source file they come from."""

import json
import os
import platform
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tool's own code; everything else a run executes is the simulator, the C and C++
# libraries and the JSON library, reached only through platform calls, or bench/.
TOOL_DIRECTORIES = tuple(os.path.join(ROOT, part) + os.sep
                         for part in ("base", "cli", "platform", "observe", "switching", "watch"))
BENCH_DIRECTORY = os.path.join(ROOT, "bench") + os.sep

_ANNOTATED = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S*?):(.*) \[(.*)\]\s*$")


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"nproc {len(os.sched_getaffinity(0))}, {model}, {platform.system()} {platform.release()}"


def default_world(sim, scratch):
    """The world a missing world file is created with, as lidgate-sim makes it."""
    path = os.path.join(scratch, "default-world.json")
    subprocess.run([sim, "reset"], env=dict(os.environ, LIDGATE_SIM_WORLD=path), check=True)
    with open(path) as world:
        return json.load(world)


def instructions_by_source(callgrind_out, scratch):
    """(instructions, source file, function) for each function of a callgrind output.
    Annotated away from the sources: callgrind_annotate shortens the paths below its
    working directory."""
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no",
                                callgrind_out], check=True, capture_output=True, text=True, cwd=scratch).stdout
    for line in annotated.splitlines():
        match = _ANNOTATED.match(line)
        if match:
            yield int(match.group(1).replace(",", "")), os.path.join(scratch, match.group(2)), match.group(3)
