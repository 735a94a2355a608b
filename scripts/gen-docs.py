#!/usr/bin/env python3
"""Regenerates the examples in README.md and docs/*.md, and the man page docs/norra-host.1, from
real runs of a built norra-host, so that the documentation shows what the tool does.

Usually run through scripts/gen-docs.sh, which builds the tool first. With --check nothing is
written: the documents are generated into a temporary copy and compared with the tree (the drift
test of CTest runs this).

Marked blocks in Markdown. A comment names the commands; the fenced block right after it holds
their output and is rewritten on every run (a missing fence is added):

    <!-- run: norra-host plan to-tile --tile 5 --tile-address 0x50000 --host-offset 0 --bytes 64 -->
    ```
    $ norra-host plan to-tile ...
    (what the command printed)
    ```

    <!-- run:
    norra-host layout | head -n 20
    norra-host verify
    -->

    <!-- include: tools/norra-host/testdata/example.json -->

Each command line runs under bash, in a scratch copy of tools/norra-host/testdata (so example.json
and bad/*.json are at hand and written files go nowhere), with the tool first on PATH as
`norra-host`. Its standard output and standard error go to one pipe, so lines appear as they do
when the tool writes to a pipe: messages on stderr come at once, stdout when the tool ends. An
`include:` block holds the file, relative to the repository root. Neither the build directory nor
the scratch directory may show in the output: both are replaced by what a reader would see.
"""

from __future__ import annotations

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TESTDATA = Path("tools/norra-host/testdata")
MAN_PAGE = Path("docs/norra-host.1")
REGENERATE = "scripts/gen-docs.sh"

MARKER = re.compile(r"^<!-- (run|include):(.*?)(-->)?$")
FENCE = re.compile(r"^(`{3,})(.*)$")


class DocError(Exception):
    """A document or a run that the generator cannot turn into documentation."""


class Runner:
    """Runs command lines the way the documents show them: `norra-host` on PATH, in a scratch
    copy of the test data, with a fixed locale."""

    def __init__(self, tool: Path, root: Path, scratch: Path):
        self.tool = tool.resolve()
        self.root = root
        self.work = scratch / "work"
        shutil.copytree(root / TESTDATA, self.work)
        bin_dir = scratch / "bin"
        bin_dir.mkdir()
        (bin_dir / "norra-host").symlink_to(self.tool)
        self.env = {
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "LC_ALL": "C",
            "HOME": str(scratch),
            "COLUMNS": "100",
        }
        self.hidden = [(str(self.work) + "/", ""), (str(self.work), "."),
                       (str(bin_dir / "norra-host"), "norra-host"),
                       (str(self.tool), "norra-host")]

    def run(self, command: str) -> str:
        result = subprocess.run(["bash", "-c", command], cwd=self.work, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, timeout=120, check=False)
        text = result.stdout.decode("utf-8", errors="replace")
        # Statuses 0, 1 and 2 are the tool's own; anything else (a crash, a missing command)
        # must not end up in the documentation.
        if result.returncode not in (0, 1, 2):
            raise DocError(f"`{command}` ended with status {result.returncode}:\n{text}")
        for path, shown in self.hidden:
            text = text.replace(path, shown)
        return text


def run_block(runner: Runner, commands: list[str]) -> list[str]:
    lines: list[str] = []
    for i, command in enumerate(commands):
        if i:
            lines.append("")
        lines.append(f"$ {command}")
        lines.extend(runner.run(command).rstrip("\n").split("\n"))
    return [line.rstrip() for line in lines]


def include_block(root: Path, path: str) -> list[str]:
    file = root / path
    if not file.is_file():
        raise DocError(f"include: no file {path}")
    return file.read_text(encoding="utf-8").rstrip("\n").split("\n")


def regenerate_markdown(text: str, name: str, root: Path, runner: Runner) -> str:
    """The document with every marked block's fence rewritten from a fresh run."""
    lines = text.split("\n")
    out: list[str] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        match = MARKER.match(line)
        out.append(line)
        i += 1
        if not match:
            continue
        kind, rest, closed = match.group(1), match.group(2).strip(), match.group(3)
        body = [rest] if rest else []
        while not closed:
            if i == len(lines):
                raise DocError(f"{name}: the {kind} comment is not closed")
            line = lines[i]
            out.append(line)
            i += 1
            if line.strip().endswith("-->"):
                closed = True
                line = line.strip()[:-3]
            if line.strip():
                body.append(line.strip())
        if not body:
            raise DocError(f"{name}: an empty {kind} comment")
        if kind == "run":
            content = run_block(runner, body)
        else:
            if len(body) != 1:
                raise DocError(f"{name}: include names one file")
            content = include_block(root, body[0])
        fence, info = "```", ""
        if i < len(lines) and (opening := FENCE.match(lines[i])):
            fence, info = opening.group(1), opening.group(2)
            end = i + 1
            while end < len(lines) and lines[end] != fence:
                end += 1
            if end == len(lines):
                raise DocError(f"{name}: the block after the {kind} comment is not closed")
            i = end + 1
        while any(line.startswith(fence) for line in content):
            fence += "`"
        out.append(fence + info)
        out.extend(content)
        out.append(fence)
    return "\n".join(out)


# ----- the man page -------------------------------------------------------------------------------

def roff(text: str) -> str:
    """Text as roff: backslashes and hyphens escaped, no line starting as a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def description_column(lines: list[str]) -> int:
    """The column at which the help text starts its descriptions: where most entries, after a
    gap of two or more spaces, begin theirs."""
    starts = [m.end() for line in lines if (m := re.match(r"^  \S.*?\s{2,}(?=\S)", line))]
    return max(set(starts), key=starts.count) if starts else 0


def parse_help(text: str) -> dict:
    """Splits a help text into its description, usage line and named sections of entries
    (name, description). Lines that fit no entry become part of the description."""
    parsed = {"description": [], "usage": "", "sections": []}
    section = None
    lines = text.rstrip("\n").split("\n")
    column = description_column(lines)
    for line in lines:
        if not line.strip():
            continue
        if line.startswith("Usage:"):
            parsed["usage"] = line[len("Usage:"):].strip()
        elif re.match(r"^[A-Z][A-Za-z ]*:$", line):
            section = (line[:-1], [])
            parsed["sections"].append(section)
        elif section is not None and line.startswith("  "):
            if line.startswith(" " * 6) and section[1]:
                name, description = section[1][-1]
                section[1][-1] = (name, (description + " " + line.strip()).strip())
            else:
                name, _, description = line.strip().partition("  ")
                if not description and column and len(line) > column and line[column - 1] == " ":
                    name, description = line[:column], line[column:]
                section[1].append((name.strip(), description.strip()))
        else:
            parsed["description"].append(line.strip())
    return parsed


def man_entries(entries: list) -> list[str]:
    out = []
    for name, description in entries:
        out += [".TP", f"\\fB{roff(name)}\\fR", roff(description) if description else ""]
    return [line for line in out if line != ""]


def man_page(runner: Runner) -> str:
    top = parse_help(runner.run("norra-host --help"))
    version = runner.run("norra-host --version").strip()
    summary = top["description"][0] if top["description"] else "norra-host"
    summary = summary.removeprefix("norra-host:").strip().rstrip(".")
    commands = next((entries for title, entries in top["sections"] if title == "Subcommands"), [])

    out = [
        f'.\\" Generated by {REGENERATE} from the help texts of {version}; do not edit.',
        f'.TH NORRA\\-HOST 1 "" "{roff(version)}" "User Commands"',
        ".SH NAME",
        f"norra\\-host \\- {roff(summary)}",
        ".SH SYNOPSIS",
    ]
    helps = {name: parse_help(runner.run(f"norra-host {name} --help")) for name, _ in commands}
    for name, help_text in helps.items():
        out += [f"\\fB{roff(help_text['usage'] or 'norra-host ' + name)}\\fR", ".br"]
    out += ["\\fBnorra\\-host \\-V\\fR|\\fB\\-\\-version\\fR", ".SH DESCRIPTION"]
    out += [
        "\\fBnorra\\-host\\fR lays out the host bindings of a compiled graph (a JSON file, or the",
        "built\\-in example) in a host exchange window of 4 KiB pages, and shows every page, host",
        "packet and tile program of the layout, or why the graph cannot be laid out. It also",
        "plans, assembles and decodes single transfers, programs, instruction words and packet",
        "headers, and checks a layout byte by byte on a model of the host exchange.",
        ".PP",
        "Every integer option takes decimal or hex with a 0x (or 0X) prefix. Tables and documents go",
        "to standard output, refusals and other messages to standard error; \\- names standard input.",
    ]
    out += [".SH COMMANDS"]
    for name, description in commands:
        out += [f".SS {roff(name)}", roff(description)]
        help_text = helps[name]
        if help_text["usage"]:
            out += [".PP", f"Usage: \\fB{roff(help_text['usage'])}\\fR"]
        for title, entries in help_text["sections"]:
            out += [".PP", f"\\fI{roff(title)}\\fR", ".RS"]
            out += man_entries(entries)
            out += [".RE"]
    # Every other section of the tool's help, its exit statuses too, as the help states it.
    for title, entries in top["sections"]:
        if title != "Subcommands":
            out += [f".SH {roff(title.upper())}"] + man_entries(entries)
    out += [
        ".SH EXAMPLES",
        ".nf",
        ".RS",
        "norra\\-host layout",
        "norra\\-host layout graph.json \\-\\-programs",
        "norra\\-host layout graph.json \\-\\-json",
        "norra\\-host layout graph.json \\-\\-svg map.svg",
        "norra\\-host verify graph.json",
        "norra\\-host plan to\\-tile \\-\\-tile 5 \\-\\-tile\\-address 0x50000"
        " \\-\\-host\\-offset 4064 \\-\\-bytes 1200",
        "norra\\-host decode \\-\\-header 0xec028201 0x80000400",
        ".RE",
        ".fi",
        ".SH SEE ALSO",
        "\\fIdocs/norra\\-host.md\\fR (commands, glossary, refusals, page map),",
        "\\fIdocs/graph\\-format.md\\fR (the JSON formats).",
    ]
    return "\n".join(out) + "\n"


# ----- driver -------------------------------------------------------------------------------------

def documents(root: Path) -> list[Path]:
    return [Path("README.md")] + sorted(p.relative_to(root) for p in (root / "docs").glob("*.md"))


def generate(tool: Path, root: Path, scratch: Path) -> dict[Path, str]:
    """Every generated file (relative path -> new text)."""
    runner = Runner(tool, root, scratch)
    result = {}
    for doc in documents(root):
        text = (root / doc).read_text(encoding="utf-8")
        result[doc] = regenerate_markdown(text, str(doc), root, runner)
    result[MAN_PAGE] = man_page(runner)
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, type=Path, help="the built norra-host")
    parser.add_argument("--root", type=Path, default=REPO, help="the source tree (default: this one)")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; fail when a document differs from a fresh run")
    args = parser.parse_args()
    if not os.access(args.tool, os.X_OK):
        print(f"gen-docs: {args.tool} is not an executable norra-host", file=sys.stderr)
        return 2
    root = args.root.resolve()
    with tempfile.TemporaryDirectory(prefix="norra-docs-") as scratch:
        try:
            generated = generate(args.tool, root, Path(scratch))
        except (DocError, subprocess.TimeoutExpired, OSError) as error:
            print(f"gen-docs: {error}", file=sys.stderr)
            return 2
    drifted = []
    for path, text in generated.items():
        old = (root / path).read_text(encoding="utf-8") if (root / path).exists() else ""
        if old == text:
            continue
        drifted.append(path)
        if args.check:
            sys.stdout.writelines(difflib.unified_diff(
                old.splitlines(keepends=True), text.splitlines(keepends=True),
                f"{path} (in the tree)", f"{path} (from the tool)"))
        else:
            (root / path).write_text(text, encoding="utf-8")
            print(f"gen-docs: rewrote {path}")
    if args.check and drifted:
        print(f"\ngen-docs: {', '.join(map(str, drifted))} no longer match the tool's output.\n"
              f"Regenerate with `{REGENERATE}` (builds norra-host in build/dev and rewrites them),"
              " review `git diff` and commit.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
