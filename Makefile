# Every target runs inside the project's Debian testing root (tools/root.sh),
# provisioning it first if needed. On a host that already has CPython 3.14,
# pybind11 3, OpenCV 4, Highway and the test tools, ORVANDEL_NO_ROOT=1 runs the
# same targets directly.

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

.PHONY: test build bench demo root clean
.PHONY: in-build in-test in-bench in-demo

test:  ; $(IN_ROOT) $(MAKE) --no-print-directory in-test
build: ; $(IN_ROOT) $(MAKE) --no-print-directory in-build
bench: ; $(IN_ROOT) $(MAKE) --no-print-directory in-bench
demo:  ; $(IN_ROOT) $(MAKE) --no-print-directory in-demo
root:  ; tools/root.sh ensure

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

clean:
	rm -rf build out orvandel/*.so
