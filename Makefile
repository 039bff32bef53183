# Thin wrapper: everything real lives in scripts/ and CMake.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-cpp lint format bench clean

all: build

deps:
	bash scripts/deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEBBLIX_ONLY_WINDOW_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/pebblix

# Style first: a lint finding fails the run before the long suites start.
test: deps
	bash scripts/lint.sh
	bash scripts/test.sh

# The fast loop: `make test-cpp T=Dispatcher` builds build-asan and runs the matching C++ tests.
test-cpp: deps
	JOBS=$(or $(J),4) bash scripts/test-cpp.sh '$(T)'

lint: deps
	bash scripts/lint.sh

format: deps
	bash scripts/format.sh

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPEBBLIX_BUILD_BENCH=ON -DPEBBLIX_BUILD_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	bash scripts/bench.sh

clean:
	rm -rf build build-asan build-bench
