# Thin front for CMake. `make` builds (Release); `make check`, `make demo`
# and the other entry points first install whatever Debian packages are
# missing (scripts/install-deps holds the one list).
BUILD   ?= build
JOBS    ?= $(shell nproc)
PREFIX  ?= /usr/local
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
VALGRIND = valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite

.PHONY: all build deps check test test-sanitize test-valgrind test-arm64 check-ports \
	check-arm64-kernel test-systemd demo fuzz bench install package clean

all: build

deps:
	scripts/install-deps

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The shipped build's tests, the whole suite again under AddressSanitizer
# and UBSan, and the end-to-end tests under valgrind's memcheck.
# Warnings are errors here, as in CI. Then the suite built for arm64 and
# run under qemu-user.
check: deps
	$(MAKE) test CMAKE_FLAGS="$(CMAKE_FLAGS) -DMV_WERROR=ON"
	$(MAKE) test-sanitize CMAKE_FLAGS="$(CMAKE_FLAGS) -DMV_WERROR=ON"
	$(MAKE) test-valgrind CMAKE_FLAGS="$(CMAKE_FLAGS) -DMV_WERROR=ON"
	$(MAKE) test-arm64

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --timeout 600 --output-on-failure

test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_SANITIZE=ON -DMV_SANDBOX=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ctest --test-dir build-sanitize -j $(JOBS) --timeout 600 --output-on-failure

# Memcheck sees the heap only in a dynamically linked binary, and cannot run
# a process that confines itself (its own system calls would be refused).
test-valgrind:
	cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_LINK=dynamic -DMV_SANDBOX=OFF $(CMAKE_FLAGS)
	cmake --build build-valgrind -j $(JOBS) --target cli_tests
	MV_TEST_WRAPPER="$(VALGRIND)" build-valgrind/tests/cli_tests --gtest_brief=1

# Cross builds (scripts/check-cross says what runs where and what is left out).
test-arm64:
	scripts/install-deps arm64
	JOBS=$(JOBS) scripts/check-cross arm64

# The 32-bit and the big-endian architecture tested under qemu-user; every
# other Debian release architecture built.
check-ports:
	scripts/install-deps ports
	JOBS=$(JOBS) scripts/check-cross armhf s390x
	JOBS=$(JOBS) scripts/check-cross --build-only i386 ppc64el mips64el riscv64

# The arm64 sandbox on Debian's arm64 kernel under qemu-system-aarch64.
check-arm64-kernel:
	scripts/install-deps arm64-kernel
	JOBS=$(JOBS) scripts/check-arm64-kernel

# manifest-install update's service and timer under a real systemd: the
# package installed in a Debian 12 tree booted with systemd-nspawn
# (scripts/test-systemd). Not part of check.
test-systemd:
	scripts/install-deps systemd
	scripts/test-systemd

# The three programs and nothing else: the test suite would take minutes
# to build.
demo: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target manifest-verify manifest-sign manifest-install
	@echo 'Built $(BUILD)/manifest-verify, $(BUILD)/manifest-sign and $(BUILD)/manifest-install.'
	@echo '$$ manifest-verify "$$(cat examples/release.pub)" examples/release.envelope'
	@$(BUILD)/manifest-verify "$$(cat examples/release.pub)" examples/release.envelope; \
	status=$$?; echo "(exit status $$status)"; exit $$status

# libFuzzer on each target for FUZZ_SECONDS seconds each (make fuzz FUZZ_SECONDS=600).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMV_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	scripts/fuzz build-fuzz $(FUZZ_SECONDS)

# Whole-process and in-process benchmarks; never part of check.
bench:
	bench/run

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Debian packages in build/debs/, by dpkg-buildpackage from debian/: built
# twice to check they are reproducible, checked by lintian (pedantic), and
# their autopkgtest checks run in a throwaway root.
package:
	scripts/install-deps package
	scripts/package

clean:
	rm -rf $(BUILD) build-*
