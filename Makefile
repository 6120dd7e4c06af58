# Thin layer over the set-up script, CMake and CTest. `make demo` and `make test` do all set-up.
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test test-asan demo clean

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

# The C++ tests again, with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DEPICS_BASE="$$(cat $(BUILD)/epics-base)" -DPELMO_SANITIZE=ON \
	    -DCMAKE_BUILD_TYPE=Debug > $(ASAN_BUILD).log || { cat $(ASAN_BUILD).log; exit 1; }
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest -j $(JOBS) -L 'unit|live' --output-on-failure --timeout 900

demo: build
	@scripts/demo "$$(cat $(BUILD)/epics-base)" $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_BUILD).log
