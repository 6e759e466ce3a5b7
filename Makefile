# Entry points for a fresh machine: `make run`, `make test`, and `make demo`
# (the whole system at work on a virtual board, no hardware needed).
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: setup build run gui test lint bench demo package clean windows windows-test windows-installer

setup:
	@sh scripts/setup.sh

# The Wine tests run only under windows-test: a tree it configured would
# otherwise keep them for every later make test.
build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WINE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/bin/quorvane $(ARGS)

# The launcher's window, run from the build tree: it starts the agent built
# beside it in $(BUILD)/bin. Only the two programs and the firmware image are
# built here.
gui: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quorvane quorvane_gui firmware
	@$(BUILD)/bin/quorvane_gui $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# clang-format and clang-tidy as CI runs them (see .clang-tidy).
lint: build
	@sh scripts/lint.sh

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
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_WINE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target run_benchmarks

# Cross-builds quorvane.exe and quorvane_gui.exe for 64-bit Windows into
# $(WINDOWS_BUILD)/bin. The first run on a machine also builds Tcl/Tk, avrdude
# and GoogleTest for Windows (about a quarter of an hour on two cores) into
# WINDOWS_DEPS: by default a directory outside the checkout named after the
# content of the script that builds them, so every clone on the machine reuses
# them and a changed script builds afresh. Point WINDOWS_DEPS elsewhere to
# keep them apart; remove $(WINDOWS_DEPS_CACHE) to free the space.
WINDOWS_BUILD ?= build-windows
WINDOWS_DEPS_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/quorvane
ifeq ($(origin WINDOWS_DEPS),undefined)
WINDOWS_DEPS := $(WINDOWS_DEPS_CACHE)/windows-deps-$(shell sha256sum scripts/setup_windows.sh | cut -c1-16)
endif
WINDOWS_UNIT_TESTS ?= OFF

windows:
	@sh scripts/setup_windows.sh $(WINDOWS_DEPS)
	@cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
		-DQUORVANE_WINDOWS_DEPS=$(abspath $(WINDOWS_DEPS)) \
		-DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF \
		-DQUORVANE_WINDOWS_UNIT_TESTS=$(WINDOWS_UNIT_TESTS) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# A per-user installer for 64-bit Windows (into %LOCALAPPDATA%\Quorvane),
# written into $(WINDOWS_BUILD)/.
VERSION := $(shell sed -n 's/^project.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

windows-installer: windows
	@makensis -V2 "-XTarget amd64-unicode" -DVERSION=$(VERSION) \
		-DBUILD=$(abspath $(WINDOWS_BUILD)) -DDEPS=$(abspath $(WINDOWS_DEPS))/prefix \
		-DOUTFILE=$(abspath $(WINDOWS_BUILD))/quorvane-$(VERSION)-setup.exe \
		packaging/windows/quorvane.nsi
	@echo $(WINDOWS_BUILD)/quorvane-$(VERSION)-setup.exe

# Runs the Windows build under Wine: the tests labelled "wine", built in the
# Linux build tree, each in a Wine prefix of its own, and the unit tests that
# the Windows build then builds too.
windows-test: WINDOWS_UNIT_TESTS = ON
windows-test: windows-installer setup
	@cmake -S . -B $(BUILD) -DQUORVANE_WINE_TESTS=ON \
		-DQUORVANE_WINDOWS_BUILD_DIR=$(abspath $(WINDOWS_BUILD)) \
		-DQUORVANE_WINDOWS_DEPS=$(abspath $(WINDOWS_DEPS)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target wine_test
	@cd $(BUILD) && ctest -L wine --output-on-failure --timeout 600

clean:
	rm -rf $(BUILD)
