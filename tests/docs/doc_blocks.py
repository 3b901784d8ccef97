#!/usr/bin/env python3
"""Runs the code blocks of Ravelin's Markdown documents as a reader would.

    doc_blocks.py list DOC...                 the sections that hold code blocks
    doc_blocks.py run --session ID [options] DOC...

A session is one `## ` section of a document (the whole document when it has
none), named DOC#slug: its blocks run in order in a sandbox of their own, an
empty HOME and TMPDIR and a copy of the source tree, on the private /dev/shm
that the caller (ravelin_on_private_shm) provides.  Shell blocks run as typed
into one terminal: the working folder and the exported variables carry from
one block to the next, and the terminal starts at the top of the source
copy.  Unless the section installs Ravelin itself (a block marked `installs`),
the build under test is installed into ~/.local first and the blocks marked
`profile` run first, as a login shell reads ~/.profile.

What each block gets, by its language:
  sh      run in the terminal; any failing command fails it (`set -e`)
  cpp     compiled as C++20 with -Wall -Wextra -Wpedantic -Werror and
          `pkg-config --cflags --libs ravelin`, then run: it must exit 0
  c       the same as C99
  python  run with `python3`: it must exit 0
Any other language (cmake, text, ...) needs a marker, and a block that no
rule covers fails its session: every block is a test, or says why not.

A marker is an HTML comment on the line before the block, invisible in the
rendered page: `<!-- test: CLAUSE; CLAUSE -->`, each clause one of
  skip: REASON            not run, for the reason given (the rest of the
                          marker, semicolons and all)
  save as PATH            written to PATH (~ is the sandbox HOME), not run
  installs                (sh) installs Ravelin: nothing is installed before
  profile                 (sh) every other section runs it first
  c++17 and c++20         (cpp) compiled as each of them
  prints TEXT             its standard output has the line TEXT
  with PROGRAM            (python) run with PROGRAM instead
  package from the source tree
                          (python) bindings/python of the copy on PYTHONPATH
  first line in the background
                          (sh) the first line runs as in a terminal of its own
                          (it must end with status 0 on Ctrl-C); the others
                          start once it listens on a channel, and it is
                          stopped when the next block's lines have arrived
  output of the background line above; numbers and paths may differ
                          (text) what that first line printed, line by line
  each line on its own, stopped after N s
                          (sh) every line runs alone; it passes when it ends
                          with status 0 or still runs after N seconds
  setup: COMMAND          (with the above) runs first, in the terminal
  lines with "TEXT" need PATH
                          (with the above) such lines are skipped, and said
                          so, where PATH does not exist
"""
import argparse
import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BLOCK_LIMIT_S = 600  # a release build on a busy machine, at the most
LISTEN_LIMIT_S = 30
ARRIVAL_LIMIT_S = 30


class Block:
    def __init__(self, doc, line, lang, text, marker):
        self.doc = doc
        self.line = line  # of the opening fence, counting from 1
        self.lang = lang
        self.text = text
        self.marker = marker  # the marker's text, or None

    def where(self):
        return "%s:%d (%s)" % (self.doc, self.line, self.lang or "no language")


def slug(heading):
    return re.sub(r"[^a-z0-9]+", "-", heading.lower()).strip("-")


def parse(path, name):
    """The sessions of one document: [(id, [Block...])], in order."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    sessions = [(name + "#top", [])]
    marker_re = re.compile(r"^<!--\s*test:\s*(.*?)\s*-->\s*$")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            sessions.append((name + "#" + slug(line[3:]), []))
        elif line.startswith("```"):
            lang = line[3:].strip().split(" ")[0] if line[3:].strip() else ""
            start = i
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            m = marker_re.match(lines[start - 1]) if start > 0 else None
            sessions[-1][1].append(Block(name, start + 1, lang, "\n".join(body) + "\n",
                                         m.group(1) if m else None))
        i += 1
    return [s for s in sessions if s[1]]


def parse_docs(docs, source):
    out = []
    for doc in docs:
        out.extend(parse(os.path.join(source, doc), doc))
    return out


# ---------------------------------------------------------------------------
# Markers

class Treatment:
    def __init__(self):
        self.skip = None
        self.save_as = None
        self.installs = False
        self.profile = False
        self.standards = None
        self.prints = []
        self.interpreter = None
        self.source_package = False
        self.background = False
        self.output = False
        self.each_line = None  # seconds
        self.setup = None
        self.needs = []  # (text, path)


CLAUSES = [
    (r"save as (\S+)", lambda t, m: setattr(t, "save_as", m.group(1))),
    (r"installs", lambda t, m: setattr(t, "installs", True)),
    (r"profile", lambda t, m: setattr(t, "profile", True)),
    (r"c\+\+17 and c\+\+20", lambda t, m: setattr(t, "standards", ["c++17", "c++20"])),
    (r"prints (.+)", lambda t, m: t.prints.append(m.group(1))),
    (r"with (\S+)", lambda t, m: setattr(t, "interpreter", m.group(1))),
    (r"package from the source tree", lambda t, m: setattr(t, "source_package", True)),
    (r"first line in the background", lambda t, m: setattr(t, "background", True)),
    (r"output of the background line above", lambda t, m: setattr(t, "output", True)),
    (r"numbers and paths may differ", lambda t, m: None),
    (r"each line on its own, stopped after (\d+) s",
     lambda t, m: setattr(t, "each_line", int(m.group(1)))),
    (r"setup: (.+)", lambda t, m: setattr(t, "setup", m.group(1))),
    (r'lines with "([^"]+)" need (\S+)', lambda t, m: t.needs.append((m.group(1), m.group(2)))),
]

RUNNABLE = {"sh", "cpp", "c", "python"}


def treatment(block):
    """The block's treatment, or a string that says why it has none."""
    t = Treatment()
    if block.marker is not None:
        marker, _, reason = block.marker.partition("skip:")
        if reason.strip():
            t.skip = reason.strip()
        for clause in (c.strip() for c in marker.split(";") if c.strip()):
            for pattern, apply in CLAUSES:
                m = re.fullmatch(pattern, clause)
                if m:
                    apply(t, m)
                    break
            else:
                return "unknown clause %r in the marker" % clause
    if t.skip or t.save_as:
        return t
    if t.output:
        return t if block.lang == "text" else "an output block must be `text`"
    if block.lang not in RUNNABLE:
        return ("no treatment for a block of %s: mark it (`<!-- test: skip: why -->`, "
                "`save as PATH`, ...)" % (block.lang or "no language"))
    if (t.background or t.each_line or t.installs or t.profile) and block.lang != "sh":
        return "a marker for shell blocks on a %s block" % block.lang
    return t


def command_lines(text):
    """The lines of a shell block that do something."""
    out = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            out.append(line)
    return out


# ---------------------------------------------------------------------------
# The sandbox

def copy_source(source, dest):
    def ignore(folder, names):
        skipped = {n for n in names if n in (".git", "__pycache__") or n.endswith(".egg-info")}
        if os.path.samefile(folder, source):
            # Build trees, outputs and a developer's hidden folders (.git, a venv).
            skipped |= {n for n in names if n.startswith(("build", ".")) or n == "out"}
        if os.path.basename(folder) == "python" and "build" in names:
            skipped.add("build")
        return skipped
    shutil.copytree(source, dest, ignore=ignore, symlinks=True)


class Terminal:
    """One terminal: a working folder and the exported variables."""

    def __init__(self, root, source):
        self.root = root
        self.home = os.path.join(root, "home")
        self.src = os.path.join(root, "src")
        os.makedirs(self.home)
        os.makedirs(os.path.join(root, "tmp"))
        copy_source(source, self.src)
        self.cwd = self.src
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "TMPDIR": os.path.join(root, "tmp"),
            "LANG": "C.UTF-8",
            "USER": os.environ.get("USER", "user"),
            "LOGNAME": os.environ.get("LOGNAME", os.environ.get("USER", "user")),
        }
        self.counter = 0

    def path(self, text):
        if text.startswith("~/"):
            return os.path.join(self.home, text[2:])
        return os.path.join(self.cwd, text)

    def scratch(self, suffix):
        self.counter += 1
        return os.path.join(self.root, "block%d%s" % (self.counter, suffix))

    def run(self, argv, limit, stdin=subprocess.DEVNULL, env=None):
        """(status, output) of a program in the terminal; status None: killed at the limit."""
        proc = subprocess.Popen(argv, cwd=self.cwd, env=env or self.env, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=limit)
            return proc.returncode, out.decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            stop(proc)
            out, _ = proc.communicate()
            return None, out.decode("utf-8", "replace")

    def shell(self, text, limit=BLOCK_LIMIT_S):
        """Runs shell text as typed here; the folder and variables carry on."""
        script = self.scratch(".sh")
        state = script + ".state"
        with open(script, "w") as f:
            f.write(text)
        status, out = self.run(
            ["sh", "-c", 'set -e; . "$0"; pwd >"$1.cwd"; env -0 >"$1.env"', script, state], limit)
        if status == 0:
            with open(state + ".cwd") as f:
                self.cwd = f.read().strip()
            with open(state + ".env", "rb") as f:
                env = {}
                for item in f.read().split(b"\0"):
                    if b"=" in item:
                        key, value = item.decode("utf-8", "replace").split("=", 1)
                        if key not in ("PWD", "OLDPWD", "SHLVL", "_"):
                            env[key] = value
                self.env = env
        return status, out


def stop(proc, sig=signal.SIGTERM):
    try:
        os.killpg(proc.pid, sig)
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# ---------------------------------------------------------------------------
# Treatments

class Failure(Exception):
    pass


def check_status(status, out, what):
    if status is None:
        raise Failure("%s ran past its limit\n%s" % (what, out))
    if status != 0:
        raise Failure("%s exited with status %d\n%s" % (what, status, out))


def check_prints(t, out):
    lines = out.splitlines()
    for text in t.prints:
        if text not in lines:
            raise Failure("no line %r in its output:\n%s" % (text, out))


def run_compiled(term, block, t, tools):
    suffix, compiler, standards = {
        "cpp": (".cpp", tools.cxx, t.standards or ["c++20"]),
        "c": (".c", tools.cc, ["c99"]),
    }[block.lang]
    source = term.scratch(suffix)
    with open(source, "w") as f:
        f.write(block.text)
    status, flags = term.run(["pkg-config", "--cflags", "--libs", "ravelin"], 60)
    check_status(status, flags, "pkg-config --cflags --libs ravelin")
    outputs = []
    for std in standards:
        exe = source + "." + std + ".bin"
        status, out = term.run([compiler, "-std=" + std, "-Wall", "-Wextra", "-Wpedantic",
                                "-Werror", "-o", exe, source] + shlex.split(flags), 300)
        check_status(status, out, "compiling it as " + std)
        status, out = term.run([exe], 60)
        check_status(status, out, "running it, built as " + std)
        check_prints(t, out)
        outputs.append(std)
    return "built as %s and run" % " and ".join(outputs)


def run_python(term, block, t):
    script = term.scratch(".py")
    with open(script, "w") as f:
        f.write(block.text)
    env = dict(term.env)
    if t.source_package:
        env["PYTHONPATH"] = os.path.join(term.src, "bindings", "python")
    interpreter = term.path(t.interpreter) if t.interpreter and "/" in t.interpreter else \
        (t.interpreter or "python3")
    status, out = term.run([interpreter, script], 120, env=env)
    check_status(status, out, "running it with " + interpreter)
    check_prints(t, out)
    return "run with %s" % (t.interpreter or "python3")


def listening(tools):
    """Whether a channel of the sandbox's /dev/shm has a live listener."""
    listed = subprocess.run([tools.cli, "list", "--json"], capture_output=True, text=True,
                            timeout=60)
    return re.search(r'"listener":\s*true', listed.stdout) is not None


def run_background(term, block, expected, tools):
    lines = command_lines(block.text)
    log_path = term.scratch(".background")
    with open(log_path, "wb") as log:
        # exec: Ctrl-C reaches the command itself, and its status is the line's.
        proc = subprocess.Popen(["sh", "-c", "exec " + lines[0]], cwd=term.cwd, env=term.env,
                                stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + LISTEN_LIMIT_S
        while not listening(tools):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise Failure("%r does not listen\n%s" % (lines[0], read(log_path)))
            time.sleep(0.05)
        status, out = term.shell("\n".join(lines[1:]) + "\n")
        check_status(status, out, "the lines after the first")
        deadline = time.monotonic() + ARRIVAL_LIMIT_S
        while len(read(log_path).splitlines()) < expected and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            status = None
        check_status(status, read(log_path), "%r on Ctrl-C" % lines[0])
    finally:
        if proc.poll() is None:
            stop(proc, signal.SIGKILL)
    return read(log_path)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def line_pattern(expected):
    parts = []
    for token in expected.split():
        if "/" in token:
            parts.append(r"\S+")
        else:
            parts.append(r"\d+".join(re.escape(p) for p in re.split(r"\d+", token)))
    return re.compile(r"\s+".join(parts))


def check_output(block, got):
    want = block.text.splitlines()
    lines = got.splitlines()
    if len(lines) != len(want) or not all(line_pattern(w).fullmatch(g)
                                          for w, g in zip(want, lines)):
        raise Failure("the background line printed\n%s\nwhere the block shows\n%s"
                      % (got, block.text))
    return "%d lines as shown" % len(want)


def run_each_line(term, block, t):
    if t.setup:
        status, out = term.shell(t.setup + "\n", 60)
        check_status(status, out, "the setup")
    notes = []
    for line in command_lines(block.text):
        missing = [path for text, path in t.needs if text in line and not os.path.exists(path)]
        if missing:
            notes.append("skipped without %s: %s" % (missing[0], line.strip()))
            continue
        status, out = term.run(["sh", "-c", line], t.each_line)
        if status is not None and status != 0:
            raise Failure("%r exited with status %d\n%s" % (line.strip(), status, out))
        notes.append("%s: %s" % ("ended" if status == 0 else "ran", line.strip()))
    return "each line:\n    " + "\n    ".join(notes)


def install_build(term, tools):
    # The install step finishes ravelin.pc inside the build tree: one
    # install at a time from it.
    with open(os.path.join(tools.build, "docs-install.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        status, out = term.run([tools.cmake, "--install", tools.build,
                                "--prefix", os.path.join(term.home, ".local")], 300)
    check_status(status, out, "installing the build under test")


def run_session(blocks, profiles, tools, source):
    treatments = [treatment(b) for b in blocks]
    failures = []
    for b, t in zip(blocks, treatments):
        if isinstance(t, str):
            failures.append("%s: %s" % (b.where(), t))
    if failures:
        return failures
    root = tempfile.mkdtemp(prefix="ravelin-docs-")
    try:
        term = Terminal(root, source)
        if not any(t.installs for t in treatments) and tools.build:
            try:
                install_build(term, tools)
                for p in profiles:
                    status, out = term.shell(p.text, 60)
                    check_status(status, out, "the profile of " + p.where())
            except Failure as e:
                return ["before the section: %s" % e]
        background_output = None
        for i, (b, t) in enumerate(zip(blocks, treatments)):
            start = time.monotonic()
            try:
                if t.skip:
                    note = "skipped: " + t.skip
                elif t.save_as:
                    path = term.path(t.save_as)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write(b.text)
                    note = "saved as " + t.save_as
                elif t.output:
                    if background_output is None:
                        raise Failure("no background line before this output block")
                    note = check_output(b, background_output)
                    background_output = None
                elif t.background:
                    follows = blocks[i + 1] if i + 1 < len(blocks) else None
                    if follows is None or not treatments[i + 1].output:
                        raise Failure("a background line needs an output block after it")
                    background_output = run_background(term, b,
                                                       len(follows.text.splitlines()), tools)
                    note = "the first line in the background, the others beside it"
                elif t.each_line:
                    note = run_each_line(term, b, t)
                elif b.lang == "sh":
                    status, out = term.shell(b.text)
                    check_status(status, out, "the block")
                    check_prints(t, out)
                    note = "run"
                elif b.lang in ("cpp", "c"):
                    note = run_compiled(term, b, t, tools)
                else:
                    note = run_python(term, b, t)
                print("%s: ok, %s (%.1f s)" % (b.where(), note, time.monotonic() - start))
            except Failure as e:
                # As in a terminal: what follows a failed step builds on it.
                failures.append("%s: %s" % (b.where(), e))
                print("%s: FAILED" % b.where())
                for later in blocks[i + 1:]:
                    print("%s: not run after the failure" % later.where())
                break
        return failures
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p_list = sub.add_parser("list")
    p_list.add_argument("docs", nargs="+")
    p_list.add_argument("--source", default=".")
    p_run = sub.add_parser("run")
    p_run.add_argument("docs", nargs="+")
    p_run.add_argument("--session", required=True)
    p_run.add_argument("--source", default=".")
    p_run.add_argument("--build", help="the build tree to install first (none: no install)")
    p_run.add_argument("--cmake", default="cmake")
    p_run.add_argument("--cli", default="ravelin", help="the ravelin command, to watch channels")
    p_run.add_argument("--cxx", default="c++")
    p_run.add_argument("--cc", default="cc")
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    sessions = parse_docs(args.docs, source)
    if args.command == "list":
        for name, _ in sessions:
            print(name)
        return 0
    found = [blocks for name, blocks in sessions if name == args.session]
    if not found:
        print("no session %s in %s" % (args.session, " ".join(args.docs)), file=sys.stderr)
        return 2
    profiles = [b for _, blocks in sessions for b in blocks
                if not isinstance(treatment(b), str) and treatment(b).profile]
    failures = run_session(found[0], profiles, args, source)
    for f in failures:
        print("\n" + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
