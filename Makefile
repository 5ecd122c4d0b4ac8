# make test: install what is missing, build and test the ci preset, then again with sanitizers.
.PHONY: deps test build dev clean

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

clean:
	rm -rf build
