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
#   check_mingw.sh SOURCE_DIR WORK_DIR
set -u
src=$1 work=$2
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

# name | triple | toolchain file | names | what to build | the compiler it must take
cases="Debian names, i686|i686-w64-mingw32|mingw-i686.cmake|debian|probe|i686-w64-mingw32-g++-win32
plain names of the posix model, i686|i686-w64-mingw32|mingw-i686.cmake|posix|updater|i686-w64-mingw32-g++
Debian names, x86_64|x86_64-w64-mingw32|mingw-x86_64.cmake|debian|probe|x86_64-w64-mingw32-g++-win32
plain names of the posix model, x86_64|x86_64-w64-mingw32|mingw-x86_64.cmake|posix|probe|x86_64-w64-mingw32-g++"
# libsodium's source, fetched once with the whole PATH (apt, dpkg-source),
# kept beside the work folder across runs.
sodium=$(dirname "$work")/libsodium-source
"$src/scripts/fetch-libsodium" "$sodium" >"$(dirname "$work")/libsodium-fetch.log" 2>&1 ||
  { tail -n 20 "$(dirname "$work")/libsodium-fetch.log"; echo "FAIL: libsodium's source could not be fetched"; exit 1; }
n=0
while IFS='|' read -r name triple file names what compiler; do
  n=$((n + 1))
  bin=$work/$n/bin
  toolset "$bin" "$triple" "$names"
  if [ "$what" = updater ]; then
    source_dir=$src target=updater exe=updater.exe
    args=(-DUPDATER_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATER_LIBSODIUM_SOURCE="$sodium")
  else
    source_dir=$here/mingw_probe target=probe exe=probe.exe
    args=(-DCHECK_IMPORTS="$src/cmake/check-imports.cmake")
  fi
  if ! PATH=$bin cmake -S "$source_dir" -B "$work/$n/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$file" \
         "${args[@]}" >"$work/$n/log" 2>&1 ||
     ! PATH=$bin cmake --build "$work/$n/build" --target "$target" -j2 >>"$work/$n/log" 2>&1; then
    tail -n 20 "$work/$n/log"
    fail "$name: the build failed"
    continue
  fi
  took=$(sed -n 's/^MINGW_CXX:FILEPATH=//p' "$work/$n/build/CMakeCache.txt")
  dlls=$(imports "$bin/$triple-objdump" "$work/$n/build/$exe")
  if [ "$(basename "$took")" != "$compiler" ]; then
    fail "$name: took $took, not $compiler"
  elif grep -qi -e winpthread -e libgcc_s -e 'libstdc' <<<"$dlls"; then
    fail "$name: $exe imports $dlls"
  elif [ -z "$dlls" ]; then
    fail "$name: no imports read from $exe"
  else
    pass "$name: built with $compiler; $exe imports $dlls"
  fi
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
