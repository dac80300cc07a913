#!/usr/bin/env bash
# Installs the Debian packages Mivo needs to build and test, when any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev libfmt-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libutf8proc-dev libssh-dev libsqlite3-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  openssh-server openssh-sftp-server openssh-client sudo fish tmux procps ripgrep ccache
  clang-19 libclang-rt-19-dev llvm help2man dpkg-dev file
  nodejs bubblewrap
)
# npm installs the reference MCP servers the tests run. Some Node.js builds bring their own npm
# and conflict with Debian's package, so it is only installed when the command is missing.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
