# Shared by the ship checks (sourced): what they read of a PE image.  Each
# caller defines fail(), which prints a rule broken and marks the check.

# The import tables, one "DLL name|function" line per import (and one
# "DLL name|" per DLL), from objdump -p's text.
pe_imports() {  # objdump -p text
  awk '
    /^The Import Tables/ { inside = 1; next }
    inside && /^[^ \t]/ { inside = 0 }
    !inside { next }
    /DLL Name:/ { dll = $NF; print dll "|"; next }
    dll != "" && /^\t[0-9a-f]+\t/ { print dll "|" $NF }
  ' <<<"$1"
}

# Sets `dlls` to the DLLs that the imports name, one a line; a DLL whose
# lower-case name matches none of the allowed patterns is a rule broken,
# "imports from <DLL>" and why.
check_dlls() {  # imports, allowed patterns (blank-separated globs), why
  local dll pattern matched allowed
  read -ra allowed <<<"$2"
  dlls=$(cut -d'|' -f1 <<<"$1" | sort -uf)
  [ -n "$dlls" ] || fail "no import table found"
  while IFS= read -r dll; do
    [ -n "$dll" ] || continue
    matched=no
    for pattern in "${allowed[@]}"; do
      # shellcheck disable=SC2053  # the pattern is a glob
      [[ ${dll,,} == $pattern ]] && matched=yes
    done
    [ "$matched" = yes ] || fail "imports from $dll$3"
  done <<<"$dlls"
}

# Sets `elements` to the manifest (RT_MANIFEST, id 1) as the resource
# reader gives it, one line per element whatever the manifest's own layout;
# empty, and the rule broken, when there is none.
read_manifest() {  # reader, exe
  local manifest
  elements=
  manifest=$("$1" "$2" manifest)
  case $? in
  0) elements=$(tr -d '\r\n' <<<"$manifest" | sed 's/</\n</g') ;;
  1) fail "no RT_MANIFEST resource with id 1" ;;
  *) fail "cannot read the resources: $manifest" ;;
  esac
}

# Sets `info` to the version resource as the reader gives it
# ("fixed.FileVersion=...", "Key=Value" lines); empty, and the rule broken,
# when there is none.
read_version() {  # reader, exe
  info=$("$1" "$2" version)
  case $? in
  0) ;;
  1) info=; fail "no version resource" ;;
  *) fail "cannot read the version resource: $info"; info= ;;
  esac
}
