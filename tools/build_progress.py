"""Usage: build_progress.py LOG COMMAND...

Runs a build command that speaks verbosely (pip -v over scikit-build-core, which runs CMake and
Ninja), keeps all it says in LOG and prints only how far it has got: the build's phases, and the
compiled files in steps of a tenth. When the command fails, the end of its output follows, so
that the reason shows without opening LOG. Answers the command's exit status.
"""

import os
import pathlib
import re
import subprocess
import sys

NINJA_STEP = re.compile(r"^\[(\d+)/(\d+)\] ")
# scikit-build-core announces its phases with lines of this prefix.
PHASE = "*** "
TAIL_LINES = 60


def main():
    log_path = pathlib.Path(sys.argv[1])
    command = sys.argv[2:]
    log_path.parent.mkdir(parents=True, exist_ok=True)
    shown_tenth = -1
    # pip writes to a pipe in blocks unless told otherwise, and the progress would come at the end.
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    with log_path.open("w", buffering=1) as log, subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
        env=env,
    ) as child:
        for line in child.stdout:
            log.write(line)
            # pip indents what the build backend says.
            line = line.strip()
            step = NINJA_STEP.match(line)
            if step and int(step[1]) > 0:
                done, total = int(step[1]), int(step[2])
                tenth = done * 10 // total
                if tenth > shown_tenth:
                    shown_tenth = tenth
                    print(f"    {done}/{total} build steps done", flush=True)
            elif line.startswith(PHASE):
                print("  " + line[len(PHASE):], flush=True)
                shown_tenth = -1
            elif line.startswith("Successfully installed"):
                print("  " + line, flush=True)
    status = child.returncode
    if status != 0:
        lines = log_path.read_text(errors="replace").splitlines()
        print("\n".join(lines[-TAIL_LINES:]))
        print(f"failed (exit status {status}): {' '.join(command)}\nits whole output: {log_path}")
    return status


if __name__ == "__main__":
    sys.exit(main())
