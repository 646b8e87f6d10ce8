#!/usr/bin/env bash
# The Python tests of the module's objects used after unlink, stop or the
# daemon's end, under AddressSanitizer: the module built with it into
# build/python-asan/ (the areas below it as they are), its runtime preloaded
# into Debian's interpreter. Leak checks are off: the interpreter keeps much
# of what it allocates until the process ends.
#   tools/asan_pytest.sh [pytest arguments]   (default: the use-after cases)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD=${ORVIK_BUILD_DIR:-$PWD/build}
cmake -S . -B "$BUILD" -DORVIK_PYTHON_ASAN=ON >/dev/null
cmake --build "$BUILD" -j "${ORVIK_JOBS:-4}" --target orvik_native_asan orvik-test-webservice
[ $# -gt 0 ] || set -- tests/python/test_daemon.py -k "kept or dropped or unlink or stop"
# libstdc++ goes with it: the interpreter does not load it before the
# sanitizer looks for its throw to intercept.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path="${ASAN_LOG:-/tmp/orvik-asan}" \
  PYTHONPATH="$BUILD/python-asan" ORVIK_TEST_WEBSERVICE="$BUILD/tests/webservice/orvik-test-webservice" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
