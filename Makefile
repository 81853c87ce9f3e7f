# A few lines over the CMake presets. `make test` and `make demo` do all the set-up that a fresh Debian machine needs.
JOBS ?= $(shell nproc)
PACKAGES = g++ cmake ninja-build lld ccache clang-format clang-tidy \
           libcli11-dev libfmt-dev libutfcpp-dev libgtest-dev libbenchmark-dev
SOURCES = $(shell find platform driver host tests bench -name '*.cpp' -o -name '*.h')
SUDO = $(if $(filter 0,$(shell id -u)),,sudo)

.PHONY: all packages test sanitize lint format demo soak bench clean

all: packages
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

packages:
	@dpkg -s $(PACKAGES) >/dev/null 2>&1 || \
	    { $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y $(PACKAGES); }

test: all
	ctest --preset default -j $(JOBS)

sanitize: packages
	for preset in asan tsan; do \
	    cmake --preset $$preset && cmake --build --preset $$preset -j $(JOBS) && ctest --preset $$preset -j $(JOBS) || exit; \
	done

lint: packages
	@clang-format --dry-run --Werror $(SOURCES)
	cmake --preset default
	find platform driver host -name '*.cpp' | xargs -P $(JOBS) -n 4 clang-tidy -p build --quiet

format:
	clang-format -i $(SOURCES)

demo: packages
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target orvane
	build/orvane demo

bench: all
	build/bench/bench build/bench.tsv

soak: packages
	for preset in default asan tsan; do \
	    cmake --preset $$preset && cmake --build --preset $$preset -j $(JOBS) --target soak || exit; \
	done
	build/tests/soak all -j $(JOBS)

clean:
	rm -rf build build-*
