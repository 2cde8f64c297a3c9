# Thin front for CMake. `make` builds (Release); `make check` and `make demo`
# first install whatever Debian packages are missing.
BUILD   ?= build
JOBS    ?= $(shell nproc)
PREFIX  ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all build deps check test demo clean

all: build

deps:
	scripts/install-deps

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

check: deps
	$(MAKE) test

demo: deps build
	@echo '$$ manifest-verify "$$(cat examples/release.pub)" examples/release.envelope'
	@$(BUILD)/manifest-verify "$$(cat examples/release.pub)" examples/release.envelope; \
	status=$$?; echo "(exit status $$status)"; exit $$status

clean:
	rm -rf $(BUILD) build-*
