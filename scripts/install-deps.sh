#!/usr/bin/env bash
# Installs every Debian and npm package the build, the run and the tests need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git curl ca-certificates
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libssl-dev
  libzip-dev zipcmp zipmerge ziptool zlib1g-dev libturbojpeg0-dev libhowardhinnant-date-dev tzdata
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev lld
  libx11-dev libxext-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  xvfb xauth x11-utils x11-xserver-utils x11-apps
  libboost-dev
  iproute2 procps psmisc openssl unzip zip
  nodejs npm chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# node and npm may come from outside Debian on some machines; keep whatever works.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page dependencies (vendor scripts for the pages, page-test tools), pinned by the lock file.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/display/package.json" ]; then
  if [ ! -d "$here/display/node_modules" ] || [ "$here/display/package-lock.json" -nt "$here/display/node_modules/.package-lock.json" ]; then
    (cd "$here/display" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  # The pages load their QR renderer and stream player from vendor/, never from a public CDN;
  # the display program stores this folder too, so it must be filled before cmake runs.
  vendor="$here/display/web/vendor"
  mkdir -p "$vendor"
  while read -r src dst; do
    if ! cmp -s "$here/display/node_modules/$src" "$vendor/$dst"; then
      cp "$here/display/node_modules/$src" "$vendor/$dst"
    fi
  done <<'VENDOR'
qr-code-styling/lib/qr-code-styling.js qr-code-styling.js
qr-code-styling/LICENSE qr-code-styling.LICENSE
hls.js/dist/hls.min.js hls.min.js
hls.js/LICENSE hls.js.LICENSE
VENDOR
fi
