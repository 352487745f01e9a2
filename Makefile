# `make run` and `make test` do all the set-up a fresh machine needs.
.PHONY: deps frontend build run test bench clean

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

build: deps frontend
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	build/release/main/quorix $(ARGS)

test: deps
	scripts/build-frontend --test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

bench: build
	build/release/bench/quorix_bench $(ARGS)

clean:
	rm -rf build
