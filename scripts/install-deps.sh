#!/usr/bin/env bash
# Installs the Debian packages that building and running the client needs (.ci/packages).
#   scripts/install-deps.sh           those only
#   scripts/install-deps.sh --tests   also what the tests, sanitizers, fuzzers and benchmarks
#                                     need (.ci/packages-tests)
# The lists hold one package a line; "#" starts a comment.
set -euo pipefail
cd "$(dirname "$0")/.."
lists=(.ci/packages)
case "${1:-}" in
  "") ;;
  --tests) lists+=(.ci/packages-tests) ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
mapfile -t packages < <(sed 's/#.*//' "${lists[@]}" | awk 'NF { print $1 }')

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

# The benchmark starts a private nginx of its own; Debian's package would also start a system
# web server on port 80 and enable it at every boot. When this script is the one installing
# it (an nginx already there is the owner's), a policy-rc.d keeps its service from starting,
# and it is disabled afterwards. A policy-rc.d already in place (containers have one) stays.
policy=/usr/sbin/policy-rc.d
new_nginx=false
if printf '%s\n' "${packages[@]}" | grep -qx 'nginx-light' && ! installed nginx-common; then
  new_nginx=true
  if [ ! -e "$policy" ]; then
    trap '$SUDO rm -f "$policy"' EXIT
    # Called as "policy-rc.d [--quiet] nginx start" (invoke-rc.d) or "nginx.service start".
    printf '%s\n' '#!/bin/sh' '# Left by an interrupted scripts/install-deps.sh of Zelto: remove it.' \
      'while [ "${1#--}" != "$1" ]; do shift; done' \
      'case "$1" in nginx|nginx.service) exit 101 ;; esac' 'exit 0' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
fi

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${packages[@]}"

if $new_nginx; then
  if command -v systemctl >/dev/null; then
    $SUDO systemctl disable --quiet nginx.service  # the init script's links too
  else
    $SUDO update-rc.d nginx disable
  fi
fi
