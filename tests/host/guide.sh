#!/usr/bin/env bash
# What the guide tells a user about the helpers' packages, held to what
# the packages are:
# - no size of a shipped file in the papers a user reads (sizes change with
#   every release; the release prints them);
# - every require() of the Node helper names the npm package's own name;
# - the guide's pkg-config command, run as it stands against the C
#   package installed to a prefix, finds updater_host.h;
# - the guide's C# examples compile against host/csharp/UpdaterHost.cs, each
#   block as a method's body, with the `using` lines the guide itself gives
#   (the helper's namespace among them) and only System and System.IO added,
#   as any C# file has them; the names a block takes from its reader's
#   program (updaterPath, ShowMessage, Application) are declared around it.
#   guide.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -u
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
papers=("$src/docs/integrating.md" "$src/scripts/release-readme.md" "$src/host/README.md" "$src/README.md")

# A file's size is tens of kilobytes or more; a buffer's few thousand bytes
# (the updater's one read of 4096) are no size of a shipped file.
sizes=$(grep -HnoE '[0-9][0-9,.]* ?(KB|kB|KiB|MB|MiB)\b|[0-9]{1,3},[0-9]{3}(,[0-9]{3})* ?bytes\b|[0-9]{5,} ?bytes\b' "${papers[@]}")
[ -z "$sizes" ] && pass "the papers state no size" || fail "sizes stated: $(tr '\n' ' ' <<<"$sizes")"

name=$(sed -n 's/^  "name": "\([^"]*\)".*/\1/p' "$src/host/node/package.json")
requires=$(grep -ohE "require\('[^']*updater[-_]host[^']*'\)" "${papers[@]}" | sort | uniq -c)
if [ -z "$name" ]; then
  fail "host/node/package.json names no package"
elif [ -z "$requires" ]; then
  fail "the papers require() the Node helper nowhere: the check proves nothing"
elif [ "$(grep -vc "require('$name')" <<<"$requires")" -eq 0 ]; then
  pass "every require() of the Node helper names the package '$name': $(tr -s " \n" " " <<<"$requires")"
else
  fail "require() of the Node helper other than require('$name'): $(tr -s " \n" " " <<<"$requires")"
fi

prefix=$work/prefix
command=$(grep -oE 'PKG_CONFIG_PATH=<prefix>[^ `]* pkg-config --cflags updater-host' "$src/docs/integrating.md" | head -n1)
if [ -z "$command" ]; then
  fail "docs/integrating.md gives no 'PKG_CONFIG_PATH=<prefix>/... pkg-config --cflags updater-host'"
elif ! cmake --install "$build" --component host --prefix "$prefix" >"$work/install.log" 2>&1; then
  fail "the C package could not be installed: $(head -c 300 "$work/install.log")"
else
  path=${command%% *}
  path=${path#PKG_CONFIG_PATH=}
  path=${path/<prefix>/$prefix}
  cflags=$(env -u PKG_CONFIG_LIBDIR PKG_CONFIG_PATH="$path" pkg-config --cflags updater-host 2>&1)
  dir=$(sed -n 's/^-I\([^ ]*\).*/\1/p' <<<"$cflags")
  [ -n "$dir" ] && [ -f "$dir/updater_host.h" ] &&
    pass "the guide's pkg-config command finds updater_host.h: $command" ||
    fail "the guide's pkg-config command ($command) gave '$cflags'"
fi

mcs=$(command -v mcs)
if [ -z "$mcs" ]; then
  if [ "${CI:-}" = true ]; then fail "no mcs (mono-mcs) to compile the guide's C# examples"
  else echo "skip: no mcs (mono-mcs): the guide's C# examples are not compiled"; fi
else
  cs=$work/GuideExamples.cs
  awk '
    /^```csharp/ { inside = 1; n++; next }
    /^```/ { inside = 0; next }
    inside && /^using [A-Za-z.]+;/ { sub(/[ \t]*\/\/.*/, ""); usings[$0] = 1; next }
    inside { body[n] = body[n] "        " $0 "\n" }
    END {
      print "using System;\nusing System.IO;"
      for (u in usings) print u
      print "static class GuideExamples\n{"
      print "    static string updaterPath = \"u\", newFile = \"n\", appDir = \"a\", updaterDir = \"d\", updater = \"u\", me = \"m\";"
      print "    static void ShowMessage(string text) { Console.WriteLine(text); }"
      print "    static void WarnUser(string text) { Console.WriteLine(text); }"
      print "    static void StartIt() { }"
      print "    static class Application { public static string ExecutablePath = \"x\"; public static void Exit() { } }"
      for (i = 1; i <= n; i++) print "    static void Block" i "()\n    {\n" body[i] "    }"
      print "    static void Main() { Block1(); }\n}"
    }' "$src/docs/integrating.md" >"$cs"
  blocks=$(grep -c '^```csharp' "$src/docs/integrating.md")
  if [ "$blocks" -eq 0 ]; then
    fail "docs/integrating.md holds no C# example: the check proves nothing"
  elif "$mcs" -langversion:7 -nologo -target:exe -out:"$work/GuideExamples.exe" \
       "$src/host/csharp/UpdaterHost.cs" "$cs" >"$work/mcs.log" 2>&1; then
    pass "the guide's $blocks C# examples compile against UpdaterHost.cs"
  else
    fail "the guide's C# examples do not compile: $(grep -m3 'error' "$work/mcs.log" | tr '\n' ' ')"
  fi
fi

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
