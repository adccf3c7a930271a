#!/bin/bash
# The Debian package as a packager builds it: from a reused build tree the
# same as from a fresh one. Then as a packager's user meets it: built with CPack,
# installed into this machine with dpkg, a real program run through the
# installed launcher in a private /dev/shm, then removed again. And the
# source package in debian/, as a Debian packager builds it. As root only:
# elsewhere it is skipped, and under CI that is a failure.
# Packages: base.txt packaging.txt
set -euo pipefail
cd "$QUOLLEX_ROOT"

echo "--- shellcheck"
git ls-files '*.sh' scripts/demo scripts/test scripts/install-deps .ci/run |
  xargs shellcheck

echo "--- as a packager builds: reused and fresh trees, the source package"
sh packaging/tests/packager-test.sh "$QUOLLEX_BUILD_ROOT/packager"

echo "--- the guide's quick start as written, and every output the documents quote"
# The replica of a snap's rules and a private /dev/shm for the commands: the
# test launcher, built on its own.
cmake -S testbox -B "$QUOLLEX_BUILD_ROOT/docs-testbox" >/dev/null
cmake --build "$QUOLLEX_BUILD_ROOT/docs-testbox" -j "$QUOLLEX_JOBS" >/dev/null
QUOLLEX_JOBS=$QUOLLEX_JOBS python3 packaging/tests/doc-output-test.py "$QUOLLEX_ROOT" --literal \
  cmake "$QUOLLEX_BUILD_ROOT/docs-testbox/testbox"

echo "--- the installed package"
if [ "$(id -u)" -ne 0 ]; then
  echo "package stage: needs root to install the package"
  [ "${CI:-}" != true ] || exit 1
  exit 0
fi
sh packaging/tests/installed-test.sh "$QUOLLEX_BUILD_ROOT/package"

echo "--- the Debian source package: dpkg-buildpackage, lintian --pedantic, installed"
sh packaging/tests/debian-package-test.sh "$QUOLLEX_BUILD_ROOT/debian"
