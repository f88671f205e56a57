#!/usr/bin/env python3
"""Writes a program's manual page (man(7) roff) from its own --help text, at build time.

The help texts are the one description of each program's command line; this turns their layout
into roff so the manual pages cannot drift from them:

  usage: PROG ...            -> SYNOPSIS (a line that begins with PROG again starts a second form)
  a paragraph before sections -> DESCRIPTION
  "Heading:" and its entries  -> a section of that name; "  TERM   description" entries, a term
                                 alone on its line with the description below, continuation lines
                                 indented deeper
  paragraphs after sections   -> NOTES

With --commands, the entries of the "Commands:" section are replaced by one subsection per command,
each from `PROG help COMMAND` (what `PROG COMMAND --help` prints).

Writes OUTPUT and OUTPUT.gz (gzip -9, no name or time stamp inside, as Debian installs pages).
"""

import argparse
import datetime
import gzip
import os
import re
import subprocess
import sys

HEADING = re.compile(r"^([A-Za-z][A-Za-z ]*):$")


class HelpText:
    def __init__(self):
        self.synopsis = []  # one string per form
        self.description = []  # paragraphs
        self.sections = []  # (title, [(term, description)])
        self.notes = []  # paragraphs


def parse_help(text, prog):
    help_text = HelpText()
    lines = text.rstrip("\n").split("\n")
    i = 0
    if lines and lines[0].startswith("usage: "):
        help_text.synopsis.append(lines[0][len("usage: "):].strip())
        i = 1
        while i < len(lines) and lines[i].strip():
            stripped = lines[i].strip()
            if stripped.startswith(prog + " "):
                help_text.synopsis.append(stripped)
            else:
                help_text.synopsis[-1] += " " + stripped
            i += 1

    paragraph = []
    section = None  # (title, entries) being read

    def end_paragraph():
        if paragraph:
            target = help_text.notes if help_text.sections else help_text.description
            target.append(" ".join(line.strip() for line in paragraph))
            paragraph.clear()

    for line in lines[i:]:
        if not line.strip():
            end_paragraph()
            continue
        heading = HEADING.match(line)
        if heading:
            end_paragraph()
            section = (heading.group(1), [])
            help_text.sections.append(section)
            continue
        if line.startswith(" "):
            if section is None:
                # Entries without a heading (the help of one command).
                section = ("", [])
                help_text.sections.append(section)
            section[1].append(line)
            continue
        section = None
        paragraph.append(line)
    end_paragraph()
    help_text.sections = [(title, parse_entries(lines)) for title, lines in help_text.sections]
    return help_text


def parse_entries(lines):
    """(term, description) pairs from the indented lines of one section."""
    indents = [len(line) - len(line.lstrip(" ")) for line in lines]
    entry_indent = min(indents)
    deeper = [indent for indent in indents if indent > entry_indent]
    # The column where descriptions start: where the continuation lines start (the most common).
    column = max(set(deeper), key=deeper.count) if deeper else None
    entries = []
    for line, indent in zip(lines, indents):
        if indent > entry_indent and entries:
            entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
            continue
        if column and len(line) > column and line[column - 1] == " " and line[column] != " ":
            # A term that fills its column up to the description: split at the column.
            term, description = line[:column].strip(), line[column:].strip()
        else:
            parts = re.split(r" {2,}", line.strip(), maxsplit=1)
            term, description = parts[0], parts[1] if len(parts) > 1 else ""
        entries.append([term, description])
    return [(term, description) for term, description in entries]


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def line_safe(text):
    # A line that begins with a period or an apostrophe would be read as a request.
    return "\\&" + text if text.startswith((".", "'")) else text


def format_term(term):
    """Options in bold, metavariables (capitals) in italics, command words in bold."""
    out = []
    for token in re.split(r"(\s+|[\[\]|,]|\.\.\.)", term):
        if not token or token.isspace() or token in "[]|," or token == "...":
            out.append(escape(token) if token else "")
            continue
        if token.startswith("-"):
            name, eq, value = token.partition("=")
            out.append("\\fB" + escape(name) + "\\fR")
            if eq:
                out.append("=\\fI" + escape(value) + "\\fR")
        elif re.fullmatch(r"[A-Z][A-Z0-9_-]*", token):
            out.append("\\fI" + escape(token) + "\\fR")
        else:
            out.append("\\fB" + escape(token) + "\\fR")
    return "".join(out)


def run(program, *args):
    result = subprocess.run([program, *args], capture_output=True, text=True, timeout=30,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        sys.exit(f"help_to_roff: {program} {' '.join(args)} exited with {result.returncode}: {result.stderr}")
    return result.stdout


def roff_entries(entries):
    out = []
    for term, description in entries:
        out.append(".TP")
        out.append(line_safe(format_term(term)))
        out.append(line_safe(escape(description)) if description else ".br")
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the built program to run")
    parser.add_argument("--name", required=True, help="the program's name in the page")
    parser.add_argument("--section", required=True)
    parser.add_argument("--whatis", required=True, help="the one-line description of NAME")
    parser.add_argument("--source", required=True, help='e.g. "tle-automation 1.0.0"')
    parser.add_argument("--manual", default="")
    parser.add_argument("--commands", action="store_true",
                        help="one subsection per command, from PROG help COMMAND")
    parser.add_argument("--see-also", default="", help='e.g. "tle-ctl(1),tle-sim(1)"')
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    prog = args.name
    help_text = parse_help(run(args.program, "--help"), prog)
    if not help_text.synopsis:
        sys.exit(f"help_to_roff: {args.program} --help does not begin with 'usage: '")

    # The page's date: the build's SOURCE_DATE_EPOCH when set (a reproducible build), else none.
    date = ""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        stamp = int(os.environ["SOURCE_DATE_EPOCH"])
        date = datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).strftime("%Y-%m-%d")
    manual = args.manual or ("System Administration" if args.section == "8" else "User Commands")

    out = [f'.TH {escape(prog.upper())} {args.section} "{date}" "{escape(args.source)}" "{manual}"',
           ".\\\" Generated from the program's --help text; edit the help text, not this page.",
           ".SH NAME", f"{escape(prog)} \\- {escape(args.whatis)}", ".SH SYNOPSIS"]
    for i, form in enumerate(help_text.synopsis):
        if i:
            out.append(".br")
        words = form.split(" ", 1)
        out.append(line_safe(format_term(words[0]) + (" " + format_term(words[1]) if len(words) > 1 else "")))
    if help_text.description:
        out.append(".SH DESCRIPTION")
        for i, paragraph in enumerate(help_text.description):
            if i:
                out.append(".PP")
            out.append(line_safe(escape(paragraph)))
    for title, entries in help_text.sections:
        out.append(f".SH {escape(title.upper())}")
        if args.commands and title.lower() == "commands":
            seen = []
            for term, _ in entries:
                word = term.split()[0]
                if word not in seen:
                    seen.append(word)
            for word in seen:
                command_help = parse_help(run(args.program, "help", word), prog)
                own = [entry for title2, entries2 in command_help.sections if title2 == "" for entry in entries2]
                if not own:
                    sys.exit(f"help_to_roff: {args.program} help {word} shows no entry of its own")
                out.append(f".SS {escape(word)}")
                out.extend(roff_entries(own))
        else:
            out.extend(roff_entries(entries))
    if help_text.notes:
        out.append(".SH NOTES")
        for i, paragraph in enumerate(help_text.notes):
            if i:
                out.append(".PP")
            out.append(line_safe(escape(paragraph)))
    if args.see_also:
        out.append(".SH SEE ALSO")
        refs = []
        for ref in args.see_also.split(","):
            name, _, section = ref.strip().partition("(")
            refs.append(f"\\fB{escape(name)}\\fR({section}")
        out.append(",\n".join(refs))

    page = "\n".join(out) + "\n"
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)
    # gzip -9n: no file name and a zero time stamp, so the same page gives the same bytes.
    with open(args.output + ".gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
            gz.write(page.encode("utf-8"))


if __name__ == "__main__":
    main()
