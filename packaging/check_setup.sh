#!/usr/bin/env bash
# Runs `dozorovudid -config FILE -check` on one of the set-ups in packaging/setups, as the
# service would before it starts. The state directory that the package and the unit provide
# (/var/lib/dozorovudid) stands in a scratch directory here, since the check requires the
# directory of StateFile to exist. A key the sensor does not know, or a file that selects no
# source, fails too: the check only warns about those.
#   check_setup.sh path/to/dozorovudid path/to/setup.toml
set -euo pipefail
SENSOR="$1"
SETUP="$2"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
sed "s#/var/lib/dozorovudid/#$WORK/#g" "$SETUP" >"$WORK/$(basename "$SETUP")"
"$SENSOR" -config "$WORK/$(basename "$SETUP")" -check >"$WORK/out" 2>"$WORK/err" || {
  cat "$WORK/err" >&2
  echo "check_setup.sh: $SETUP does not pass -check" >&2
  exit 1
}
if grep -E "unknown key|selects no source" "$WORK/err" >&2; then
  echo "check_setup.sh: $SETUP: -check warns of a mistake in the file" >&2
  exit 1
fi
