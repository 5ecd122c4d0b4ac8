# make test: install what is missing, build and test the ci preset, then again with sanitizers.
# make package: build the Debian package build/release/tolbrin_1.0.102_amd64.deb.
# make fuzz: build the fuzz preset (clang, libFuzzer) and run each target for FUZZ_SECONDS.
# make demo: install what is missing, build the ci preset, play boot, logon and shutdown in ./demo-sandbox.
.PHONY: deps test build dev demo package clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset ci
	cmake --build --preset ci

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

dev: deps
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev

demo: deps
	cmake --preset ci
	cmake --build --preset ci
	bash scripts/demo.sh ci

# The Debian package, from the optimised build: build/release/tolbrin_<version>_amd64.deb
package: deps
	cmake --preset release
	cmake --build --preset release
	cd build/release && cpack -G DEB

clean:
	rm -rf build

# Fuzzing: every target for FUZZ_SECONDS, FUZZ_JOBS at a time (the machine is shared).
.PHONY: fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j3 --target tolbrin_fuzz_targets
	bash scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)
