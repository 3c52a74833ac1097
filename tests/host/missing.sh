#!/bin/sh
# A host helper's test whose language tool is not installed: skipped (77),
# but failed under CI, where scripts/test-all installs it.
echo "$1 is not installed: install it (scripts/test-all does) to test this helper"
[ "${CI:-}" = true ] && exit 1
exit 77
