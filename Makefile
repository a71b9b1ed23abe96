# Drives CMake: make demo, make test, make bench, make fuzz.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
SAN_CXX ?= clang++-14

.PHONY: all release demo test test-release test-asan bench fuzz format clean

all: release

release:
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	$(CMAKE) --build build/release -j$(JOBS)

demo: release
	bash tools/demo.sh build/release

test: test-release test-asan

test-release: release
	cd build/release && ctest --output-on-failure -j$(JOBS)

test-asan:
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	  -DMERKFIX_SANITIZE=address,undefined
	$(CMAKE) --build build/asan -j$(JOBS)
	cd build/asan && ctest --output-on-failure -j$(JOBS)

format:
	clang-format -i src/*.cc src/*.h tests/*.cc tests/*.h tools/*.cc bench/*.cc fuzz/*.cc 2>/dev/null || true

clean:
	rm -rf build
