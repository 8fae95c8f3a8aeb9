#!/usr/bin/env bash
# Builds tellon with AddressSanitizer and UndefinedBehaviorSanitizer into its own virtual environment
# and runs the whole test suite under it. Any sanitizer report fails the run.
#
#   tools/sanitize.sh                                # whole suite but the companion_only tests
#   tools/sanitize.sh tests/test_properties.py -x    # extra arguments go to pytest
#   tools/sanitize.sh -n 4                           # four workers instead of one per processor (or 2.5 GB)
#   TELLON_SANITIZE_ALL=1 tools/sanitize.sh          # the companion_only and companion_mostly tests as well
#
# Tests marked companion_only never call the native module, and those marked companion_mostly call it
# only for small runs on the way to their figures, files, stores, clusters or command lines (each such
# call is made by other tests too); under the preloaded runtimes they would mostly check the
# uninstrumented libraries (GDAL, Zarr, Dask, matplotlib) slowly.
# The environment lives in build/venv-sanitize (TELLON_SANITIZE_VENV overrides) and is rebuilt each
# run; TELLON_SANITIZE_REBUILD=0 reuses the one built last time.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${TELLON_SANITIZE_VENV:-build/venv-sanitize}

if [ "${TELLON_SANITIZE_REBUILD:-1}" != 0 ] || [ ! -x "$venv/bin/python" ]; then
    rm -rf "$venv"
    python3 -m venv "$venv"
    "$venv/bin/pip" install -q -C cmake.define.TELLON_SANITIZE=ON ".[test]"
fi

# The interpreter itself is not instrumented, so the runtimes must be loaded before anything else.
runtimes=""
for lib in libasan.so libubsan.so; do
    path=$(gcc -print-file-name="$lib")
    if [ ! -e "$path" ]; then
        echo "sanitize.sh: $lib not found (gcc -print-file-name=$lib gave '$path')" >&2
        exit 2
    fi
    runtimes="$runtimes $path"
done

selection=(-m "not companion_only and not companion_mostly")

# One pytest-xdist worker per processor this process may run on, but no more than one per 2.5 GB of
# the memory available: under the sanitizers a worker holds about 1.2 GB and the processes its tests
# start up to 1.7 GB more (one took 3.7 GB, when eleven workers on a machine of 24 GB left 1.2 GB free).
available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
workers=$(( available_kb * 2 / (5 * 1024 * 1024) ))
[ "$workers" -le "$(nproc)" ] || workers=$(nproc)
[ "$workers" -ge 1 ] || workers=1
[ "${TELLON_SANITIZE_ALL:-0}" = 0 ] || selection=()

# Reports go to files as well: pytest's output capture would swallow a report on stderr when the
# process aborts.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
# Leak detection stays off: the interpreter keeps its own allocations until exit. Allocation
# failures come back as null (std::bad_alloc, hence MemoryError) instead of aborting. Python
# objects go through malloc so that use after free of a Python object is seen too.
env LD_PRELOAD="${runtimes# }" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:log_path=$logs/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    PYTHONMALLOC=malloc \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" "${selection[@]}" "$@" || status=$?

if compgen -G "$logs/*" > /dev/null; then
    echo "sanitize.sh: sanitizer reports:" >&2
    cat "$logs"/* >&2
    [ "$status" -ne 0 ] || status=1
fi
exit "$status"
