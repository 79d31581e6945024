# The project's front door. `make test` installs what is missing, builds in
# Debug and runs every test.

BUILD_DIR ?= build/debug
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: test build deps clean

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@scripts/install-deps

clean:
	rm -rf build
