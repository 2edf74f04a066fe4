"""Checks the login agent that runs `lidgate watch` under launchd, as far as it can be
checked without a Mac: installs the build into a fresh prefix (one whose path needs
escaping in XML), has the installed script login-agent write the agent for a user
whose home is a scratch folder, and reads the property list it wrote: it parses, it
holds exactly the keys launchd reads for this agent, its program is the installed
binary, and its log is under the user's ~/Library/Logs. A stand-in for launchctl
records what the script asks of launchd and answers as launchctl does (a second
bootstrap of a loaded agent fails). Then the uninstall target: it removes the agent
that runs the lidgate it removes, through sudo for the user who ran sudo, leaves an
agent that runs another lidgate, and removes nothing when the agent cannot be stopped.

    check_login_agent.py --build BUILD_DIR --work WORK_DIR --cmake CMAKE --settle-cases CASES.json
"""
import argparse
import json
import os
import plistlib
import shutil
import stat
import subprocess
import sys

LABEL = "io.lidgate.watch"
HOMEBREW_LABEL = "homebrew.mxcl.lidgate"
# The keys launchd reads for this agent, and nothing else: what to run, that it starts
# at load (at login), that it is started again only after a failure, and where its
# standard output and standard error go.
AGENT_KEYS = {"Label", "ProgramArguments", "RunAtLoad", "KeepAlive", "ThrottleInterval",
              "StandardOutPath", "StandardErrorPath"}

# Answers as launchctl does for the four requests the script makes, keeping the loaded
# agents as files in $FAKE_LAUNCHD_STATE and every call in its calls.txt. Like launchd,
# bootstrap refuses a property list it could not use: relative paths, a file that
# others may write, a log folder that is missing, an agent loaded already.
FAKE_LAUNCHCTL = r'''
import os, plistlib, re, stat, sys
state = os.environ["FAKE_LAUNCHD_STATE"]
arguments = sys.argv[1:]
with open(os.path.join(state, "calls.txt"), "a") as calls:
    calls.write(" ".join(arguments) + "\n")
def job(target):
    return os.path.join(state, "loaded", target.replace("/", "_"))
def refuse(why):
    sys.stderr.write("Bootstrap failed: 5: Input/output error (%s)\n" % why)
    sys.exit(5)
verb = arguments[0] if arguments else ""
if os.environ.get("FAKE_LAUNCHD_FAIL") == verb:
    sys.stderr.write("%s failed: 5: Input/output error\n" % verb)
    sys.exit(5)
if verb == "print" and len(arguments) == 2:
    sys.exit(0 if os.path.exists(job(arguments[1])) else 113)
if verb == "bootout" and len(arguments) == 2:
    if not os.path.exists(job(arguments[1])):
        sys.stderr.write("Boot-out failed: 3: No such process\n")
        sys.exit(3)
    os.remove(job(arguments[1]))
    sys.exit(0)
if verb == "bootstrap" and len(arguments) == 3 and re.fullmatch(r"gui/\d+", arguments[1]):
    path = arguments[2]
    if not os.path.isabs(path) or not os.path.isfile(path):
        refuse("no file " + path)
    if os.stat(path).st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        refuse("others may write " + path)
    with open(path, "rb") as source:
        agent = plistlib.load(source)
    program = agent["ProgramArguments"][0]
    logs = [agent["StandardOutPath"], agent["StandardErrorPath"]]
    if not all(os.path.isabs(p) for p in [program] + logs):
        refuse("a relative path")
    if not all(os.path.isdir(os.path.dirname(p)) for p in logs):
        refuse("no folder for the log")
    target = job(arguments[1] + "/" + agent["Label"])
    if os.path.exists(target):
        refuse("loaded already")
    with open(target, "w") as loaded:
        loaded.write(path)
    sys.exit(0)
sys.stderr.write("launchctl stand-in: unexpected request %r\n" % arguments)
sys.exit(64)
'''
# `id -u` as root; every other question to the real id.
FAKE_ID = '#!/bin/sh\nif [ "$1" = -u ]; then echo 0; else exec /usr/bin/id "$@"; fi\n'
# sudo -H -u USER COMMAND...: recorded, then run as sudo would leave it (the invoking
# user in SUDO_USER, here root).
FAKE_SUDO = '''#!/bin/sh
printf '%s\\n' "$*" >> "$FAKE_LAUNCHD_STATE/sudo.txt"
[ "$1" = -H ] && [ "$2" = -u ] && [ -n "$3" ] || exit 64
shift 3
SUDO_USER=root SUDO_UID=0 exec "$@"
'''

problems = []


def problem(text):
    problems.append(text)


def write_program(path, text):
    with open(path, "w") as program:
        program.write(text)
    os.chmod(path, 0o755)


def run(command, environment, umask=None):
    def set_umask():
        if umask is not None:
            os.umask(umask)
    try:
        return subprocess.run(command, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, preexec_fn=set_umask)
    except OSError as error:  # not there, or not executable: as a shell would report it
        return subprocess.CompletedProcess(command, 126, "", str(error))


class Session:
    """A user's home, a launchd stand-in and the installed prefix."""

    def __init__(self, work, build, cmake, settle_cases):
        self.work, self.build, self.cmake = work, build, cmake
        self.settle_cases = settle_cases
        # Escaped in XML, spaced in a shell: the script must carry it through unharmed.
        self.prefix = os.path.join(work, "tools & <more>", "prefix")
        self.home = os.path.join(work, "home")
        self.state = os.path.join(work, "launchd")
        self.tools = os.path.join(work, "bin")
        self.root_tools = os.path.join(work, "bin-as-root")
        for folder in [self.home, os.path.join(self.state, "loaded"), self.tools, self.root_tools]:
            os.makedirs(folder)
        write_program(os.path.join(self.tools, "launchctl"),
                      "#!%s\n%s" % (sys.executable, FAKE_LAUNCHCTL))
        write_program(os.path.join(self.root_tools, "id"), FAKE_ID)
        write_program(os.path.join(self.root_tools, "sudo"), FAKE_SUDO)
        self.agent = os.path.join(self.home, "Library", "LaunchAgents", LABEL + ".plist")
        self.log = os.path.join(self.home, "Library", "Logs", "lidgate.log")
        self.script = os.path.join(self.prefix, "share", "lidgate", "login-agent")
        self.program = os.path.join(self.prefix, "bin", "lidgate")

    def environment(self, as_root_under_sudo=False, **extra):
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("SUDO_USER", "SUDO_UID", "SUDO_COMMAND", "FAKE_LAUNCHD_FAIL")}
        tools = [self.tools] + ([self.root_tools] if as_root_under_sudo else [])
        environment.update(HOME=self.home, FAKE_LAUNCHD_STATE=self.state,
                           PATH=os.pathsep.join(tools + [os.environ.get("PATH", "/usr/bin:/bin")]),
                           LIDGATE_SIM_WORLD=os.path.join(self.work, "world.json"))
        if as_root_under_sudo:
            environment.update(SUDO_USER="alice", SUDO_UID="501")
        environment.update(extra)
        return environment

    def calls(self):
        """The launchctl calls since the last look."""
        path = os.path.join(self.state, "calls.txt")
        if not os.path.exists(path):
            return []
        with open(path) as calls:
            lines = calls.read().splitlines()
        os.remove(path)
        return lines

    def loaded(self, label=LABEL, uid=None):
        uid = os.getuid() if uid is None else uid
        return os.path.exists(os.path.join(self.state, "loaded", "gui_%d_%s" % (uid, label)))

    def forget_agent(self):
        """Unloads and deletes the agent behind the script's back."""
        for path in [self.agent, os.path.join(self.state, "loaded", "gui_%d_%s" % (os.getuid(), LABEL))]:
            if os.path.exists(path):
                os.remove(path)
        self.calls()

    def install_prefix(self):
        done = run([self.cmake, "--install", self.build, "--prefix", self.prefix], self.environment())
        if done.returncode != 0:
            sys.exit("cmake --install failed:\n" + done.stdout + done.stderr)

    def uninstall(self, **options):
        return run([self.cmake, "--build", self.build, "--target", "uninstall"],
                   self.environment(**options))

    def agent_script(self, *arguments, umask=None, **options):
        # Run as a user runs it: by its path, which needs its #! line and its mode.
        return run([self.script] + list(arguments), self.environment(**options), umask)


def agent_differences(agent, program, log, watch_options=()):
    """What keeps a property list from being this user's agent for `program`."""
    if not isinstance(agent, dict):
        return ["the top level is a %s, not a dictionary" % type(agent).__name__]
    found = []
    if set(agent) != AGENT_KEYS:
        found.append("its keys are %s, not %s" % (sorted(agent), sorted(AGENT_KEYS)))
    expected = {
        "Label": LABEL,
        "ProgramArguments": [program, "watch", "--service"] + list(watch_options),
        "RunAtLoad": True,
        "KeepAlive": {"SuccessfulExit": False},
        "ThrottleInterval": 60,
        "StandardOutPath": log,
        "StandardErrorPath": log,
    }
    for key, value in expected.items():
        # True == 1 in Python: the types must match as well.
        if key in agent and (agent[key] != value or type(agent[key]) is not type(value)):
            found.append("%s is %r, not %r" % (key, agent[key], value))
    return found


def check_property_list(session, path, program, what, watch_options=()):
    with open(path, "rb") as source:
        text = source.read()
    try:
        agent = plistlib.loads(text)
    except Exception as error:  # plistlib raises several kinds for a malformed list
        problem("%s does not parse: %s" % (what, error))
        return
    # The template's own notes stay in the template: what the user reads is about the agent.
    if not text.startswith(b"<?xml") or b"__" in text or b"marked line" in text:
        problem("%s is not an XML property list with every path filled in:\n%s" % (what, text.decode()))
    for difference in agent_differences(agent, program, session.log, watch_options):
        problem("%s: %s" % (what, difference))


def check_writes_the_agent(session):
    shown = session.agent_script("print")
    if shown.returncode != 0:
        problem("login-agent print: status %d\n%s" % (shown.returncode, shown.stderr))
    else:
        printed = os.path.join(session.work, "printed.plist")
        with open(printed, "w") as copy:
            copy.write(shown.stdout)
        check_property_list(session, printed, session.program, "the list login-agent print writes")
    if session.calls() or os.path.exists(os.path.join(session.home, "Library")):
        problem("login-agent print asked launchd for something or wrote into the home folder")

    # A fresh account has no ~/Library/LaunchAgents; a umask that lets the group write
    # must not make a list that launchd refuses.
    made = session.agent_script("install", umask=0o002)
    if made.returncode != 0:
        problem("login-agent install: status %d\n%s%s" % (made.returncode, made.stdout, made.stderr))
        return False
    if not os.path.isfile(session.agent):
        problem("login-agent install wrote no %s" % session.agent)
        return False
    check_property_list(session, session.agent, session.program, "the installed agent")
    mode = stat.S_IMODE(os.stat(session.agent).st_mode)
    if mode != 0o644:
        problem("the installed agent has mode %o, not 644" % mode)
    if not os.path.isdir(os.path.dirname(session.log)):
        problem("login-agent install made no folder for the log, %s" % os.path.dirname(session.log))
    uid = os.getuid()
    expected = ["print gui/%d/%s" % (uid, HOMEBREW_LABEL), "print gui/%d/%s" % (uid, LABEL),
                "bootstrap gui/%d %s" % (uid, session.agent)]
    calls = session.calls()
    if calls != expected or not session.loaded():
        problem("login-agent install asked launchctl %s, not %s" % (calls, expected))

    # The program the agent names is the installed lidgate, and runs.
    with open(session.agent, "rb") as source:
        program = plistlib.load(source)["ProgramArguments"][0]
    helped = run([program, "--help"], session.environment())
    if helped.returncode != 0 or not helped.stdout.startswith("Usage: lidgate "):
        problem("the agent's program %s --help: status %d, %r" % (program, helped.returncode, helped.stdout))

    # Again, with the agent loaded: it is stopped first, or launchctl would refuse.
    again = session.agent_script("install")
    calls = session.calls()
    if again.returncode != 0 or "bootout gui/%d/%s" % (uid, LABEL) not in calls or not session.loaded():
        problem("login-agent install over a loaded agent: status %d, launchctl %s\n%s"
                % (again.returncode, calls, again.stderr))

    # Reached through a link to the prefix, the program path keeps the link (as
    # Homebrew's share/lidgate reaches a versioned keg through a stable path).
    link = os.path.join(session.work, "stable")
    os.symlink(session.prefix, link)
    through = run([os.path.join(link, "share", "lidgate", "login-agent"), "print"],
                  session.environment())
    stable = os.path.join(link, "bin", "lidgate")
    if through.returncode != 0 or plistlib.loads(through.stdout.encode()).get("ProgramArguments") != [stable, "watch", "--service"]:
        problem("login-agent print through the link %s does not run %s:\n%s%s"
                % (link, stable, through.stdout, through.stderr))
    return True


def check_refusals(session):
    # Two watches in one session: the second would exit 1 and launchd would start it
    # again and again.
    removed = session.agent_script("remove")
    session.calls()
    if removed.returncode != 0:
        problem("login-agent remove: status %d\n%s" % (removed.returncode, removed.stderr))
    open(os.path.join(session.state, "loaded", "gui_%d_%s" % (os.getuid(), HOMEBREW_LABEL)), "w").close()
    refused = session.agent_script("install")
    if refused.returncode != 1 or "brew services stop lidgate" not in refused.stderr \
            or os.path.exists(session.agent) or session.loaded():
        problem("login-agent install beside Homebrew's service: status %d, agent %s\n%s"
                % (refused.returncode, "written" if os.path.exists(session.agent) else "not written",
                   refused.stderr))
    os.remove(os.path.join(session.state, "loaded", "gui_%d_%s" % (os.getuid(), HOMEBREW_LABEL)))
    session.calls()

    under_sudo = session.agent_script("install", as_root_under_sudo=True)
    if under_sudo.returncode != 1 or "without sudo" not in under_sudo.stderr \
            or os.path.exists(session.agent) or session.calls():
        problem("login-agent install under sudo: status %d\n%s" % (under_sudo.returncode, under_sudo.stderr))


def check_watch_options(session):
    """The watch's own options after `--`: carried into the agent word for word, and
    checked first, so that no agent runs a watch that would refuse them and be started
    again every minute."""
    options = ["--only", "DEL", "--force", "--ignore", "EPS:2:7", "--settle", "2.5", "--only", "0x00ABCDEF:0",
               "--quiet"]
    shown = session.agent_script("print", "--", *options)
    if shown.returncode != 0:
        problem("login-agent print -- %s: status %d\n%s" % (" ".join(options), shown.returncode, shown.stderr))
    else:
        printed = os.path.join(session.work, "printed-with-options.plist")
        with open(printed, "w") as copy:
            copy.write(shown.stdout)
        check_property_list(session, printed, session.program, "the list login-agent print -- ... writes", options)
    made = session.agent_script("install", "--", "--only", "DEL")
    if made.returncode != 0 or not os.path.isfile(session.agent):
        problem("login-agent install -- --only DEL: status %d\n%s" % (made.returncode, made.stderr))
    else:
        check_property_list(session, session.agent, session.program, "the agent installed with --only DEL",
                            ["--only", "DEL"])
    session.agent_script("remove")
    session.calls()

    # A hook's command is any text on one line, carried as one word, XML's own characters
    # and the shell's alike.
    command = """/usr/bin/osascript -e 'display notification "lidgate: '"$LIDGATE_EVENT"'"' && [ 1 < 2 ] & x"""
    shown = session.agent_script("print", "--", "--settle", "5", "--exec", command)
    arguments = None
    try:
        arguments = plistlib.loads(shown.stdout.encode()).get("ProgramArguments") if shown.returncode == 0 else None
    except Exception as error:  # plistlib raises several kinds for a malformed list
        problem("login-agent print -- --exec %r wrote a list that does not parse: %s" % (command, error))
    if arguments != [session.program, "watch", "--service", "--settle", "5", "--exec", command]:
        problem("login-agent print -- --settle 5 --exec %r: status %d, arguments %r\n%s"
                % (command, shown.returncode, arguments, shown.stderr))

    refused = [
        ["--only", "2"],                     # a display ID: IDs change
        ["--only", "del"],
        ["--ignore", "DEL:"],
        ["--only", "DEL:1:2:3"],
        ["--only", "DEL:4294967296"],
        ["--only", "0x10AC"],
        ["--settle", "5", "--settle", "5"],
        ["--only"],
        ["--service"],                       # the agent's watch has it already
        ["--force", "--force"],
        ["--quiet", "--only", "DEL", "--quiet"],
        ["--only", "--force"],               # an option where the monitor should be
        ["--json"],
        ["--only", "A*C"],
        ["--only", "AAA"] * 9,
        ["--exec"],
        ["--exec", "true", "--exec", "true"],
        ["--exec", "echo one\necho two"],       # a property list's string: one line
    ]
    for words in refused:
        bad = session.agent_script("install", "--", *words)
        calls = session.calls()
        if bad.returncode != 2 or "usage: login-agent" not in bad.stderr or os.path.exists(session.agent) or calls:
            problem("login-agent install -- %s: status %d, agent %s, launchctl %s\n%s"
                    % (" ".join(words), bad.returncode, "written" if os.path.exists(session.agent) else "not written",
                       calls, bad.stderr))
    # The settle time's one rule, from the table the tool's own command line is held
    # to: a word one takes, the other takes, and the agent carries it word for word.
    with open(session.settle_cases) as table:
        cases = json.load(table)["cases"]
    if not cases:
        problem("%s holds no cases" % session.settle_cases)
    for case in cases:
        word = case["word"]
        shown = session.agent_script("print", "--", "--settle", word)
        if "us" in case:
            arguments = None
            if shown.returncode == 0:
                arguments = plistlib.loads(shown.stdout.encode()).get("ProgramArguments")
            if arguments != [session.program, "watch", "--service", "--settle", word]:
                problem("login-agent print -- --settle %r (%s): status %d, arguments %r\n%s"
                        % (word, case["why"], shown.returncode, arguments, shown.stderr))
        elif shown.returncode != 2 or shown.stdout or not shown.stderr.startswith("login-agent: --settle takes ") \
                or "usage: login-agent" not in shown.stderr:
            problem("login-agent print -- --settle %r (%s) is not refused: status %d\n%s%s"
                    % (word, case["refused"], shown.returncode, shown.stdout, shown.stderr))
    if session.calls():
        problem("login-agent print asked launchd for something")

    for words in [["remove", "--", "--only", "DEL"], ["install", "--only", "DEL"]]:
        bad = session.agent_script(*words)
        if bad.returncode != 2 or session.calls():
            problem("login-agent %s: status %d, not a usage error" % (" ".join(words), bad.returncode))


def check_remove(session):
    session.agent_script("install")
    session.calls()
    with open(session.log, "w") as log:
        log.write("2025-01-01 09:00:00 a line of the watch\n")
    removed = session.agent_script("remove")
    calls = session.calls()
    if removed.returncode != 0 or os.path.exists(session.agent) or session.loaded() \
            or "bootout gui/%d/%s" % (os.getuid(), LABEL) not in calls:
        problem("login-agent remove: status %d, launchctl %s\n%s" % (removed.returncode, calls, removed.stderr))
    if not os.path.isfile(session.log):
        problem("login-agent remove deleted the log")
    nothing = session.agent_script("remove")
    if nothing.returncode != 0 or "no login agent" not in nothing.stdout or any(
            call.startswith("bootout") for call in session.calls()):
        problem("login-agent remove with no agent: status %d\n%s%s"
                % (nothing.returncode, nothing.stdout, nothing.stderr))


def check_uninstall(session):
    """Each case starts from the one before it: the first that goes wrong ends them."""
    uid = os.getuid()

    # The agent runs the lidgate that goes: it goes too.
    session.agent_script("install")
    session.calls()
    done = session.uninstall()
    calls = session.calls()
    if done.returncode != 0 or os.path.exists(session.agent) or session.loaded() \
            or "bootout gui/%d/%s" % (uid, LABEL) not in calls or os.path.exists(session.prefix):
        return problem("uninstall with the agent running: status %d, launchctl %s, agent %s\n%s%s"
                       % (done.returncode, calls, "kept" if os.path.exists(session.agent) else "removed",
                          done.stdout, done.stderr))

    # The agent runs another lidgate (another install's): it stays.
    session.install_prefix()
    session.agent_script("install")
    with open(session.agent, "rb") as source:
        text = source.read()
    with open(session.agent, "wb") as source:
        source.write(text.replace(escaped(session.program), b"/opt/elsewhere/bin/lidgate"))
    session.calls()
    kept = session.uninstall()
    calls = session.calls()
    if kept.returncode != 0 or not os.path.exists(session.agent) or not session.loaded() \
            or any(call.startswith("bootout") for call in calls) or os.path.exists(session.program):
        return problem("uninstall with an agent for another lidgate: status %d, launchctl %s\n%s%s"
                       % (kept.returncode, calls, kept.stdout, kept.stderr))
    session.forget_agent()

    # Under sudo: the agent is the invoking user's, removed as that user.
    session.install_prefix()
    session.agent_script("install")
    session.calls()
    as_root = session.uninstall(as_root_under_sudo=True)
    sudo_path = os.path.join(session.state, "sudo.txt")
    sudo = open(sudo_path).read().splitlines() if os.path.exists(sudo_path) else []
    expected = ["-H -u alice /bin/sh %s remove --if-ours" % session.script]
    if as_root.returncode != 0 or sudo != expected or os.path.exists(session.agent) \
            or session.loaded() or os.path.exists(session.prefix):
        return problem("uninstall under sudo: status %d, sudo %s (not %s), agent %s\n%s%s"
                       % (as_root.returncode, sudo, expected,
                          "kept" if os.path.exists(session.agent) else "removed",
                          as_root.stdout, as_root.stderr))

    # An agent that cannot be stopped: nothing is uninstalled, and the output says why.
    session.install_prefix()
    session.agent_script("install")
    stuck = session.uninstall(FAKE_LAUNCHD_FAIL="bootout")
    if stuck.returncode == 0 or not os.path.exists(session.program) \
            or "nothing was uninstalled" not in " ".join((stuck.stdout + stuck.stderr).split()):
        return problem("uninstall when the agent cannot be stopped: status %d, lidgate %s\n%s%s"
                       % (stuck.returncode, "kept" if os.path.exists(session.program) else "removed",
                          stuck.stdout, stuck.stderr))
    session.agent_script("remove")
    final = session.uninstall()
    if final.returncode != 0 or os.path.exists(session.prefix):
        problem("uninstall after the agent was removed: status %d\n%s%s"
                % (final.returncode, final.stdout, final.stderr))


def escaped(path):
    return path.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--settle-cases", required=True, help="the table of words --settle takes and refuses")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    session = Session(work, args.build, args.cmake, args.settle_cases)
    session.install_prefix()
    if check_writes_the_agent(session):
        check_refusals(session)
        check_watch_options(session)
        check_remove(session)
        check_uninstall(session)
    for text in problems:
        print("login agent: %s" % text)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
