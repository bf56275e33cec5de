#!/usr/bin/env bash
# Installs what the build and the tests need and is quick when everything is already there:
# Debian packages for the toolchain and C++ libraries, and a virtual environment (.venv) with
# the Python packages. Safe to run again at any time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(cmake ninja-build g++ pkg-config libeigen3-dev libfmt-dev libgtest-dev libgmock-dev
              libbenchmark-dev libomp-dev ccache python3-venv python3-dev)
missing=()
for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python="${PYTHON:-python3}"
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
    echo "setup: creating $venv"
    "$python" -m venv "$venv"
fi
# pybind11 stays on the 2.13 series: the 3.x series renders argument types differently in the
# signatures of the modules' docstrings (and changes their argument converters).
py_packages=("pybind11>=2.13,<3" "numpy" "pytest" "scikit-build-core>=0.10")
if ! "$venv/bin/python" - "${py_packages[@]}" <<'PY' 2>/dev/null
import sys
from importlib.metadata import version, PackageNotFoundError
from packaging.requirements import Requirement
for req in map(Requirement, sys.argv[1:]):
    try:
        if not req.specifier.contains(version(req.name)):
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
then
    echo "setup: installing Python packages"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q "${py_packages[@]}"
fi
