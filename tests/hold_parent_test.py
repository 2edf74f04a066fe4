#!/usr/bin/env python3
"""The example parent (examples/hold-parent.py) drives real holds against the
simulated session: the panel is dark and mirrored while its command runs; a Ctrl-C
to the example's process group releases the hold rather than killing the tool; a
tool killed under it is recovered with the level; a hold that failed is passed on
and not "recovered"; a panel already offline is said so, and the command runs all
the same.

    hold_parent_test.py LIDGATE LIDGATE_SIM EXAMPLE

Nothing here waits a fixed time: the commands the example runs say when they have
started through a named pipe, and the deadlines only stop a run that hangs.
"""
import json
import os
import select
import signal
import subprocess
import sys
import tempfile

HANG_SECONDS = 30


class Case:
    def __init__(self, lidgate, lidgate_sim, example, scratch):
        self.lidgate_sim = lidgate_sim
        self.example = example
        self.scratch = scratch
        self.world = os.path.join(scratch, "world.json")
        self.trace = os.path.join(scratch, "trace")
        self.env = dict(os.environ, LIDGATE=lidgate, LIDGATE_SIM_WORLD=self.world, LIDGATE_SIM_TRACE=self.trace)
        self.problems = []

    def sim(self, *arguments):
        return subprocess.run([self.lidgate_sim, *arguments], env=self.env, capture_output=True, text=True,
                              check=True).stdout

    def shown(self):
        """The world as the next process sees it."""
        return json.loads(self.sim("show"))

    def trace_lines(self):
        with open(self.trace) as trace:
            return trace.read().splitlines()

    def start(self, *arguments, stdin=subprocess.DEVNULL):
        """The example, in a process group of its own, as a terminal starts a job."""
        return subprocess.Popen([self.example, *arguments], env=self.env, stdin=stdin, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def expect(self, holds, what):
        if not holds:
            self.problems.append(what)

    def expect_panel_given_back(self, level):
        """The level is back and the mirroring is gone, as the next process sees it."""
        after = self.shown()
        self.expect(after["displays"][0]["brightness"] == level, "the level is not back")
        self.expect(after["displays"][0]["mirrors"] == 0, "the mirroring outlived the hold")


def ready_pipe(scratch):
    path = os.path.join(scratch, "ready")
    os.mkfifo(path)
    return path


def wait_for_ready(path):
    """Returns once the command the example runs has written to the named pipe."""
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        while True:
            readable, _, _ = select.select([reader], [], [], HANG_SECONDS)
            if not readable:
                raise TimeoutError("the example's command never started")
            if os.read(reader, 64):
                return
    finally:
        os.close(reader)


def dark_while_the_command_runs(case):
    case.sim("reset")
    case.sim("set", "/displays/0/brightness", "0.65")
    example = case.start("--dim", "--", case.lidgate_sim, "show")
    out, err = example.communicate(timeout=HANG_SECONDS)
    case.expect(example.returncode == 0, "exit status %d: %s" % (example.returncode, err))
    during = json.loads(out)
    case.expect(during["displays"][0]["brightness"] == 0, "the backlight was not held at zero")
    case.expect(during["displays"][0]["mirrors"] == 2, "the panel did not mirror the monitor")
    case.expect_panel_given_back(0.65)


def ctrl_c_releases_the_hold(case):
    case.sim("reset")
    case.sim("set", "/displays/0/brightness", "0.65")
    ready = ready_pipe(case.scratch)
    # The command waits on the example's standard input, a pipe nobody writes.
    example = case.start("--", "sh", "-c", 'echo ready > "$0"; exec cat > /dev/null', ready,
                         stdin=subprocess.PIPE)
    wait_for_ready(ready)
    case.expect(case.shown()["displays"][0]["brightness"] == 0, "the panel was not dark while the command ran")
    os.killpg(example.pid, signal.SIGINT)  # what Ctrl-C in the terminal does
    out, err = example.communicate(timeout=HANG_SECONDS)
    case.expect(example.returncode == 128 + signal.SIGINT, "exit status %d, not 130" % example.returncode)
    case.expect("Traceback" not in err, "the example crashed:\n" + err)
    case.expect_panel_given_back(0.65)
    lines = case.trace_lines()
    case.expect(not any(line.startswith("raise(") for line in lines),
                "the signal reached the tool: it should be released by its parent")
    polls = [line for line in lines if line.startswith("poll(")]
    case.expect(polls and polls[-1] == "poll(500) -> 1", "the hold did not end by its parent's release")


def a_killed_tool_is_recovered_with_the_level(case):
    case.sim("reset")
    case.sim("set", "/displays/0/brightness", "0.65")
    # The command kills the tool outright, as a crash would: the owner of the mirroring.
    kill = ("import json, os, signal; world = json.load(open(os.environ['LIDGATE_SIM_WORLD'])); "
            "os.kill(world['app_configurations'][0]['pid'], signal.SIGKILL)")
    example = case.start("--", sys.executable, "-c", kill)
    out, err = example.communicate(timeout=HANG_SECONDS)
    case.expect(example.returncode == 0, "exit status %d: %s" % (example.returncode, err))
    case.expect("Traceback" not in err, "the example crashed:\n" + err)
    case.expect("Built-in display reconnected." in out, "no recovery was reported: " + out)
    lines = case.trace_lines()
    case.expect("DisplayServicesSetBrightness(1, 0.65) -> 0" in lines, "the recovery did not bring the level back")
    case.expect_panel_given_back(0.65)


def a_failed_hold_is_its_own_last_word(case):
    """A hold that failed gave back what it had changed on its way out: the example
    passes its failure line on and recovers nothing, so no success line follows it."""
    rows = [
        ("before changing anything: the monitor asleep", [("/displays/1/asleep", "1")], [],
         "Connect an awake external monitor and set it to an extended desktop before running off.\n"),
        ("after the D line and the dimming: the level never reads zero", [("/displays/0/never", '["brightness"]')],
         ["--dim"], "Could not verify that the built-in backlight turned off.\n"),
    ]
    for why, changes, options, failure in rows:
        case.sim("reset")
        case.sim("set", "/displays/0/brightness", "0.65")
        for pointer, value in changes:
            case.sim("set", pointer, value)
        open(case.trace, "w").close()
        example = case.start(*options, "--", "echo", "the command ran")
        out, err = example.communicate(timeout=HANG_SECONDS)
        case.expect(example.returncode == 1, "%s: exit status %d" % (why, example.returncode))
        case.expect(out == "", "%s: standard output %r" % (why, out))
        case.expect(err == failure, "%s: standard error %r" % (why, err))
        # The ID, the level and the hold: a fourth run would be a recovery.
        runs = [line for line in case.trace_lines() if line.startswith("exit ")]
        case.expect(len(runs) == 3, "%s: %d runs of the tool, not 3" % (why, len(runs)))
        case.expect_panel_given_back(0.65)


def an_offline_panel_is_said_so(case):
    case.sim("reset")
    case.sim("set", "/displays/0/online", "0")
    case.sim("set", "/displays/0/active", "0")
    example = case.start("--", "echo", "the command ran")
    out, err = example.communicate(timeout=HANG_SECONDS)
    case.expect(example.returncode == 0, "exit status %d: %s" % (example.returncode, err))
    case.expect(out == "Built-in display is already offline.\nthe command ran\n", "standard output: %r" % out)


def main(lidgate, lidgate_sim, example):
    cases = [dark_while_the_command_runs, ctrl_c_releases_the_hold, a_killed_tool_is_recovered_with_the_level,
             a_failed_hold_is_its_own_last_word, an_offline_panel_is_said_so]
    failed = 0
    for run in cases:
        with tempfile.TemporaryDirectory() as scratch:
            case = Case(lidgate, lidgate_sim, example, scratch)
            try:
                run(case)
            except (subprocess.SubprocessError, OSError, ValueError, KeyError, IndexError) as error:
                case.problems.append("%s: %s" % (type(error).__name__, error))
            for problem in case.problems:
                print("%s: %s" % (run.__name__, problem))
            failed += 1 if case.problems else 0
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
