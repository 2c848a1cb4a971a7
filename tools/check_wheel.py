"""Usage: check_wheel.py --python PYTHON --venv DIR --reference PYTHON2 WHEEL

Checks a repaired wheel as a user gets it, and fails with the reason when any check fails:

- `auditwheel show` finds a manylinux policy for it;
- installed with pip, without a package index, into a fresh virtual environment DIR made from
  PYTHON, it runs examples/demo.py from a directory outside the source tree, in a mount namespace
  where the system's RE2 and ICU library files are empty (as on a machine without them);
- its extension and the libraries it carries need nothing beyond what every manylinux system has
  and what the wheel carries; ldd resolves RE2 and ICU inside the wheel, and the demonstration's
  process maps no RE2 or ICU library from anywhere else (and maps those of the wheel, so that the
  check saw them);
- the ICU data library it carries is the empty one of tools/icu_empty_data.c;
- tools/unicode_probe.py gives the same answers with it as with the module that PYTHON2 imports,
  which uses the system's ICU with its data: case mapping and the regular expressions' classes
  over every scalar value, and the characters of path names.
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
# What the manylinux policies let an extension need from the system.
SYSTEM_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2",
    "libpthread.so.0", "libdl.so.2", "librt.so.1",
}
# The libraries the wheel must hold rather than take from the system.
CARRIED = re.compile(r"lib(re2|icu[a-z]*)")
# tools/icu_empty_data.c makes a few kilobytes; ICU's own data library is some 30 MB.
EMPTY_DATA_MAX_BYTES = 64 * 1024

# Runs the demonstration, then reports which module it imported and what the process mapped.
DRIVER = """
import json, runpy, sys
runpy.run_path(sys.argv[1], run_name="__main__")
import quorvex
mapped = set()
with open("/proc/self/maps") as maps:
    for line in maps:
        fields = line.split(None, 5)
        if len(fields) == 6:
            mapped.add(fields[5].strip())
with open(sys.argv[2], "w") as out:
    json.dump({"module": quorvex.__file__, "mapped": sorted(mapped)}, out)
"""


class CheckFailed(Exception):
    pass


def run(cmd, **kw):
    done = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        raise CheckFailed(f"{' '.join(map(str, cmd))} failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def clean_env():
    """The environment without what would let the system's libraries or the source tree in."""
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME"):
        env.pop(name, None)
    return env


def needed(path):
    out = run(["readelf", "-d", str(path)])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def check_policy(wheel):
    out = run([sys.executable, "-m", "auditwheel", "show", str(wheel)])
    tag = re.search(r'is consistent with\s+the\s+following\s+platform\s+tag:\s+"(manylinux_\w+)"', out)
    if not tag or tag[1] not in wheel.name:
        raise CheckFailed(f"auditwheel finds no manylinux policy for {wheel.name}:\n{out}")
    print(f"  auditwheel: consistent with {tag[1]}")


def install(python, venv, wheel):
    run([str(ROOT / "tools/make_venv.sh"), "--fresh", python, str(venv)])
    vpy = venv / "bin/python"
    run([str(vpy), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
        env=clean_env())
    site = pathlib.Path(run([str(vpy), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).strip())
    return vpy, site


def check_libraries(site):
    extensions = sorted(site.glob("quorvex*.so"))
    if len(extensions) != 1:
        raise CheckFailed(f"expected one extension module in {site}, found {extensions}")
    extension = extensions[0]
    libs_dir = site / "quorvex.libs"
    carried = sorted(libs_dir.glob("*.so*")) if libs_dir.is_dir() else []
    carried_names = {lib.name for lib in carried}
    for elf in [extension, *carried]:
        for name in needed(elf):
            if name not in SYSTEM_LIBRARIES and name not in carried_names:
                raise CheckFailed(f"{elf.name} needs {name}, which neither the wheel nor every "
                                  "manylinux system has")
    resolved = re.findall(r"^\s*(\S+) => (\S+)", run(["ldd", str(extension)], env=clean_env()), re.M)
    from_wheel = set()
    for name, path in resolved:
        if CARRIED.match(name):
            if not pathlib.Path(path).resolve().is_relative_to(libs_dir.resolve()):
                raise CheckFailed(f"{extension.name} resolves {name} to {path}, outside the wheel")
            from_wheel.add(CARRIED.match(name)[1])
    if not {"re2", "icuuc", "icudata"} <= from_wheel:
        raise CheckFailed(f"ldd shows RE2 and ICU nowhere in the wheel: {resolved}")
    data = [lib for lib in carried if lib.name.startswith("libicudata")]
    if len(data) != 1 or data[0].stat().st_size > EMPTY_DATA_MAX_BYTES:
        raise CheckFailed(f"the wheel should carry the empty ICU data library, not {data}")
    for lib in carried:
        print(f"  carries {lib.name}: {lib.stat().st_size:,} bytes")
    return libs_dir


def system_copies():
    """The system's RE2 and ICU libraries, for the demonstration to run without them."""
    found = set()
    for pattern in ("libre2.so*", "libicu*.so*"):
        for folder in ("/usr/lib", "/usr/lib/x86_64-linux-gnu", "/usr/local/lib", "/lib64"):
            found.update(str(p.resolve()) for p in pathlib.Path(folder).glob(pattern))
    return sorted(found)


def without_system_copies(command):
    """`command` in a mount namespace of its own where the system's RE2 and ICU libraries are
    empty, as on a machine without them; `command` itself where no such namespace can be made
    (then the process's map below is the only witness)."""
    hidden = system_copies()
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if not hidden or probe.returncode != 0:
        print("  (the system's RE2 and ICU stay visible: no mount namespace here)")
        return command
    print(f"  the system's {len(hidden)} RE2 and ICU library files hidden from it")
    hide = 'for f in "$@"; do case "$f" in --) shift; break;; esac; ' \
           'mount --bind /dev/null "$f" || exit 97; shift; done; exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", hide, "sh",
            *hidden, "--", *command]


def check_demo(vpy, site, libs_dir):
    with tempfile.TemporaryDirectory() as away:
        report = pathlib.Path(away) / "report.json"
        print("  examples/demo.py from the installed wheel:")
        command = without_system_copies(
            [str(vpy), "-c", DRIVER, str(ROOT / "examples/demo.py"), str(report)])
        sys.stdout.flush()
        subprocess.run(command, cwd=away, env=clean_env(), check=True)
        result = json.loads(report.read_text())
    module = pathlib.Path(result["module"]).resolve()
    if not module.is_relative_to(site.resolve()):
        raise CheckFailed(f"the demonstration imported {module}, not the installed wheel")
    seen = set()
    for path in result["mapped"]:
        name = pathlib.Path(path).name
        carried = CARRIED.match(name)
        if carried or "icudt" in name:
            if not pathlib.Path(path).resolve().is_relative_to(libs_dir.resolve()):
                raise CheckFailed(f"the demonstration's process mapped {path}, outside the wheel")
            if carried:
                seen.add(carried[1])
    if not {"re2", "icuuc"} <= seen:
        raise CheckFailed(f"the demonstration's process maps no RE2 or ICU of the wheel: {seen}")
    print(f"  the demonstration's process maps RE2 and ICU from {libs_dir} only")


def check_unicode(vpy, reference):
    probe = str(ROOT / "tools/unicode_probe.py")
    with tempfile.TemporaryDirectory() as away:
        got = run([str(vpy), probe], cwd=away, env=clean_env()).splitlines()
        want = run([reference, probe], cwd=away, env=clean_env()).splitlines()
    if got != want or not got:
        differ = [w.split()[0] for g, w in zip(got, want) if g != w]
        raise CheckFailed(f"the wheel's Unicode behaviour differs from the system ICU's: {differ}\n"
                          f"wheel:\n{chr(10).join(got)}\nreference:\n{chr(10).join(want)}")
    print(f"  Unicode behaviour as with the system's ICU and its data ({len(got)} probes)")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--python", required=True, help="interpreter to make the fresh environment from")
    p.add_argument("--venv", required=True, type=pathlib.Path, help="where to make it")
    p.add_argument("--reference", required=True,
                   help="interpreter whose quorvex uses the system's ICU with its data")
    p.add_argument("wheel", type=pathlib.Path)
    args = p.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    wheel = args.wheel.resolve()
    print(f"checking {wheel.name} ({wheel.stat().st_size:,} bytes)")
    try:
        check_policy(wheel)
        vpy, site = install(args.python, args.venv.resolve(), wheel)
        libs_dir = check_libraries(site)
        check_demo(vpy, site, libs_dir)
        check_unicode(vpy, os.path.abspath(args.reference))
    except (CheckFailed, subprocess.CalledProcessError) as fault:
        print(f"wheel check FAILED: {fault}")
        return 1
    print("wheel check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
