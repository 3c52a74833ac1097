# Shared by the release checks (sourced): when they can run, how they
# report, and how they run scripts/release from a clean clone.

# The release builds its Linux binaries in a chroot, with mounts: root only.
# CI runs as root, so there a missing root is a failure, not a skip.
need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  if [ "${CI:-}" = true ]; then
    echo "FAIL: the release checks need root (debootstrap, chroot, mounts); CI runs as root"
    exit 1
  fi
  echo "SKIP: the release checks need root (debootstrap, chroot, mounts): run ctest -L release as root"
  exit 77
}

# A release is made from the committed tree, so the checks need git.
need_git() {  # source dir
  git -C "$1" rev-parse HEAD >/dev/null 2>&1 && return 0
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1 is not a git checkout, and a release is built from a commit"
    exit 1
  fi
  echo "SKIP: $1 is not a git checkout, and a release is built from a commit"
  exit 77
}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  [ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
  echo "all passed"
}

version_of() {  # source dir
  sed -n 's/^project(updater VERSION \([0-9][0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}

# Runs scripts/release of a fresh clone of SRC's HEAD, made at CLONE, into
# OUT/dist with OUT/build as its work folder; the rest of the arguments are
# the environment it runs in (umask=NNN sets the umask).  Its output goes to
# OUT/release.log; returns its exit code.
release_from_clone() {  # src clone out rootfs [VAR=value | umask=NNN]...
  local src=$1 clone=$2 out=$3 rootfs=$4
  shift 4
  local mask=022 env=()
  for a in "$@"; do
    case $a in
      umask=*) mask=${a#umask=} ;;
      *) env+=("$a") ;;
    esac
  done
  rm -rf "$clone" "$out"
  mkdir -p "$(dirname "$clone")" "$out"
  git clone -q --no-hardlinks "$src" "$clone" || return 1
  (cd "$clone" && umask "$mask" && env "${env[@]}" scripts/release \
    --out "$out/dist" --work "$out/build" --root "$rootfs") >"$out/release.log" 2>&1
}

# Compares two release folders byte for byte; on a difference, names the
# files and shows how the archives' listings differ.
same_release() {  # dist-a dist-b what
  local a=$1 b=$2 what=$3 f same=yes
  if [ "$(cd "$a" && ls)" != "$(cd "$b" && ls)" ]; then
    fail "$what: different files: $(cd "$a" && ls | tr '\n' ' ')/ $(cd "$b" && ls | tr '\n' ' ')"
    return
  fi
  for f in $(cd "$a" && ls); do
    cmp -s "$a/$f" "$b/$f" && continue
    same=no
    fail "$what: $f differs"
    case $f in
      *.zip | *.whl) diff <(unzip -Zl "$a/$f" | sed 1d) <(unzip -Zl "$b/$f" | sed 1d) | head -n 20 ;;
      *.tar.gz | *.tgz) diff <(tar -tvzf "$a/$f") <(tar -tvzf "$b/$f") | head -n 20 ;;
      *) diff "$a/$f" "$b/$f" | head -n 20 ;;
    esac
  done
  [ "$same" = no ] || pass "$what: the same $(cd "$a" && ls | wc -l) files, byte for byte"
}
