#!/usr/bin/env bash
# The helper packages of a release, each installed as its users install it,
# from the file in dist/ and nowhere else, then driven through real runs of
# the updater by tests/host/drive.sh:
# - Node.js: npm install of the tarball, offline, into a project; required
#   by its name;
# - Python: the wheel, pip-installed offline into a virtual environment of
#   Debian's Python; imported as updater_host;
# - C/C++: the tarball unpacked as a prefix; a CMake project that calls
#   find_package(UpdaterHost CONFIG) and links UpdaterHost::updater_host,
#   and a compile with pkg-config's flags.
# Each installed helper must be byte for byte the source tree's, which the
# host tests read every sample log with: the drive here leaves that table
# out (each start of a host costs a second) and checks the rest.
#   check_packages.sh SOURCE_DIR DIST WORK_DIR UPDATER_DIR APPS_DIR HOST_SAMPLES
set -u
src=$1 dist=$2 work=$3 updater_dir=$4 apps_dir=$5 samples=$6
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
version=$(version_of "$src")
if [ ! -f "$dist/SHA256SUMS" ]; then
  # release.reproducible makes the release; where it skipped, so does this.
  [ "$(id -u)" -eq 0 ] || [ "${CI:-}" = true ] || { echo "SKIP: no release in $dist (needs root)"; exit 77; }
  echo "FAIL: no release in $dist (release.reproducible)"
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"
drive=$src/tests/host/drive.sh
# The test hosts run from a copy outside the source tree, where the path to
# host/ that they fall back on leads nowhere: only the installed package can
# be what they load.
hosts=$work/elsewhere/hosts
mkdir -p "$hosts"
cp "$src/tests/host/host_node.js" "$src/tests/host/host_py.py" "$hosts/"

drive_host() {  # name, installed helper, the source's, host command...
  local name=$1 installed=$2 source=$3
  shift 3
  if ! cmp -s "$installed" "$source"; then
    fail "$name: the installed $installed is not the source tree's $source"
  elif "$drive" native "$work/drive-$name" "$updater_dir" "$apps_dir" --no-reader --samples "$samples" \
         -- "$@" >"$work/drive-$name.log" 2>&1; then
    pass "$name: drive.sh passed ($(grep -c '^ok:' "$work/drive-$name.log") checks)"
  else
    grep '^FAIL' "$work/drive-$name.log"
    fail "$name: drive.sh failed (log: $work/drive-$name.log)"
  fi
}

# ---- Node.js -------------------------------------------------------------------
node_package() {
  tgz=$dist/updater-host-$version.tgz
  project=$work/node-app
  mkdir -p "$project"
  printf '{"name": "an-app", "version": "1.0.0", "private": true}\n' >"$project/package.json"
  if (cd "$project" && npm install --offline --no-audit --no-fund "$tgz") >"$work/npm.log" 2>&1; then
    resolved=$(cd "$project" && node -p "require.resolve('updater-host')")
    installed=$(node -p "require('$project/node_modules/updater-host/package.json').version")
    [ "$resolved" = "$project/node_modules/updater-host/updater-host.js" ] ||
      fail "node: require('updater-host') resolves to $resolved"
    [ "$installed" = "$version" ] || fail "node: the package says version $installed, not $version"
    HOST_NODE_MODULE=updater-host NODE_PATH=$project/node_modules drive_host node \
      "$project/node_modules/updater-host/updater-host.js" "$src/host/node/updater-host.js" \
      node "$hosts/host_node.js"
  else
    cat "$work/npm.log"
    fail "node: npm install $tgz failed"
  fi
}

# ---- Python --------------------------------------------------------------------
python_package() {
  whl=$dist/updater_host-$version-py3-none-any.whl
  python=/usr/bin/python3
  venv=$work/venv
  if "$python" -m venv "$venv" >"$work/venv.log" 2>&1 &&
     "$venv/bin/pip" install --no-index --no-deps --disable-pip-version-check "$whl" >>"$work/venv.log" 2>&1; then
    at=$(cd / && "$venv/bin/python" -c 'import updater_host; print(updater_host.__file__)' 2>&1)
    case $at in
      "$venv"/lib/python3*/site-packages/updater_host.py) ;;
      *) fail "python: updater_host imported from $at, not the virtual environment" ;;
    esac
    installed=$("$venv/bin/pip" show updater-host 2>/dev/null | sed -n 's/^Version: //p')
    [ "$installed" = "$version" ] || fail "python: the wheel says version $installed, not $version"
    # drive.sh resolves the host's program through its links, which would
    # leave the environment for the Python it links to.
    printf '#!/bin/sh\nexec %q "$@"\n' "$venv/bin/python" >"$work/venv-python"
    chmod 755 "$work/venv-python"
    drive_host python "$at" "$src/host/python/updater_host.py" "$work/venv-python" "$hosts/host_py.py"
  else
    cat "$work/venv.log"
    fail "python: pip install $whl into a virtual environment failed"
  fi
}

# ---- C and C++ -----------------------------------------------------------------
c_package() {
  prefix=$work/prefix
  mkdir -p "$prefix"
  tar -xzf "$dist/updater-host-c-$version.tar.gz" -C "$prefix"
  prefix=$prefix/updater-host-c-$version
  consumer=$work/consumer
  if cmake -S "$here/consumer" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" \
       -DUPDATER_HOST_VERSION="$version" -DHOST_SOURCE="$src/tests/host/host_as_c.c" \
       >"$work/consumer.log" 2>&1 &&
     cmake --build "$consumer" >>"$work/consumer.log" 2>&1; then
    grep -q "UpdaterHost $version from $prefix/share/cmake/UpdaterHost" "$work/consumer.log" ||
      fail "c: find_package did not take the unpacked package: $(grep UpdaterHost "$work/consumer.log")"
    drive_host c-cmake "$prefix/include/updater_host.h" "$src/host/c/updater_host.h" "$consumer/host_as_c"
  else
    cat "$work/consumer.log"
    fail "c: a CMake project could not build against find_package(UpdaterHost CONFIG)"
  fi
  export PKG_CONFIG_PATH=$prefix/share/pkgconfig
  read -r -a cflags <<<"$(pkg-config --cflags updater-host)"
  if [ "$(pkg-config --modversion updater-host 2>&1)" != "$version" ]; then
    fail "c: pkg-config gives version $(pkg-config --modversion updater-host 2>&1), not $version"
  elif cc -std=c99 -pedantic -Werror -Wall "${cflags[@]}" \
         "$src/tests/host/host_as_c.c" -o "$work/host_pkgconfig" 2>"$work/pkgconfig.log"; then
    out=$("$work/host_pkgconfig" outcome "$work/no-such-log.txt")
    [ "$(head -n1 <<<"$out")" = "no log" ] && pass "c: built with pkg-config's flags, and runs" ||
      fail "c: the pkg-config build read '$out' from a missing log"
  else
    cat "$work/pkgconfig.log"
    fail "c: host_as_c.c does not build with pkg-config --cflags updater-host"
  fi
}

# The three are installed and driven side by side, each in folders of its
# own: a drive mostly waits (for its hosts, the updater, the application),
# and one after another they waited minutes.  Each part's lines come out
# whole, in this order, and its failures count.
side_by_side() {  # functions
  local part
  for part in "$@"; do
    ( failures=0; "$part"; echo "$failures" >"$work/$part.failures" ) >"$work/$part.out" 2>&1 &
  done
  wait
  for part in "$@"; do
    cat "$work/$part.out"
    if [ -s "$work/$part.failures" ]; then
      failures=$((failures + $(cat "$work/$part.failures")))
    else
      fail "$part ended before it said how it went"
    fi
  done
}
side_by_side node_package python_package c_package

finish
