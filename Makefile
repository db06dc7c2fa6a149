# make test     install what is missing, configure, build and run the tests but the fuzz long
#               forms and valgrind lists (labels fuzz, memcheck); FULL=1 runs them too; PRESET=asan
# make python   build and open the isolated interpreter; make python ARGS='-c "..."'
# make bench    build (release) and run the benchmarks: one table of ratios against baselines
#               measured in the same run; BENCH=sqlite for one subsystem, JSON=path to keep it,
#               SNAPSHOT=1 to rewrite README.md's table of figures
# make fuzz     build and run every fuzz harness for FUZZ_SECONDS (600) each, side by side:
#               one line per harness, its executions, coverage and findings
# make signet   regenerate the argument parsers
# make glyphmaps  regenerate the codec mapping tables from glibc's charmaps
PRESET ?= release
BUILD_DIR := $(if $(filter asan,$(PRESET)),build-asan,build)
JOBS ?= $(shell nproc)
PYTHON313 ?= $(shell python3.13 -c 'import sys; print(sys.executable)' 2>/dev/null || echo $$(pyenv prefix 3.13.0 2>/dev/null)/bin/python3.13)

.PHONY: test python build configure deps signet glyphmaps bench fuzz

deps:
	@bash tools/install-deps.sh

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The quick run leaves out the fuzz long forms and the valgrind lists; FULL=1 runs every test.
# Two -LE options do not combine in ctest, so one given in CTEST_ARGS replaces this one.
QUICK_ARGS := $(if $(or $(FULL),$(findstring -LE,$(CTEST_ARGS))),,-LE 'fuzz|memcheck')

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure $(QUICK_ARGS) $(CTEST_ARGS)

python: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) > $(BUILD_DIR)/last-build.log 2>&1 || \
	  (cat $(BUILD_DIR)/last-build.log; exit 1)
	@$(BUILD_DIR)/python/python3.13 $(ARGS)

bench:
	@$(MAKE) --no-print-directory build PRESET=release
	@build/python/python3.13 bench/run.py $(if $(JSON),--json $(JSON)) \
	  $(if $(SNAPSHOT),--readme README.md) $(BENCH)

fuzz: build
	@bash tools/fuzz.sh $(BUILD_DIR)

signet:
	@$(PYTHON313) tools/signet/signet.py

glyphmaps:
	@$(PYTHON313) tools/glyphmaps/mkmaps.py
