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

# Throwaway certificates in DIR, each as NAME.pem, NAME.key and NAME.pfx
# (the pfx under the password in DIR/password): "signing" can sign code;
# "tls" (server authentication only) and "noeku" (no extended key usage)
# cannot; "tsa" stamps times.  The password holds what a shell or a
# command line would mangle.  And a minisign key pair without a password,
# DIR/minisign.key and DIR/minisign.pub.
password='pa$$ word;"x'\''y'
make_certs() {  # dir
  local dir=$1
  mkdir -p "$dir"
  printf '%s' "$password" >"$dir/password"
  cert() {
    local name=$1 args=() e
    shift
    for e in "$@"; do args+=(-addext "$e"); done
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.pem" \
      -days 3650 -subj "/CN=Throwaway $name" "${args[@]}" 2>/dev/null &&
    openssl pkcs12 -export -in "$dir/$name.pem" -inkey "$dir/$name.key" -out "$dir/$name.pfx" \
      -passout "file:$dir/password"
  }
  cert signing "extendedKeyUsage=critical,codeSigning" "keyUsage=critical,digitalSignature" &&
  cert tls "extendedKeyUsage=serverAuth" "keyUsage=critical,digitalSignature" &&
  cert noeku "keyUsage=critical,digitalSignature" &&
  cert tsa "extendedKeyUsage=critical,timeStamping" "keyUsage=critical,digitalSignature" &&
  minisign -G -W -p "$dir/minisign.pub" -s "$dir/minisign.key" </dev/null >/dev/null
}

need_signing_tools() {
  local tool
  for tool in osslsigncode openssl minisign; do
    command -v "$tool" >/dev/null && continue
    [ "${CI:-}" = true ] && { echo "FAIL: no $tool"; exit 1; }
    echo "SKIP: no $tool (Debian package $tool)"
    exit 77
  done
}

# Puts recorders of their command lines in front of the tools that read
# a signing password; prints the PATH that has them.
recorded_path() {  # dir, file the command lines go to
  local tool real
  mkdir -p "$1"
  for tool in osslsigncode openssl minisign; do
    real=$(command -v "$tool")
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%q\nexec %q "$@"\n' "$2" "$real" >"$1/$tool"
    chmod 755 "$1/$tool"
  done
  echo "$1:$PATH"
}

# Returns once the background job PID has ended or a minute has passed,
# whichever comes first: the second of two releases starts then, so that on
# a busy machine the two overlap, while a time of day that leaked into their
# bytes still differs between them (by the minute at least, or by a whole
# release).
until_ended_or_a_minute() {  # pid
  local _
  for _ in $(seq 61); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 1
  done
}

osslsigncode_unsigned() {  # signed exe, unsigned copy to write
  osslsigncode remove-signature -in "$1" -out "$2" >/dev/null 2>&1
}

# What both checks that make releases start with: root, git and the
# signing tools, the Debian 11 root of release.root, an empty WORK and
# throwaway certificates in WORK/certs.  Sets version and certs.
start_release_check() {  # src, work, rootfs
  need_root
  need_git "$1"
  need_signing_tools
  [ -d "$3/build" ] || { echo "FAIL: no Debian 11 root at $3 (release.root)"; exit 1; }
  rm -rf "$2"
  mkdir -p "$2"
  version=$(version_of "$1")
  certs=$2/certs
  make_certs "$certs" || { echo "FAIL: could not make the throwaway certificates"; exit 1; }
}

# The archive names only what it holds: a path of the source tree that it
# lacks may stand only in a paragraph that says it is in the source tree,
# and every relative link leads to a file in it; a code block counts as
# part of the paragraph before it.  CHANGELOG.md is the source tree's
# history, as the archive's README says.
names_only_what_it_holds() {  # folder
  python3 - "$1" <<'PY'
import os, re, sys
root = sys.argv[1]
top = "app|log|process|files|common|platform|tools|scripts|tests|bench|cmake|docs|host"
ref = re.compile(r"(?<![\w./\\-])(?:%s)/[\w.*/-]*\w" % top)
link = re.compile(r"\]\(([^)#:\s]+)")
bad = []
for folder, _, names in os.walk(root):
    for name in names:
        path = os.path.join(folder, name)
        rel = os.path.relpath(path, root)
        if rel == "CHANGELOG.md" or not name.endswith((".md", ".h", ".cs", ".py", ".js")):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        previous = ""
        for para in re.split(r"\n\s*\n", text):
            # A code block belongs to the words that introduce it.
            context = previous + para if para.lstrip().startswith("```") else para
            previous = para
            for m in ref.findall(para):
                if not os.path.exists(os.path.join(root, m)) and "source tree" not in context:
                    bad.append("%s names %s" % (rel, m))
            for m in link.findall(para):
                if not os.path.exists(os.path.normpath(os.path.join(folder, m))):
                    bad.append("%s links to %s" % (rel, m))
for b in bad:
    print("FAIL: the archive lacks what it names: " + b)
sys.exit(1 if bad else 0)
PY
}
