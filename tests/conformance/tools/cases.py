#!/usr/bin/env python3
"""The conformance files' cases, for tools outside the C++ runner.

  cases.py convert [PATH ...]   Moves the transcript of each <name>.out beside a <name>.qv into the
                                program as its expectation lines and deletes the .out file
                                (PATH: files or folders; default: the whole suite).
  cases.py seeds DIR            Writes each case's program text to DIR/<area>_<name>_<n>.qv, for
                                the evaluation fuzzer's seed corpus (DIR is emptied first).

The format is the one tests/conformance/README.md describes; tests/cpp/conformance_test.cpp reads it
for the suite and is the reference: this reading only splits well-formed files into cases.
"""
import os
import sys

SUITE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKERS = (";; out:", ";; =>", ";; error:", ";; |")


def split_lines(text):
    # Only a line feed ends a line: the readable form of a string may hold other line breaks.
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def cases_of(text):
    """The program text of each case of a conformance file, in order, with its expectation lines."""
    cases = []
    source, block, ended = [], [], False
    for line in split_lines(text):
        is_result = line.startswith((";; =>", ";; error:"))
        if ended and not line.startswith(";; |"):
            cases.append(("".join(source), block))
            source, block, ended = [], [], False
        if is_result or line.startswith(";; out:") or (block and line.startswith(";; |")):
            block.append(line)
            ended = ended or is_result
        else:
            source.append(line + "\n")
    if ended:
        cases.append(("".join(source), block))
    return cases


def expectation_lines(transcript):
    """A .out transcript (printed lines, then "=> value" or "error: text", which may span lines)
    as the lines that state it inline."""
    lines = split_lines(transcript)
    ends = [i for i, line in enumerate(lines) if line.startswith(("=> ", "error: "))]
    if not ends:
        raise ValueError("no '=> ' or 'error: ' line")
    end = ends[-1]
    block = [";; out: " + line if line else ";; out:" for line in lines[:end]]
    block.append(";; " + lines[end])
    block += [";; | " + line if line else ";; |" for line in lines[end + 1:]]
    return block


def transcript_of(block):
    """The transcript an expectation block states: the inverse of expectation_lines."""
    out = []
    for line in block:
        if line.startswith(";; out:"):
            out.append(line[len(";; out: "):])
        elif line.startswith(";; |"):
            out.append(line[len(";; | "):])
        else:
            out.append(line[len(";; "):])
    return "\n".join(out) + "\n"


def convert(program):
    expected_file = program[:-len(".qv")] + ".out"
    if not os.path.exists(expected_file):
        return False
    with open(program, encoding="utf-8", newline="") as f:
        text = f.read()
    with open(expected_file, encoding="utf-8", newline="") as f:
        transcript = f.read()
    if any(line.lstrip().startswith(MARKERS) for line in split_lines(text)):
        raise SystemExit(f"{program}: already holds expectation lines; "
                         f"merge {expected_file} by hand")
    if not transcript.endswith("\n"):
        transcript += "\n"
    block = expectation_lines(transcript)
    if transcript_of(block) != transcript:
        raise SystemExit(f"{expected_file}: its transcript does not survive the conversion")
    if text and not text.endswith("\n"):
        text += "\n"
    converted = text + "\n".join(block) + "\n"
    cases = cases_of(converted)
    if len(cases) != 1 or cases[0][0] != text or transcript_of(cases[0][1]) != transcript:
        raise SystemExit(f"{program}: the converted file does not read back as one case")
    with open(program, "w", encoding="utf-8", newline="") as f:
        f.write(converted)
    os.remove(expected_file)
    return True


def programs_under(paths):
    for path in paths:
        if os.path.isdir(path):
            for folder, _, files in sorted(os.walk(path)):
                for name in sorted(files):
                    if name.endswith(".qv"):
                        yield os.path.join(folder, name)
        elif path.endswith(".qv"):
            yield path
        else:
            raise SystemExit(f"{path}: not a .qv file or a folder")


def main(argv):
    if len(argv) >= 1 and argv[0] == "convert":
        converted = [p for p in programs_under(argv[1:] or [SUITE]) if convert(p)]
        print(f"converted {len(converted)} programs")
        return 0
    if len(argv) == 2 and argv[0] == "seeds":
        out = argv[1]
        os.makedirs(out, exist_ok=True)
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))
        count = 0
        for program in programs_under([SUITE]):
            with open(program, encoding="utf-8", newline="") as f:
                cases = cases_of(f.read())
            stem = os.path.relpath(program, SUITE)[:-len(".qv")].replace(os.sep, "_")
            for n, (source, _) in enumerate(cases, 1):
                seed = os.path.join(out, f"{stem}_{n}.qv")
                with open(seed, "w", encoding="utf-8", newline="") as f:
                    f.write(source)
                count += 1
        if count == 0:
            raise SystemExit(f"no cases found below {SUITE}")
        print(f"{count} seeds in {out}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
