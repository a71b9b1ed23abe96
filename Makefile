# Drives CMake: make demo, make test, make install, make package, make bench, make fuzz.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE ?= cmake
CPACK ?= cpack
SAN_CXX ?= clang++-14
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= proto refill cli

.PHONY: all release tool demo install package test test-release test-asan test-tsan test-lib bench \
  bench-scale fuzz fuzz-build format clean

all: release

release:
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON
	$(CMAKE) --build build/release -j$(JOBS)

# The tool and the generator alone, in a build of their own without tests or
# benchmarks: what the demo runs and what install and package take.
tool:
	$(CMAKE) -S . -B build/tool -DCMAKE_BUILD_TYPE=Release -DMERKFIX_BUILD_TESTS=OFF \
	  -DMERKFIX_BUILD_BENCH=OFF
	$(CMAKE) --build build/tool -j$(JOBS) --target merkfix gen_tree

demo: tool
	bash tools/demo.sh build/tool build/demo

# make install PREFIX=/usr DESTDIR=/tmp/stage stages usr/bin/merkfix and
# usr/share/man/man1/merkfix.1 under /tmp/stage.
install: tool
	DESTDIR="$(DESTDIR)" $(CMAKE) --install build/tool --prefix "$(PREFIX)"

# A Debian package of the same files, under /usr.
package: tool
	cd build/tool && $(CPACK) -G DEB
	@ls build/tool/*.deb

test: test-release test-asan test-tsan test-lib

test-release: release
	cd build/release && ctest --output-on-failure -j$(JOBS)

test-asan:
	$(CMAKE) -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERKFIX_WERROR=ON -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	  -DMERKFIX_SANITIZE=address,undefined
	$(CMAKE) --build build/asan -j$(JOBS)
	cd build/asan && ctest --output-on-failure -j$(JOBS)

# The whole suite under ThreadSanitizer: the leaf and branch phases run in
# process with several worker counts (refill_test) and in every refill the
# tests start. A report ends the run (halt_on_error), so it fails the test.
# Address-space randomisation is turned off for the run: this runtime cannot
# place its shadow memory on hosts that randomise more bits than it expects.
test-tsan:
	$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERKFIX_WERROR=ON -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	  -DMERKFIX_SANITIZE=thread
	$(CMAKE) --build build/tsan -j$(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 $(TSAN_OPTIONS)" \
	  setarch $$(uname -m) -R ctest --output-on-failure -j$(JOBS)

# The hashing layer with the library digest alone (no kernels of our own):
# every refill test compares the outputs with the generator's reference, so
# both builds are shown to write the same bytes, and verify finds the same
# records in both.
test-lib:
	$(CMAKE) -S . -B build/lib -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON -DMERKFIX_LIB_SHA_ONLY=ON
	$(CMAKE) --build build/lib -j$(JOBS)
	cd build/lib && ctest --output-on-failure -j$(JOBS) -R 'Refill|Verify|Sha256|GenTree|FuzzReplay'

fuzz-build:
	$(CMAKE) -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERKFIX_WERROR=ON -DCMAKE_CXX_COMPILER=$(SAN_CXX) \
	  -DMERKFIX_FUZZ=ON -DMERKFIX_BUILD_TESTS=OFF
	$(CMAKE) --build build/fuzz -j$(JOBS)

# Runs every fuzz target for FUZZ_SECONDS on a copy of its committed corpus
# (new inputs stay in build/fuzz/corpus, findings in build/fuzz/artifacts).
fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  rm -rf build/fuzz/corpus/$$t; mkdir -p build/fuzz/corpus/$$t build/fuzz/artifacts/$$t; \
	  cp tests/fixtures/fuzz/$$t/* build/fuzz/corpus/$$t/; \
	  echo "== $$t: $(FUZZ_SECONDS)s"; \
	  build/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -close_fd_mask=3 \
	    -print_final_stats=1 -artifact_prefix=$(CURDIR)/build/fuzz/artifacts/$$t/ \
	    $(CURDIR)/build/fuzz/corpus/$$t; \
	done

# Kernel micro-benchmarks, then whole-process refill and verify runs of this build set
# against the library-only build (see bench/refill_bench.sh for its settings).
bench:
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON -DMERKFIX_BUILD_BENCH=ON -DMERKFIX_BUILD_TESTS=OFF
	$(CMAKE) --build build/bench -j$(JOBS)
	$(CMAKE) -S . -B build/bench-lib -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON -DMERKFIX_BUILD_BENCH=ON \
	  -DMERKFIX_BUILD_TESTS=OFF -DMERKFIX_LIB_SHA_ONLY=ON
	$(CMAKE) --build build/bench-lib -j$(JOBS)
	build/bench/kernels_bench --benchmark_min_time=0.2 --benchmark_repetitions=3 \
	  --benchmark_report_aggregates_only=true
	BUILD=build/bench BUILD_B=build/bench-lib bash bench/refill_bench.sh

# Refill of a tree far larger than memory on a disk file system, not part of
# make test: the bytes read and written and the wall time against the disk's
# floor (see bench/scale_bench.sh). Needs root, about 45 GB free and several
# minutes; LEAVES (200000000) and DIR (build/scale-data) set the size and place.
bench-scale: release
	bash bench/scale_bench.sh

format:
	clang-format -i src/*/*.cc src/*/*.h tests/*.cc tests/*.h tools/*.cc bench/*.cc fuzz/*.cc

clean:
	rm -rf build
