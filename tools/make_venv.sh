#!/usr/bin/env bash
# Usage: tools/make_venv.sh [--fresh] PYTHON DIR
# Makes DIR a virtual environment of the interpreter PYTHON, with pip in it. An existing one is
# kept when it was made from that interpreter and its pip runs, unless --fresh is given.
# Debian's own interpreter has its venv module's pip (ensurepip) in the package python3-venv,
# which is installed when making the environment fails for want of it.
set -euo pipefail
fresh=""
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi
python="$1"
dir="$2"

if ! command -v "$python" >/dev/null && [ "$python" = python3 ]; then
  echo "installing Debian's python3"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3 python3-venv >/dev/null
fi

fingerprint='import sys; print(sys.base_prefix, sys.version)'
want="$("$python" -c "$fingerprint")"
if [ -z "$fresh" ] && [ "$("$dir/bin/python" -c "$fingerprint" 2>/dev/null)" = "$want" ] &&
   "$dir/bin/python" -m pip --version >/dev/null 2>&1; then
  exit 0
fi

echo "making the virtual environment $dir from $(command -v "$python") ($("$python" -c 'import platform; print(platform.python_version())'))"
rm -rf "$dir"
if ! "$python" -m venv "$dir" >/dev/null 2>&1 || ! "$dir/bin/python" -m pip --version >/dev/null 2>&1; then
  echo "installing Debian's python3-venv, which holds the venv module's pip"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-venv >/dev/null
  rm -rf "$dir"
  "$python" -m venv "$dir"
fi
