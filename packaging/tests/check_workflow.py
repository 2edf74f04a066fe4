"""Checks the macOS CI workflow, which cannot run here: it is valid YAML of the shape
GitHub reads, it covers an Apple silicon and an Intel runner, it keeps the checks it
exists for, and every shell script in it parses.

    check_workflow.py .github/workflows/macos.yml --bash bash
Exits 77 (skipped) where PyYAML is not installed, as with a Mac's own Python.
"""
import argparse
import re
import subprocess
import sys

try:
    import yaml
except ImportError:
    print("PyYAML is not installed; the workflow is not checked")
    sys.exit(77)

# What the workflow is for, each as a fragment that one of its scripts must hold.
REQUIRED_COMMANDS = {
    "builds the macos target": "cmake --build build ",
    "reads the embedded property list": "otool -s __TEXT __info_plist build/lidgate",
    "checks it with plutil": "plutil -lint",
    "runs the built tool": "build/lidgate --help",
    "has the Mac read the login agent's property list": 'share/lidgate/login-agent" print',
    "installs the test dependencies": "brew install googletest nlohmann-json",
    "configures the simulated build": "-DLIDGATE_PLATFORM=sim",
    "runs the whole test suite there": "ctest --test-dir build-sim",
    "packs the universal binary for release": "lidgate-$version-macos.tar.gz",
    "with its SHA-256": "shasum -a 256",
    "fills in the Homebrew formula": "packaging/homebrew/lidgate.rb",
    "attaches them to the release": "gh release upload",
}


def matrix_rows(job):
    matrix = (job.get("strategy") or {}).get("matrix") or {}
    return matrix.get("include") or []


def problems_in(workflow, bash):
    found = []
    if not isinstance(workflow, dict):
        return ["the workflow is not a mapping"]
    # YAML 1.1 reads the bare key `on` as true.
    triggers = workflow.get("on", workflow.get(True))
    if not triggers:
        found.append("no triggers (`on`)")
    jobs = workflow.get("jobs")
    if not isinstance(jobs, dict) or not jobs:
        return found + ["no jobs"]

    architectures = set()
    scripts = []
    for job_name, job in jobs.items():
        runs_on = job.get("runs-on")
        if not runs_on:
            found.append("job %s has no runs-on" % job_name)
        for row in matrix_rows(job):
            if not str(row.get("runner", "")).startswith("macos-"):
                found.append("job %s lists a runner that is not a hosted Mac: %r" % (job_name, row))
            architectures.add(row.get("arch"))
        steps = job.get("steps") or []
        if not any(str(step.get("uses", "")).startswith("actions/checkout@") for step in steps):
            found.append("job %s does not check out the repository" % job_name)
        for number, step in enumerate(steps, 1):
            if ("run" in step) == ("uses" in step):
                found.append("step %d of %s has neither or both of run and uses" % (number, job_name))
            if "run" in step:
                scripts.append(("%s step %d (%s)" % (job_name, number, step.get("name", "")), step["run"]))

    releases = [name for name, job in jobs.items()
                if any("gh release" in str(step.get("run", "")) for step in job.get("steps") or [])]
    for name in releases:
        job = jobs[name]
        if "refs/tags/" not in str(job.get("if", "")):
            found.append("job %s releases on every push, not only for tags" % name)
        if (job.get("permissions") or {}).get("contents") != "write":
            found.append("job %s cannot attach to a release without contents: write" % name)
        if not str(job.get("runs-on", "")).startswith("macos-"):
            found.append("job %s does not build on a hosted Mac" % name)

    if architectures != {"arm64", "x86_64"}:
        found.append("the runners cover %s, not arm64 and x86_64" % sorted(map(str, architectures)))

    everything = "\n".join(script for _, script in scripts)
    for purpose, fragment in REQUIRED_COMMANDS.items():
        if fragment not in everything:
            found.append("no step %s (%r)" % (purpose, fragment))

    # GitHub fills in ${{ ... }} before the shell sees the script.
    for where, script in scripts:
        filled = re.sub(r"\$\{\{[^}]*\}\}", "placeholder", script)
        parsed = subprocess.run([bash, "-n"], input=filled, universal_newlines=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if parsed.returncode != 0:
            found.append("%s does not parse: %s" % (where, parsed.stderr.strip()))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("workflow")
    parser.add_argument("--bash", default="bash")
    args = parser.parse_args()
    try:
        with open(args.workflow) as source:
            workflow = yaml.safe_load(source)
    except yaml.YAMLError as error:
        print("%s: not valid YAML: %s" % (args.workflow, error))
        return 1
    found = problems_in(workflow, args.bash)
    for problem in found:
        print("%s: %s" % (args.workflow, problem))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
