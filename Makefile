# Thin layer over the set-up script, CMake and CTest. `make demo` and `make test` do all set-up.
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
RELEASE_BUILD ?= build-release
WINDOWS_BUILD ?= build-windows
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test test-asan test-tsan windows test-windows demo bench clean

all: build

# The set-up script prints the EPICS base it settled on; later steps read it from here.
$(BUILD)/epics-base:
	@mkdir -p $(BUILD)
	@scripts/setup > $(BUILD)/epics-base.tmp && mv $(BUILD)/epics-base.tmp $(BUILD)/epics-base

setup:
	@mkdir -p $(BUILD)
	@scripts/setup > $(BUILD)/epics-base.tmp && mv $(BUILD)/epics-base.tmp $(BUILD)/epics-base

configure: setup
	@cmake -S . -B $(BUILD) -DEPICS_BASE="$$(cat $(BUILD)/epics-base)" > $(BUILD)/configure.log || { cat $(BUILD)/configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 900
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-windows

# The C++ and Octave tests again, with AddressSanitizer and UndefinedBehaviorSanitizer (the
# plug-in built with them, their runtime preloaded into octave-cli).
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DEPICS_BASE="$$(cat $(BUILD)/epics-base)" -DPELMO_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=Debug > $(ASAN_BUILD).log || { cat $(ASAN_BUILD).log; exit 1; }
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest -j $(JOBS) -L 'unit|live|octave' --output-on-failure --timeout 900

# The live C++ tests with ThreadSanitizer, the many-channel waits and their callbacks among them. Channel access's own
# libraries are not instrumented; tests/tsan.supp names what TSan cannot see through there. EPICS
# base tears a circuit down from the circuit's own thread (a disconnect, or the last channel of a
# circuit closed) and joins that thread from itself, which TSan's join does not get past: the
# tests' environment preloads a small pthread_join (tests/support/selfJoin.c, built only here)
# that answers it EDEADLK as the C library does, and the base then detaches the thread.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DEPICS_BASE="$$(cat $(BUILD)/epics-base)" -DPELMO_SANITIZE_THREAD=ON \
	    -DCMAKE_BUILD_TYPE=Debug > $(TSAN_BUILD).log || { cat $(TSAN_BUILD).log; exit 1; }
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:suppressions=$(CURDIR)/tests/tsan.supp \
	    ctest -j $(JOBS) -L live --output-on-failure --timeout 900

# The Windows plug-in $(WINDOWS_BUILD)/mex/pelmo.mexw64, cross-built with mingw-w64; the set-up
# script prints the Windows EPICS base it built, in the folder of the other Windows prefixes.
windows: setup
	@mkdir -p $(WINDOWS_BUILD)
	@scripts/setup-windows > $(WINDOWS_BUILD)/epics-base.tmp && mv $(WINDOWS_BUILD)/epics-base.tmp $(WINDOWS_BUILD)/epics-base
	@base=$$(cat $(WINDOWS_BUILD)/epics-base); cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-toolchain.cmake -DPELMO_WINDOWS_ROOT="$$(dirname "$$base")" \
	    -DEPICS_BASE="$$base" -DEPICS_HOST_BASE="$$(cat $(BUILD)/epics-base)" > $(WINDOWS_BUILD)/configure.log \
	    || { cat $(WINDOWS_BUILD)/configure.log; exit 1; }
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target pelmo

# The Windows unit, live and plug-in tests, under wine against Linux test IOCs. A test that fails
# is run once more: a wine process now and then ends at its start (no output, ~10 ms) under load.
test-windows: windows
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@cd $(WINDOWS_BUILD) && ../tests/windows/with-wine ctest -j $(JOBS) --output-on-failure --timeout 900 \
	    --repeat until-pass:2

# Only what the demo runs (the plug-in and the example programs), its build log kept out of sight.
demo: configure
	@echo "Building the demo programs (log: $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) -j $(JOBS) --target demo_programs -- --no-print-directory > $(BUILD)/demo-build.log 2>&1 \
	    || { cat $(BUILD)/demo-build.log; exit 1; }
	@scripts/demo "$$(cat $(BUILD)/epics-base)" $(BUILD)

# The benchmarks in a Release build of their own; each program's output goes to a log, and the
# run ends with one table of every measure against raw channel access and its goal.
bench: setup
	@cmake -S . -B $(RELEASE_BUILD) -DEPICS_BASE="$$(cat $(BUILD)/epics-base)" -DCMAKE_BUILD_TYPE=Release \
	    -DBUILD_TESTING=OFF -DPELMO_WITH_MEX=ON > $(RELEASE_BUILD).log || { cat $(RELEASE_BUILD).log; exit 1; }
	@echo "Building the benchmarks, Release (log: $(RELEASE_BUILD).log)"
	@cmake --build $(RELEASE_BUILD) -j $(JOBS) --target benchmarks -- --no-print-directory >> $(RELEASE_BUILD).log 2>&1 \
	    || { cat $(RELEASE_BUILD).log; exit 1; }
	@bench/run-all $(RELEASE_BUILD) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_BUILD).log $(TSAN_BUILD) $(TSAN_BUILD).log $(RELEASE_BUILD) $(RELEASE_BUILD).log $(WINDOWS_BUILD)
