# `make run` and `make test` do all the set-up a fresh machine needs.
.PHONY: deps frontend configure build run test bench fuzz format check-format clean

JOBS ?= $(shell nproc)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths under the checkout are hashed relative to it, so every clone shares one cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

deps:
	@scripts/install-deps

frontend: deps
	scripts/build-frontend

configure: deps frontend
	cmake --preset release

# Only the program: the benchmarks are built by `make bench`.
build: configure
	cmake --build --preset release -j $(JOBS) --target quorix

run: build
	build/release/main/quorix $(ARGS)

test: deps
	scripts/build-frontend --test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)
	scripts/check-format

# The whole benchmark set with repetitions; JSON and a summary land in build/release/bench-results/.
bench:
	scripts/run-benchmarks $(ARGS)

# Every fuzz target for FUZZ_SECONDS (default 60) each, with clang and libFuzzer.
fuzz: deps
	scripts/fuzz

format:
	scripts/check-format --fix

check-format:
	scripts/check-format

clean:
	rm -rf build
