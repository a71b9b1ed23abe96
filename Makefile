# Drives CMake: make demo, make test, make install, make package, make bench, make fuzz,
# and the same for 64-bit ARM from this machine: make tool-arm64, test-arm64, package-arm64.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
CMAKE ?= cmake
CPACK ?= cpack
SAN_CXX ?= clang++-14
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= proto refill cli diff

# The cross build for 64-bit ARM: Debian's cross compiler, the arm64 libraries
# unpacked into ARM64_SYSROOT (tools/arm64_sysroot.sh), and qemu-user to run
# the tests with ARM64_SYSROOT as their root, where the cross compiler's C and
# C++ runtime (ARM64_RUNTIME) is linked in.
ARM64_SYSROOT ?= $(CURDIR)/build/arm64-sysroot
ARM64_RUNTIME ?= /usr/aarch64-linux-gnu
ARM64_CMAKE = $(CMAKE) -S . --toolchain cmake/aarch64-linux-gnu.cmake \
  -DMERKFIX_ARM64_SYSROOT=$(ARM64_SYSROOT) -DCMAKE_BUILD_TYPE=Release

.PHONY: all release tool demo install uninstall package test test-release test-asan test-tsan \
  test-lib bench bench-scale bench-cgroup fuzz fuzz-build format clean arm64-sysroot tool-arm64 test-arm64 \
  package-arm64 lintian

all: release

release:
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON
	$(CMAKE) --build build/release -j$(JOBS)

# The tool and the generator alone, in a build of their own without tests or
# benchmarks: what the demo runs and what install and package take.
tool:
	$(CMAKE) -S . -B build/tool -DCMAKE_BUILD_TYPE=Release -DMERKFIX_BUILD_TESTS=OFF \
	  -DMERKFIX_BUILD_BENCH=OFF
	$(CMAKE) --build build/tool -j$(JOBS) --target merkfix gen_tree merkfix_docs

demo: tool
	bash tools/demo.sh build/tool build/demo

# make install PREFIX=/usr DESTDIR=/tmp/stage stages usr/bin/merkfix,
# usr/share/man/man1/merkfix.1.gz and usr/share/doc/merkfix/{copyright,changelog.gz}
# under /tmp/stage; make uninstall with the same DESTDIR removes them again.
# What each install put in place is kept for its DESTDIR (tools/uninstall.sh),
# so that installs under several DESTDIRs can each be undone.
install: tool
	DESTDIR="$(DESTDIR)" $(CMAKE) --install build/tool --prefix "$(PREFIX)"
	bash tools/uninstall.sh --record build/tool/install_manifest.txt "$(DESTDIR)"

uninstall:
	bash tools/uninstall.sh build/tool/install_manifest.txt "$(DESTDIR)"

# A Debian package of the same files, under /usr, for this machine's architecture.
package: tool
	cd build/tool && $(CPACK) -G DEB
	@ls build/tool/*.deb

arm64-sysroot:
	bash tools/arm64_sysroot.sh $(ARM64_SYSROOT) $(ARM64_RUNTIME)

# merkfix and gen_tree alone for aarch64, as make tool does natively.
tool-arm64: arm64-sysroot
	$(ARM64_CMAKE) -B build/tool-arm64 -DMERKFIX_BUILD_TESTS=OFF -DMERKFIX_BUILD_BENCH=OFF
	$(CMAKE) --build build/tool-arm64 -j$(JOBS) --target merkfix gen_tree merkfix_docs

# The Release suite for aarch64 under qemu-user: the test binary through the
# emulator, the processes it starts through binfmt_misc (checked first, since
# without it every test that starts the tool fails on its own).
test-arm64: arm64-sysroot
	$(ARM64_CMAKE) -B build/arm64 -DMERKFIX_WERROR=ON
	$(CMAKE) --build build/arm64 -j$(JOBS)
	@QEMU_LD_PREFIX=$(ARM64_SYSROOT) build/arm64/merkfix --version || { \
	  echo "make test-arm64: this machine cannot start aarch64 programs: it needs qemu-user-static" \
	       "and binfmt_misc with qemu-aarch64 enabled (see the README)" >&2; exit 1; }
	cd build/arm64 && QEMU_LD_PREFIX=$(ARM64_SYSROOT) ctest --output-on-failure -j$(JOBS)

# The Debian package for arm64, from the cross build of make tool-arm64, with
# the native package's dependencies once they are shown to hold for arm64
# (tools/arm64_depends.sh).
package-arm64: tool-arm64 package
	depends="$$(bash tools/arm64_depends.sh build/tool/*.deb build/tool/merkfix \
	  build/tool-arm64/merkfix)" && \
	  cd build/tool-arm64 && $(CPACK) -G DEB -D CPACK_DEBIAN_PACKAGE_DEPENDS="$$depends"
	@ls build/tool-arm64/*.deb

# The packages built (make package, make package-arm64) as a distribution
# would check them: no error and no warning.
lintian:
	lintian --fail-on error,warning --display-info $(wildcard build/tool/*.deb build/tool-arm64/*.deb)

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

# Micro-benchmarks of the kernels and of the leaf hashing, then whole-process refill and
# verify runs of this build set against the library-only build (see bench/refill_bench.sh
# for its settings), then diff's two cases (bench/diff_bench.sh: on the disk, needs root to
# drop the page cache).
bench:
	$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON -DMERKFIX_BUILD_BENCH=ON -DMERKFIX_BUILD_TESTS=OFF
	$(CMAKE) --build build/bench -j$(JOBS)
	$(CMAKE) -S . -B build/bench-lib -DCMAKE_BUILD_TYPE=Release -DMERKFIX_WERROR=ON -DMERKFIX_BUILD_BENCH=ON \
	  -DMERKFIX_BUILD_TESTS=OFF -DMERKFIX_LIB_SHA_ONLY=ON
	$(CMAKE) --build build/bench-lib -j$(JOBS)
	build/bench/kernels_bench --benchmark_min_time=0.2 --benchmark_repetitions=3 \
	  --benchmark_report_aggregates_only=true
	build/bench/leaves_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
	BUILD=build/bench BUILD_B=build/bench-lib bash bench/refill_bench.sh
	BUILD=build/bench bash bench/diff_bench.sh
	BUILD=build/bench bash bench/lookup_bench.sh

# Refill of a tree far larger than memory on a disk file system, not part of
# make test: the bytes read and written and the wall time against the disk's
# floor (see bench/scale_bench.sh). Needs root, about 45 GB free and several
# minutes; LEAVES (200000000) and DIR (build/scale-data) set the size and place.
bench-scale: release
	bash bench/scale_bench.sh

# Refill of a tree several times larger than the memory of a memory cgroup
# made for each run, on a disk file system, not part of make test: the wall
# and CPU time and the bytes read and written, for each build of BUILDS set
# against the first (see bench/cgroup_bench.sh). Needs root and about 12 GB
# free; LEAVES (40000000), LIMIT (1 GiB) and DIR (build/cgroup-data).
bench-cgroup: release
	bash bench/cgroup_bench.sh

format:
	clang-format -i src/*/*.cc src/*/*.h tests/*.cc tests/*.h tools/*.cc bench/*.cc fuzz/*.cc

clean:
	rm -rf build
