# The entry points of the README: `make demo` (an example fit and prediction), `make test` and
# `make sanitize`. Each sets up CPython 3.13, its environment and the Python packages it needs; each is
# idempotent.
SHELL   := /bin/bash
PY      := .venv/bin/python
JOBS    := $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: setup install test sanitize demo bench dev clean

setup:
	@bash scripts/setup_env.sh

# Installs the extension into .venv; scikit-build-core keeps build/<wheel tag> for incremental rebuilds.
install: setup
	@set -o pipefail; $(PY) -m pip install -q --no-build-isolation --no-deps --disable-pip-version-check \
	    -Ccmake.define.TARSEL_WERROR=ON -Ccmake.define.TARSEL_NATIVE_TESTS=ON . 2>&1 \
	    | { grep -v '^WARNING: Location' || true; } || { echo "build failed" >&2; exit 1; }
	@$(PY) -c "import _tarsel_core"

# Checks the line width of the C++ sources, then runs the native tests of the installed build (build/<wheel tag>,
# not those of build/dev or build/sanitize) and the Python tests.
test: install
	@$(PY) scripts/check_width.py
	@t=$$(ls -t build/cp*/tarsel_native_tests 2>/dev/null | head -1); \
	  if [ -n "$$t" ]; then "$$t" || exit 1; else echo "native tests not built" >&2; exit 1; fi
	@$(PY) -m pytest -q tests

# The same native tests and pytest suite under AddressSanitizer and UBSan (build/sanitize, .venv-sanitize).
sanitize:
	@bash scripts/sanitize.sh

demo: install
	@$(PY) examples/classic_fit.py

bench: install
	@$(PY) bench/run_all.py

# Development loop without installing: `make dev` builds build/dev; then
# PYTHONPATH=build/dev .venv/bin/python -m pytest tests/...
dev: setup
	@$(PY) -m cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARSEL_NATIVE_TESTS=ON \
	    -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) >/dev/null
	@$(PY) -m cmake --build build/dev

clean:
	rm -rf build
