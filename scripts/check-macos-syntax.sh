#!/usr/bin/env bash
# Compiles every source file a macOS build compiles as macOS would see it,
# with clang and libc++ and no Apple SDK: syntax and types only. The file
# list and each file's flags come from a tree configured as Apple
# (-DAPPLE=ON, so the build picks the *_macos.cpp forms itself); each file
# is then parsed with __APPLE__ and __MACH__ defined, __linux__ and
# _GNU_SOURCE undefined, against tests/macos/include, which declares the
# Darwin, Mach and CoreFoundation calls the sources use, covers where
# Darwin's C library differs from glibc's, and poisons Linux-only names.
#
#   scripts/check-macos-syntax.sh                  every file
#   scripts/check-macos-syntax.sh --as SOURCE FILE FILE compiled with SOURCE's flags
#   scripts/check-macos-syntax.sh --configure-only  the tree and its generated headers
#
# BRV_MACOS_TREE names the configured tree (default build-macos), JOBS the
# parallel compiles (default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${BRV_MACOS_TREE:-$root/build-macos}
jobs=${JOBS:-2}

# The Linux stand-ins that a macOS build replaces by what has no form here
# (the launcher's window is WKWebView on macOS).
no_macos_form=(
  launcher/src/desktop/webview_gtk.cpp
)

if [ ! -f "$tree/compile_commands.json" ] || [ "$root/CMakeLists.txt" -nt "$tree/compile_commands.json" ] ||
   [ -n "$(find "$root" -path "$tree" -prune -o -name CMakeLists.txt -newer "$tree/compile_commands.json" -print -o \
           -name '*.cmake' -newer "$tree/compile_commands.json" -print | head -1)" ]; then
  mkdir -p "$tree"
  cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/clang-libcxx.cmake" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DAPPLE=ON -DBRV_BENCH=OFF > "$tree/configure.log" 2>&1 ||
    { cat "$tree/configure.log"; exit 1; }
  touch "$tree/compile_commands.json"
fi
# The headers the build generates (compiled shaders), which the sources
# include.
generated=$(ninja -C "$tree" -t targets all | sed -n 's/: CUSTOM_COMMAND$//p' |
            grep -E '^(runtime|launcher)/src/.*/generated/.*\.(h|inc)$' || true)
if [ -n "$generated" ]; then
  # shellcheck disable=SC2086
  ninja -C "$tree" -j "$jobs" $generated > "$tree/generated.log" 2>&1 || { cat "$tree/generated.log"; exit 1; }
fi

# The target's processor when its C library headers are installed (the
# ARM64 build installs them), with Apple silicon's features (an M1 is the
# least a macOS arm64 build assumes); the host's otherwise. Headers of
# libraries installed for the host alone (the launcher's) come after the
# target's own.
target=()
if [ -f /usr/include/aarch64-linux-gnu/bits/wordsize.h ]; then
  target=(--target=aarch64-linux-gnu -mcpu=apple-m1 -idirafter "/usr/include/$(gcc -dumpmachine)")
else
  echo "note: no arm64 C library headers here; checking on the host's processor"
fi

[ "${1:-}" = "--configure-only" ] && exit 0
export BRV_ROOT=$root BRV_TREE=$tree BRV_JOBS=$jobs
export BRV_TARGET="${target[*]:-}" BRV_NO_FORM="${no_macos_form[*]}"
exec python3 - "$@" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys, time

root, tree = os.environ["BRV_ROOT"], os.environ["BRV_TREE"]
jobs = int(os.environ["BRV_JOBS"])
target = os.environ["BRV_TARGET"].split()
no_form = {os.path.join(root, f) for f in os.environ["BRV_NO_FORM"].split()}
product = tuple(os.path.join(root, p) + "/" for p in ("runtime/src", "launcher/src", "coopproto/src", "inigrammar", "gamelock/src"))
macos = ["-fsyntax-only", "-D__APPLE__=1", "-D__MACH__=1", "-U__linux__", "-U__linux", "-Ulinux", "-U__gnu_linux__",
         "-U_GNU_SOURCE", "-D_DEFAULT_SOURCE", "-isystem", os.path.join(root, "tests/macos/include"),
         "-Wno-unused-command-line-argument"]

def sources(entry):
    """The product files an entry compiles: itself, or a merged file's includes."""
    f = entry["file"]
    if not f.startswith(tree + "/"):
        return [f]
    if not os.path.exists(f):
        return None  # generated at build time
    out = []
    for line in open(f):
        m = re.match(r'#include "(.*)"', line)
        if m:
            out.append(os.path.normpath(os.path.join(os.path.dirname(f), m.group(1))))
    return out

def flags(entry):
    args = shlex.split(entry["command"])
    kept, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD", "-gsplit-dwarf") or a == entry.get("merged", entry["file"]):
            pass
        else:
            kept.append(a)
    return ["clang++"] + target + kept + macos

db = json.load(open(os.path.join(tree, "compile_commands.json")))
units, skipped, by_source = [], [], {}
for e in db:
    out = re.search(r" -o (\S+)", e["command"]).group(1)
    files = sources(e)
    if files is None:
        skipped.append(os.path.relpath(e["file"], tree) + " (generated at build time)")
        continue
    if not files or not all(f.startswith(product) for f in files) or re.search(r"(^|/)(tests|bench)/", out):
        continue
    for f in files:
        by_source.setdefault(f, e)
    if any(f in no_form for f in files):
        # A merged file holding a stand-in: its other files one by one.
        for f in files:
            if f in no_form:
                skipped.append(os.path.relpath(f, root) + " (no macOS form)")
            else:
                units.append((f, dict(e, file=f, merged=e["file"])))
        continue
    units.append((" ".join(os.path.relpath(f, root) for f in files) if len(files) == 1 else e["file"], e))

def compile_one(name, entry, path=None):
    cmd = flags(entry) + [path or entry["file"]]
    if path:
        cmd[1:1] = ["-iquote", os.path.dirname(entry["file"])]
    r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
    return name, r.returncode, r.stderr

args = sys.argv[1:]
if args[:1] == ["--as"]:
    if len(args) != 3:
        sys.exit("usage: check-macos-syntax.sh --as SOURCE FILE")
    orig = os.path.abspath(args[1])
    entry = by_source.get(orig)
    if entry is None:
        sys.exit(f"{args[1]}: not a source of the macOS build")
    if entry["file"] != orig:
        entry = dict(entry, file=orig, merged=entry["file"])
    _, rc, err = compile_one(args[2], entry, os.path.abspath(args[2]))
    sys.stderr.write(err)
    sys.exit(1 if rc else 0)

start = time.time()
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, rc, err in pool.map(lambda u: compile_one(*u), units):
        if rc:
            failed += 1
            print(f"FAIL {os.path.relpath(name, tree if name.startswith(tree) else root)}")
            print(err)
covered = len({f for f in by_source} - no_form)
for s in skipped:
    print(f"not checked: {s}")
print(f"{len(units)} units, {covered} sources, {failed} failed, {time.time() - start:.0f} s on {jobs} jobs")
sys.exit(1 if failed else 0)
PY
