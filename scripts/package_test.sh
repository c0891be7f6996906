#!/usr/bin/env bash
# Builds the Debian package and checks it as an operator would use it, on this (throwaway)
# machine as root: installs it with apt-get, runs lintian, verifies the installed unit with
# systemd-analyze, checks the installed example configuration with -check, captures as the
# unprivileged user with only CAP_NET_RAW using the installed program, then purges it.
#   scripts/package_test.sh [build directory]     default: build-package
# The directory is handed to scripts/package.sh: scripts/test.sh names its test tree, built
# with the package's flags, so the package is not built a second time. The capture step
# needs that tree's e2e test binary (tests/e2e/e2e_test, else build/tests/e2e/e2e_test) and
# DOZ_TEST_NATS_URL (a running nats-server); it is skipped without them.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build-package}"
E2E="$BUILD/tests/e2e/e2e_test"
[ -x "$E2E" ] || E2E=build/tests/e2e/e2e_test

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test.sh: installs a package, run it as root" >&2
  exit 1
fi

if dpkg-query -W -f='${Status}' dozorovudid 2>/dev/null | grep -q "install ok installed"; then
  echo "package_test.sh: dozorovudid is installed here already; not replacing it" >&2
  exit 1
fi

bash scripts/package.sh "$BUILD"
DEB=$(ls -t dist/dozorovudid_*_amd64.deb | head -n 1)

echo "== cmake --install installs what the package holds"
STAGE=$(mktemp -d)
DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null
installed_files=$(cd "$STAGE" && find . -type f | sort)
packaged_files=$(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ {print $6}' | sort)
rm -rf "$STAGE"
if [ "$installed_files" != "$packaged_files" ]; then
  diff <(echo "$installed_files") <(echo "$packaged_files") >&2 || true
  exit 1
fi

installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q dozorovudid >/dev/null || true
  fi
}
trap cleanup EXIT

echo "== lintian $DEB"
# Errors fail the build; warnings are printed for the record.
lintian --fail-on error --no-tag-display-limit "$DEB"

echo "== apt-get install $DEB"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "./$DEB"
installed=1

for f in /usr/bin/dozorovudid /usr/bin/dozorovudid-tap /lib/systemd/system/dozorovudid@.service \
         /etc/dozorovudid/example.toml /usr/share/doc/dozorovudid/README.md \
         /usr/share/man/man1/dozorovudid.1.gz; do
  [ -e "$f" ] || { echo "package_test.sh: $f is missing" >&2; exit 1; }
done
id dozorovudid
[ "$(stat -c '%U:%G %a' /etc/dozorovudid)" = "root:dozorovudid 2750" ]
[ "$(stat -c '%U:%G %a' /etc/dozorovudid/example.toml)" = "root:dozorovudid 640" ]
grep -qx /etc/dozorovudid/example.toml /var/lib/dpkg/info/dozorovudid.conffiles

echo "== reinstall keeps an edited configuration and its permissions"
echo "# edited by the administrator" >> /etc/dozorovudid/example.toml
DEBIAN_FRONTEND=noninteractive dpkg -i "$DEB" >/dev/null
grep -qx "# edited by the administrator" /etc/dozorovudid/example.toml
[ "$(stat -c '%U:%G %a' /etc/dozorovudid)" = "root:dozorovudid 2750" ]
[ "$(stat -c '%U:%G %a' /etc/dozorovudid/example.toml)" = "root:dozorovudid 640" ]

echo "== systemd-analyze verify"
# A template is verified through an instance; the instance file stands in a scratch
# directory next to a copy of the template.
UNITS=$(mktemp -d)
cp /lib/systemd/system/dozorovudid@.service "$UNITS/"
ln -s dozorovudid@.service "$UNITS/dozorovudid@example.service"
# Unknown keys and bad values are only warnings to systemd-analyze; any message fails here.
verify_out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  "$UNITS/dozorovudid@example.service" 2>&1) || { echo "$verify_out" >&2; exit 1; }
rm -rf "$UNITS"
if [ -n "$verify_out" ]; then
  echo "$verify_out" >&2
  exit 1
fi

echo "== dozorovudid -check as the service user"
setpriv --reuid=dozorovudid --regid=dozorovudid --init-groups \
  /usr/bin/dozorovudid -check -config /etc/dozorovudid/example.toml

if [ -x "$E2E" ] && [ -n "${DOZ_TEST_NATS_URL:-}" ]; then
  echo "== capture as nobody with CAP_NET_RAW, installed program"
  DOZ_TEST_SENSOR=/usr/bin/dozorovudid "$E2E" --gtest_filter='NonRootCapture.*:CheckOption.*'
else
  echo "== capture as nobody: skipped (no $E2E or no DOZ_TEST_NATS_URL)"
fi

echo "== apt-get purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q dozorovudid
installed=0
for f in /usr/bin/dozorovudid /etc/dozorovudid /var/lib/dozorovudid; do
  if [ -e "$f" ]; then echo "package_test.sh: $f is left after purge" >&2; exit 1; fi
done
if dpkg-statoverride --list /etc/dozorovudid >/dev/null; then
  echo "package_test.sh: the permission override is left after purge" >&2
  exit 1
fi
echo "package test passed"
