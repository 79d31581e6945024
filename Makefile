# The project's front door. `make run` installs what is missing, builds in
# Release and starts the daemon; `make test` builds in Debug and runs every
# test.

BUILD_DIR ?= build/debug
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: run test build bench fuzz deps clean

# The daemon in local mode on localhost:8765, its data under ~/.corvane; the
# companion is built beside it.
# ARGS go to corvane-app, for example make run ARGS='--gmail-oauth'.
RUN_DIR ?= build/run
ARGS ?=
# HOME is checked first: a build takes minutes, and the daemon needs HOME.
run:
	@scripts/run-daemon --check-home
	@scripts/install-deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_INSTALLED=ON -DCORVANE_BUILD_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS) --target corvane-app corvane-companion
	scripts/run-daemon $(RUN_DIR)/bin/corvane-app $(ARGS)

# After the tests, every test that skipped is listed with its reason. Two
# tests more than cores: the longest whole-daemon tests spend much of their
# time waiting (for cards to expire, for a stalled mount's time limit),
# which would leave cores idle.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS); status=$$?; \
	  node tests/skip_summary.mjs $(BUILD_DIR); exit $$status
	JOBS=$(JOBS) tests/fuzz/run $(FUZZ_SECONDS)

# The converters of outside content under libFuzzer, briefly; longer runs:
# make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 20
fuzz: deps
	JOBS=$(JOBS) tests/fuzz/run $(FUZZ_SECONDS)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Benchmarks build in Release in their own tree; each prints its numbers.
bench: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON -DCORVANE_BUILD_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/*_bench; do [ -x "$$b" ] || continue; "$$b" || exit 1; done
	@for s in bench/*_bench.sh; do "$$s" || exit 1; done

deps:
	@scripts/install-deps

clean:
	rm -rf build
