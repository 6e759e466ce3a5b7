# Entry points for a fresh machine: `make run`, `make test`, and `make demo`
# (the whole system at work on a virtual board, no hardware needed).
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: setup build run test bench demo package clean

setup:
	@sh scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/bin/quorvane $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The demo is built with the tests; only what it runs is built here.
demo: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_TESTS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quorvane_demo
	@$(BUILD)/tools/demo/quorvane_demo

# A Debian package of the agent and the launcher, written into $(BUILD)/.
package: build
	@cd $(BUILD) && cpack -G DEB

# Builds in release mode and runs every benchmark; figures go to the terminal.
bench: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target run_benchmarks

clean:
	rm -rf $(BUILD)
