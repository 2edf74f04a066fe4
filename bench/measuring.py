"""What the Python scripts of bench/ share: the machine they ran on, the default
world, the environment of a run against a world file, and callgrind's instructions
by the source file they come from."""

import json
import os
import platform
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tool's own code; everything else a run executes is the simulator, the C and C++
# libraries and the JSON library, reached only through platform calls, or bench/.
TOOL_FOLDERS = ("base", "cli", "platform", "observe", "switching", "watch")
BENCH_FOLDER = "bench"


def source_of_this_tree(source, folders):
    """Whether a source file that callgrind names is one of this tree's `folders`. A
    compiler cache serves an object compiled in another checkout (the fresh clone of
    ./test) with that checkout's paths, and the debug information may name a file
    through its build folder (build/../observe/...), so a source is known by its
    folder and name, as this tree has them."""
    folder, name = os.path.split(os.path.normpath(source))
    folder = os.path.basename(folder)
    return folder in folders and os.path.isfile(os.path.join(ROOT, folder, name))


def is_tool_source(source):
    return source_of_this_tree(source, TOOL_FOLDERS)


def is_bench_source(source):
    return source_of_this_tree(source, (BENCH_FOLDER,))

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


def environment(world_path, trace_path=None, lidgate=None):
    """This process's environment with the simulator's settings replaced: the world, a
    trace when one is kept, and the executable the watch starts its commands from."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("LIDGATE_SIM_")}
    env["LIDGATE_SIM_WORLD"] = world_path
    if trace_path:
        env["LIDGATE_SIM_TRACE"] = trace_path
    if lidgate:
        env["LIDGATE_SIM_EXECUTABLE"] = lidgate
    return env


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
