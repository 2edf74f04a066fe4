"""Checks a shell completion of lidgate in that shell itself: starts an interactive
bash or zsh on a pseudo-terminal, loads the completion as a user's start-up file
would, types each line of the shared table of cases and presses Tab, and reads what
the completion offered. The shell splits the line into words (bash at its word
breaks, colons included), calls the completion and matches the candidates; only the
last step is watched: bash's completion function is wrapped to print COMPREPLY, and
zsh's compadd to print the matches it adds, so a candidate the shell itself would
throw away (zsh's options before a dash) is not counted.

The completions ask `lidgate list` for display IDs and monitors: a built lidgate of
the simulated platform is put first on PATH, with a world of four displays.

    check_completion.py bash|zsh --shell PATH --completions DIR --cases FILE
                        --lidgate BUILT_LIDGATE --world WORLD.json
"""
import argparse
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HIT = re.compile(r"<hit>(.*?)</hit>")
END = "<end-of-row>"
# Only a shell that hangs is stopped by this: a row answers in well under a second.
ROW_DEADLINE_SECONDS = 30

# The completion loaded as a user's start-up file loads it, then wrapped so that what
# it offers is printed, marked, on the terminal. Ctrl-O (no prefix of other keys) ends
# a row by printing the end marker; Ctrl-U, sent once the marker is in, then empties
# the line for the next (the bash 3.2 of a Mac has no READLINE_LINE to empty).
BASH_SETUP = r'''
PS1= PS2=
bind 'set bell-style none'
source "$LIDGATE_COMPLETION"
lidgate_function=$(complete -p lidgate | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
eval "lidgate_wrapped() { $lidgate_function \"\$@\"; local hit; for hit in \"\${COMPREPLY[@]}\"; do printf '<%s>%s</%s>\n' hit \"\$hit\" hit; done; }"
complete -F lidgate_wrapped lidgate
end_of_row() { printf '<%s>\n' end-of-row; }
bind -x '"\C-o": end_of_row'
printf '<%s>\n' ready
'''
ZSH_SETUP = r'''
PS1= PS2= RPS1=
unset zle_bracketed_paste
fpath=($LIDGATE_COMPLETION $fpath)
autoload -Uz compinit && compinit -u -D
compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"; local result=$?
  local hit; for hit in $hits; do print -r -- "<hit>$hit</hit>"; done
  return result
}
end-of-row() { print -r -- "<end-of-row>"; }
zle -N end-of-row
bindkey '^O' end-of-row
bindkey '^I' complete-word
print -r -- "<ready>"
'''


class Shell:
    def __init__(self, kind, path, environment):
        self.kind = kind
        command = [path, "--norc", "--noprofile", "-i"] if kind == "bash" else [path, "-f", "-i"]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(path, command, environment)
        self.pending = ""

    def send(self, text):
        os.write(self.fd, text.encode())

    def read_until(self, marker):
        """Everything the shell wrote up to the marker, as printed (not as echoed in quotes)."""
        deadline = time.monotonic() + ROW_DEADLINE_SECONDS
        while True:
            found = re.search(r'(?<!")%s' % re.escape(marker), self.pending)
            if found:
                text, self.pending = self.pending[:found.start()], self.pending[found.end():]
                return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s from %s; it wrote:\n%s" % (marker, self.kind, self.pending))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise EOFError("%s ended; it wrote:\n%s" % (self.kind, self.pending))
                self.pending += chunk.decode(errors="replace")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def read_cases(path):
    cases = []
    with open(path) as table:
        for line in table:
            if not line.strip() or line.startswith("#"):
                continue
            rule, before, current, expected = (part.strip() for part in line.rstrip("\n").split("|"))
            cases.append((rule, before, current, sorted(expected.split())))
    return cases


def offered_words(kind, current, shown):
    """The words the user ends up with: bash replaces only what follows the last colon
    of the word (a word break of its own), zsh the whole word."""
    hits = HIT.findall(shown)
    if kind == "bash" and ":" in current:
        kept = current[:current.rindex(":") + 1]
        hits = [kept + hit for hit in hits]
    return sorted(set(hits))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["bash", "zsh"])
    parser.add_argument("--shell", required=True)
    parser.add_argument("--completions", required=True, help="the folder of lidgate.bash and _lidgate")
    parser.add_argument("--cases", required=True)
    parser.add_argument("--lidgate", required=True)
    parser.add_argument("--world", required=True)
    args = parser.parse_args()

    cases = read_cases(args.cases)
    if not cases:
        print("no cases read from %s" % args.cases)
        return 1
    scratch = tempfile.mkdtemp(prefix="lidgate-completion-")
    shell = None
    try:
        tools = os.path.join(scratch, "bin")
        os.makedirs(tools)
        os.symlink(os.path.abspath(args.lidgate), os.path.join(tools, "lidgate"))
        world = os.path.join(scratch, "world.json")
        shutil.copyfile(args.world, world)
        completion = os.path.abspath(args.completions)
        if args.kind == "bash":
            completion = os.path.join(completion, "lidgate.bash")
        environment = {
            "PATH": os.pathsep.join([tools, os.environ.get("PATH", "/usr/bin:/bin")]),
            "HOME": scratch, "TERM": "dumb", "LC_ALL": "C", "COLUMNS": "200", "LINES": "50",
            "LIDGATE_SIM_WORLD": world, "LIDGATE_COMPLETION": completion,
        }
        shell = Shell(args.kind, args.shell, environment)
        setup = BASH_SETUP if args.kind == "bash" else ZSH_SETUP
        for line in setup.strip().splitlines():
            shell.send(line + "\n")
        shell.read_until("<ready>")

        failures = 0
        for rule, before, current, expected in cases:
            # Ctrl-U only once the row has ended: typed before the shell's line editor
            # has the terminal (a busy machine), the terminal's own line editing would
            # take it for "kill the line" and erase the row unread.
            shell.send("%s %s\t\x0f" % (before, current))
            offered = offered_words(args.kind, current, shell.read_until(END))
            shell.send("\x15")
            if offered != expected:
                failures += 1
                print("FAILED: %s" % rule)
                print("  line:     '%s %s'" % (before, current))
                print("  expected: '%s'" % " ".join(expected))
                print("  offered:  '%s'" % " ".join(offered))
        print("%s completion: %d of %d cases pass" % (args.kind, len(cases) - failures, len(cases)))
        return 1 if failures else 0
    except (TimeoutError, EOFError) as error:
        print("%s completion: %s" % (args.kind, error))
        return 1
    finally:
        if shell:
            shell.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
