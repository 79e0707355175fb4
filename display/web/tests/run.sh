#!/usr/bin/env bash
# Runs every page test: unit tests of the page scripts in jsdom, the browser tests in headless
# Chromium against a fake service, then the end-to-end tests against the real service and display
# program (ORVEK_BUILD_DIR: their build folder, default build/; ORVEK_SERVICE_BIN: a service program
# from another build). Exits non-zero on any failure. `run.sh unit browser` runs only the groups
# named (unit, browser, system).
set -euo pipefail
display=$(cd "$(dirname "$0")/../.." && pwd)
cd "$display"

missing=()
[ -d node_modules/jsdom ] && [ -d node_modules/playwright-core ] || missing+=("npm packages (node_modules)")
[ -f web/vendor/qr-code-styling.js ] || missing+=("web/vendor/qr-code-styling.js")
[ -x "${ORVEK_CHROMIUM:-/usr/bin/chromium}" ] || missing+=("chromium")
if ((${#missing[@]})); then
  echo "page tests: missing ${missing[*]}; run scripts/install-deps.sh first" >&2
  exit 1
fi

# Arguments choose the groups to run (unit, browser, system); none runs all three.
groups=("$@")
((${#groups[@]})) || groups=(unit browser system)
wanted() { [[ " ${groups[*]} " == *" $1 "* ]]; }

status=0
if wanted unit; then
  echo "--- page unit tests (jsdom)"
  node --test web/tests/unit/ || status=1
fi
if wanted browser; then
  echo "--- page browser tests (chromium)"
  node --test --test-concurrency=2 web/tests/browser/ || status=1
fi
if wanted system; then
  echo "--- end-to-end page tests (the real service and display program; they fail when either is not built)"
  node --test --test-concurrency=1 web/tests/system/ || status=1
fi
exit "$status"
