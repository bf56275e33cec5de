#!/usr/bin/env bash
# One entry point for the README's commands.
#   tools/run.sh example   set up, build, run the worked example
#   tools/run.sh test      set up, build, run every test (GoogleTest via ctest, then pytest)
#   tools/run.sh build     set up and build only
#   tools/run.sh bench     set up, build in release mode and run the benchmarks
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmd="${1:-test}"
bash "$root/tools/setup.sh"
build="${TESSEL_BUILD_DIR:-$root/build}"
jobs="$(nproc)"

# Configures the build tree, then builds the given targets (every target when none is given).
configure() {
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
        -DPython_EXECUTABLE="$root/.venv/bin/python" "${launcher[@]}" >/dev/null
    if [ "$#" -gt 0 ]; then
        cmake --build "$build" -j "$jobs" --target "$@"
    else
        cmake --build "$build" -j "$jobs"
    fi
}

case "$cmd" in
    build)
        configure ;;
    example)
        # Only what the example needs: the two Python modules (and the core library they link),
        # or the C++ example when there are no Python modules; no tests, no benchmarks.
        if [ -f "$root/examples/ground_state.py" ] && [ -f "$root/src/Python/CMakeLists.txt" ]; then
            configure tessel arvane
            PYTHONPATH="$build/python" "$root/.venv/bin/python" "$root/examples/ground_state.py"
        else
            configure gate_tour
            "$build/examples/gate_tour"
        fi ;;
    test)
        configure
        ctest --test-dir "$build" --output-on-failure -j "$jobs"
        if compgen -G "$root/tests/python/test_*.py" >/dev/null; then
            # Exit code 5 means pytest collected no test, which is no failure here.
            rc=0
            PYTHONPATH="$build/python" "$root/.venv/bin/python" -m pytest -q "$root/tests/python" || rc=$?
            [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ] || exit "$rc"
        fi ;;
    bench)
        configure
        for b in "$build"/bench/bench_*; do [ -x "$b" ] && "$b"; done ;;
    *)
        echo "usage: tools/run.sh example|test|build|bench" >&2; exit 2 ;;
esac
