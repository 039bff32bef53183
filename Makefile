# Thin wrapper: everything real lives in scripts/ and CMake.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench clean

all: build

deps:
	bash scripts/deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEBBLIX_ONLY_WINDOW_TESTS=ON >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/pebblix

test: deps
	bash scripts/test.sh

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPEBBLIX_BUILD_BENCH=ON -DPEBBLIX_BUILD_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	bash scripts/bench.sh

clean:
	rm -rf build build-asan build-bench
