# Every target runs inside the project's Debian testing root (tools/root.sh),
# provisioning it first if needed. On a host that already has CPython 3.14,
# pybind11 3, OpenCV 4, Highway and the test tools, ORVANDEL_NO_ROOT=1 runs the
# same targets directly.

# The root starts with a clean environment, so variables set on the command
# line (make fuzz FUZZ_SECONDS=60) are handed on as arguments.
ifeq ($(ORVANDEL_IN_ROOT)$(ORVANDEL_NO_ROOT),)
IN_ROOT := tools/root.sh run
else
IN_ROOT :=
endif

BUILD   ?= build/dev
PYTHON  ?= python3
JOBS    ?= $(shell nproc)
# CI treats every warning as an error.
WERROR  := $(if $(CI),ON,OFF)

.PHONY: test build bench demo root clean test-sanitize fuzz test-valgrind lint format
.PHONY: in-build in-test in-bench in-demo in-test-sanitize in-fuzz in-test-valgrind in-lint in-format

test:  ; $(IN_ROOT) $(MAKE) --no-print-directory in-test $(MAKEOVERRIDES)
build: ; $(IN_ROOT) $(MAKE) --no-print-directory in-build $(MAKEOVERRIDES)
bench: ; $(IN_ROOT) $(MAKE) --no-print-directory in-bench $(MAKEOVERRIDES)
demo:  ; $(IN_ROOT) $(MAKE) --no-print-directory in-demo $(MAKEOVERRIDES)
root:  ; tools/root.sh ensure
test-sanitize: ; $(IN_ROOT) $(MAKE) --no-print-directory in-test-sanitize $(MAKEOVERRIDES)
fuzz:  ; $(IN_ROOT) $(MAKE) --no-print-directory in-fuzz $(MAKEOVERRIDES)
test-valgrind: ; $(IN_ROOT) $(MAKE) --no-print-directory in-test-valgrind $(MAKEOVERRIDES)
lint:  ; $(IN_ROOT) $(MAKE) --no-print-directory in-lint $(MAKEOVERRIDES)
format: ; $(IN_ROOT) $(MAKE) --no-print-directory in-format $(MAKEOVERRIDES)

in-build:
	cmake -S . -B $(BUILD) -G Ninja -DORVANDEL_TESTS=ON -DORVANDEL_BENCH=ON \
	  -DORVANDEL_WERROR=$(WERROR) -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD) -j $(JOBS)

in-test: in-build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(PYTHON) -m pytest

# Each bench/bench_*.py prints its own table of figures and ratios.
in-bench: in-build
	@set -e; for b in bench/bench_*.py; do [ -e "$$b" ] || continue; echo "== $$b"; PYTHONPATH=$(CURDIR) $(PYTHON) $$b; done

# The command line on scikit-image's camera.png: stages, edge map and timings in out/demo/.
in-demo: in-build
	@PYTHONPATH=$(CURDIR) $(PYTHON) tools/demo.py out/demo

# AddressSanitizer and UndefinedBehaviorSanitizer over both suites. The module
# goes to a package folder of its own (links to orvandel/*.py beside it), so
# the developer module in orvandel/ stays as it is. The interpreter is not
# built with ASan: its runtime is preloaded, and PYTHONMALLOC=malloc sends
# Python's objects through it too, so overruns into them are caught and leak
# detection sees every pointer. libstdc++ is preloaded with it: ASan finds the
# C++ runtime's throw only if that is loaded when ASan starts, and the
# interpreter itself does not link it. tests/sanitizer/ on PYTHONPATH makes
# every interpreter of the run check for leaks while it is still whole (see
# the sitecustomize.py there), so what CPython keeps until exit is not
# reported and what we lose is; lsan.supp there lists what other libraries
# lose on their own.
SAN_BUILD := build/asan
# GCC's runtime is the one preloaded, so GCC builds what it checks.
SAN_CXX   := g++
SAN_PKG    = $(CURDIR)/$(SAN_BUILD)/pkg
SAN_OPTS  := ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1 \
             UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
in-test-sanitize:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	  -DORVANDEL_SANITIZE=address,undefined \
	  -DORVANDEL_TESTS=ON -DORVANDEL_WERROR=$(WERROR) -DORVANDEL_MODULE_DIR=$(SAN_PKG)/orvandel \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_OPTS) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	$(SAN_OPTS) PYTHONPATH=$(CURDIR)/tests/sanitizer \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp:print_suppressions=0 \
	  LD_PRELOAD="$$($(SAN_CXX) -print-file-name=libasan.so) $$($(SAN_CXX) -print-file-name=libstdc++.so)" \
	  PYTHONMALLOC=malloc ORVANDEL_PKG_DIR=$(SAN_PKG) \
	  $(PYTHON) -m pytest -m "not slow" $(SAN_PYTEST_ARGS)

# libFuzzer (clang, with ASan and UBSan) on the C++ core, each target for
# FUZZ_SECONDS on its seed corpus tests/fuzz/corpus/<target>/ (what it finds on
# the way stays in $(FUZZ_BUILD)/corpus), then the API fuzzer with the long
# Hypothesis profile, FUZZ_EXAMPLES examples per callable, on the developer
# module, and the differential test of the whole chain against NumPy.
FUZZ_BUILD    := build/fuzz
FUZZ_TARGETS  := tensor edges exact convert
FUZZ_SECONDS  ?= 300
FUZZ_EXAMPLES ?= 3000
in-fuzz: in-build
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DORVANDEL_FUZZ=ON -DORVANDEL_SANITIZE=address,undefined -DORVANDEL_WERROR=$(WERROR) \
	  -DORVANDEL_MODULE_DIR=$(CURDIR)/$(FUZZ_BUILD)/pkg/orvandel -DPython_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  echo "== $${t}_fuzz for $(FUZZ_SECONDS) s"; mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  $(SAN_OPTS) $(FUZZ_BUILD)/tests/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$t- $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t; \
	done
	ORVANDEL_FUZZ=1 ORVANDEL_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) $(PYTHON) -m pytest -p no:cacheprovider tests/python/test_fuzz_api.py \
	  tests/python/test_fuzz_isolated.py tests/python/test_chain_property.py

# The GoogleTest suite of the developer build under memcheck: any invalid
# access, use of an unset value or definite leak fails the run. Under valgrind
# the CPU shows no AVX-512, so the SIMD tests cover AVX2 and below.
in-test-valgrind: in-build
	@set -e; for t in tensor_tests ops_tests image_tests; do echo "== $$t"; \
	  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
	    --errors-for-leak-kinds=definite,indirect $(BUILD)/tests/cpp/$$t --gtest_brief=1; \
	done

# Style and types, all from the root's Debian packages: clang-format (.clang-format)
# on the C++ sources, ruff (lint and format) and mypy in strict mode (both set
# up in pyproject.toml). Any finding fails; `make format` applies both formatters.
CXX_SOURCES = $$(git ls-files '*.cpp' '*.hpp' '*.h')
in-lint:
	clang-format --dry-run --Werror $(CXX_SOURCES)
	ruff check .
	ruff format --check .
	$(PYTHON) -m mypy

in-format:
	clang-format -i $(CXX_SOURCES)
	ruff check --fix-only --quiet .
	ruff format .

clean:
	rm -rf build out orvandel/*.so
