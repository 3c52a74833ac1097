#!/usr/bin/env bash
# The MinGW-w64 toolchain files with the compiler names that distributions
# ship, each case in a PATH that holds only those names:
# - Debian's: <triple>-g++-win32 beside -posix and the plain name; the
#   win32 thread model is taken (a small probe program: the updater built
#   so is every Windows build of the suite);
# - plain names only, of the posix thread model (as Fedora ships them):
#   the updater still builds, and imports no DLL of MinGW's runtime;
# the same for the 64-bit toolchain file (the probe), and the import check
# itself refuses an exe that needs libwinpthread-1.dll.
# Given the suite's Windows build (WINDOWS_BUILD, Debian's names), the
# posix model does not compile the updater a second time: it checks every
# source of updater.exe and handle.exe as the configure compiles them,
# warnings as errors (-fsyntax-only: what differs between the models is
# the headers and the runtime, not the code generator), and links both
# programs by the project's own link rules from the objects of that build,
# which is what puts its runtime, winpthread and all, into the exe.
#   check_mingw.sh SOURCE_DIR WORK_DIR [WINDOWS_BUILD]
set -u
src=$1 work=$2 shared=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
for t in i686 x86_64; do
  command -v "$t-w64-mingw32-g++-posix" >/dev/null && command -v "$t-w64-mingw32-g++-win32" >/dev/null &&
    continue
  [ "${CI:-}" = true ] && { echo "FAIL: no MinGW-w64 for $t with both thread models"; exit 1; }
  echo "SKIP: needs Debian's MinGW-w64 compilers for $t of both thread models (g++-mingw-w64)"
  exit 77
done
rm -rf "$work"
mkdir -p "$work"

# A folder of programs standing for one distribution's MinGW-w64: plain
# binutils names, and the compilers under the names given.
toolset() {  # folder, triple, thread model to link the plain names to, or "debian"
  local dir=$1 triple=$2 model=$3 tool
  mkdir -p "$dir"
  # bash, realpath and cat for scripts/fetch-libsodium, which the configure
  # runs and which finds the source fetched below already there.
  for tool in cmake make bash realpath cat; do ln -sf "$(command -v $tool)" "$dir/$tool"; done
  for tool in windres objdump ar ranlib as ld strip nm dlltool; do
    ln -sf "$(command -v "$triple-$tool")" "$dir/$triple-$tool"
  done
  for tool in g++ gcc gcc-ar gcc-ranlib; do
    if [ "$model" = debian ]; then
      ln -sf "$(command -v "$triple-$tool-win32")" "$dir/$triple-$tool-win32"
      ln -sf "$(command -v "$triple-$tool-posix")" "$dir/$triple-$tool-posix"
      ln -sf "$(command -v "$triple-$tool-posix")" "$dir/$triple-$tool"
    else
      ln -sf "$(command -v "$triple-$tool-$model")" "$dir/$triple-$tool"
    fi
  done
}

imports() { "$1" -p "$2" | sed -n 's/.*DLL Name: //p' | tr '\n' ' '; }

# The shared build's objects of the updater and of handle.exe, and the
# libraries their links name.
shared_parts="CMakeFiles/updater.dir CMakeFiles/updater_main.dir CMakeFiles/updater_runtime.dir
  tools/CMakeFiles/handle_windows.dir libupdater_logic.a libplatform_win32.a libupdater_signature.a
  libsodium.a"
have_shared() {
  local part
  [ -n "$shared" ] || return 1
  for part in $shared_parts; do [ -e "$shared/$part" ] || return 1; done
}

# Every compile command of the two programs' objects (the configure's
# compile_commands.json) run with -fsyntax-only in place of its object;
# prints each file that fails or warns.
# Debian's own Python: a version manager's shim on PATH needs more than the toolset.
python=$(PATH=/usr/bin:/bin command -v python3)
syntax_only() {  # build folder (PATH holds the toolset)
  "$python" - "$1/compile_commands.json" <<'PY'
import json, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
objects = re.compile(r"(^|/)CMakeFiles/(updater|updater_main|updater_runtime|updater_logic|updater_signature|platform_win32|handle_windows)\.dir/")
checks = []
for entry in json.load(open(sys.argv[1])):
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    if "-o" not in words or not objects.search(words[words.index("-o") + 1]):
        continue
    at = words.index("-o")
    words = words[:at] + words[at + 2:]
    # Without the precompiled headers that the build puts first: each file
    # must still include what it uses.
    pch = {i for i, w in enumerate(words[:-1]) if w == "-include" and words[i + 1].endswith("cmake_pch.hxx")}
    words = [w for i, w in enumerate(words)
             if i not in pch and i - 1 not in pch and w not in ("-c", "-Winvalid-pch")]
    checks.append((entry, words + ["-fsyntax-only"]))
def check(job):
    entry, command = job
    run = subprocess.run(command, cwd=entry["directory"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    return entry["file"], run.returncode, run.stdout
bad = 0
with ThreadPoolExecutor(max_workers=2) as pool:
    for name, code, output in pool.map(check, checks):
        if code != 0 or output.strip():
            bad += 1
            print("%s:\n%s" % (name, output))
print("%d sources checked, %d failed" % (len(checks), bad))
sys.exit(1 if bad or not checks else 0)
PY
}

# The two programs linked by the configure's own link rules, as make runs
# them, from the shared build's objects.
link_shared() {  # build folder, toolset folder
  local b=$1 part
  for part in $shared_parts; do
    (cd "$shared" && find "$part" \( -name '*.obj' -o -name '*.res' -o -name '*.a' \) -exec cp --parents -t "$b/" {} +) ||
      return 1
  done
  (cd "$b" && PATH=$2 cmake -E cmake_link_script CMakeFiles/updater.dir/link.txt --verbose=1) &&
    (cd "$b/tools" && PATH=$2 cmake -E cmake_link_script CMakeFiles/handle_windows.dir/link.txt --verbose=1)
}

# name | triple | toolchain file | names | what to build | the compiler it must take
cases="Debian names, i686|i686-w64-mingw32|mingw-i686.cmake|debian|probe|i686-w64-mingw32-g++-win32
plain names of the posix model, i686|i686-w64-mingw32|mingw-i686.cmake|posix|updater|i686-w64-mingw32-g++
Debian names, x86_64|x86_64-w64-mingw32|mingw-x86_64.cmake|debian|probe|x86_64-w64-mingw32-g++-win32
plain names of the posix model, x86_64|x86_64-w64-mingw32|mingw-x86_64.cmake|posix|probe|x86_64-w64-mingw32-g++"
# libsodium's source, fetched once with the whole PATH (apt, dpkg-source),
# kept beside the work folder across runs.
# The shared build's, where it has one: a fresh clone then fetches it once.
sodium=$(dirname "$work")/libsodium-source
[ -n "$shared" ] && [ -f "$shared/libsodium-source/VERSION" ] && sodium=$shared/libsodium-source
"$src/scripts/fetch-libsodium" "$sodium" >"$(dirname "$work")/libsodium-fetch.log" 2>&1 ||
  { tail -n 20 "$(dirname "$work")/libsodium-fetch.log"; echo "FAIL: libsodium's source could not be fetched"; exit 1; }
n=0
while IFS='|' read -r name triple file names what compiler; do
  n=$((n + 1))
  bin=$work/$n/bin
  toolset "$bin" "$triple" "$names"
  exes=probe.exe
  if [ "$what" = updater ]; then
    source_dir=$src target=updater exes="updater.exe tools/handle.exe"
    args=(-DUPDATER_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATER_LIBSODIUM_SOURCE="$sodium"
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
  else
    source_dir=$here/mingw_probe target=probe
    args=(-DCHECK_IMPORTS="$src/cmake/check-imports.cmake")
  fi
  b=$work/$n/build
  if ! PATH=$bin cmake -S "$source_dir" -B "$b" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$file" \
         "${args[@]}" >"$work/$n/log" 2>&1; then
    tail -n 20 "$work/$n/log"
    fail "$name: the configure failed"
    continue
  fi
  how=built
  if [ "$what" = updater ] && have_shared; then
    how="checked (-fsyntax-only) and linked from $shared's objects"
    if ! PATH=$bin syntax_only "$b" >>"$work/$n/log" 2>&1; then
      grep -v '^\[' "$work/$n/log" | tail -n 40
      fail "$name: the updater's sources do not compile cleanly"
      continue
    fi
    if ! link_shared "$b" "$bin" >>"$work/$n/log" 2>&1; then
      tail -n 20 "$work/$n/log"
      fail "$name: the link failed"
      continue
    fi
  elif ! PATH=$bin cmake --build "$b" --target "$target" -j2 >>"$work/$n/log" 2>&1; then
    tail -n 20 "$work/$n/log"
    fail "$name: the build failed"
    continue
  fi
  took=$(sed -n 's/^MINGW_CXX:FILEPATH=//p' "$b/CMakeCache.txt")
  if [ "$(basename "$took")" != "$compiler" ]; then
    fail "$name: took $took, not $compiler"
    continue
  fi
  for exe in $exes; do
    dlls=$(imports "$bin/$triple-objdump" "$b/$exe")
    if grep -qi -e winpthread -e libgcc_s -e 'libstdc' <<<"$dlls"; then
      fail "$name: $exe imports $dlls"
    elif [ -z "$dlls" ]; then
      fail "$name: no imports read from $exe"
    elif ! out=$(cmake -DOBJDUMP="$bin/$triple-objdump" -DEXE="$b/$exe" -P "$src/cmake/check-imports.cmake" 2>&1); then
      fail "$name: check-imports.cmake refuses $exe: $out"
    else
      pass "$name: $how with $compiler; $exe imports $dlls"
    fi
  done
done <<<"$cases"

# The check after every link refuses what it is there to refuse.
printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$work/threads.cpp"
i686-w64-mingw32-g++-posix -static-libgcc -static-libstdc++ "$work/threads.cpp" -o "$work/threads.exe"
if out=$(cmake -DOBJDUMP=i686-w64-mingw32-objdump -DEXE="$work/threads.exe" \
           -P "$src/cmake/check-imports.cmake" 2>&1); then
  fail "check-imports.cmake passed an exe that imports $(imports i686-w64-mingw32-objdump "$work/threads.exe")"
elif tr -s ' \n' '  ' <<<"$out" | grep -q 'imports libwinpthread-1.dll from MinGW'; then
  pass "check-imports.cmake refuses an exe that imports libwinpthread-1.dll"
else
  fail "check-imports.cmake failed without naming libwinpthread-1.dll: $out"
fi

finish
