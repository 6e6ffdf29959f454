# Entry points for newcomers and CI. Every target installs what is missing first.
#   make run    build and start the agent in the foreground (ARGS="..." passes options)
#   make run-loopback  the same, kept on this machine: loopback ping targets and a
#               local speed server held to 100 Mbit/s (VTR_LOOPBACK_RATE=Mbit/s), with
#               a fresh data folder /tmp/vantor-loopback-XXXXXX for every run
#   make test   build with sanitizers and run every test through ctest
#   make bench  build optimised and print the benchmark tables (about 25 minutes)
#   make fuzz   build the fuzz targets with clang and run each for FUZZ_SECONDS
#   make package  build the .deb

JOBS ?= $(shell nproc)
TEST_JOBS ?= $(shell j=$$(( $(JOBS) * 2 )); [ $$j -gt 16 ] && j=16; echo $$j)
BUILD ?= build
TEST_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CTEST_ARGS ?=
ARGS ?=

export CCACHE_BASEDIR := $(CURDIR)/..
export CCACHE_NOHASHDIR := true

.PHONY: deps build run run-loopback test bench fuzz package format clean

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Like any start, the agent reads /etc/vantor/agent.toml unless ARGS names another
# configuration. Without root its data goes under the user's home, unless ARGS or that
# configuration name a data folder (scripts/run-agent.sh).
run: build
	@bash scripts/run-agent.sh $(BUILD) $(ARGS)

run-loopback: build
	bash scripts/run-loopback.sh $(BUILD) $(ARGS)

# A test that fails runs once more, and the output ends by naming every test that needed
# that second try (scripts/run-tests.sh), so that a flaky test shows in every log. Tests
# bound no durations beyond hang guards, so a busy machine slows them down without failing them.
# Line tables (-g1) are all that a sanitizer's report needs; full debug information made
# the test build a tenth slower (configure another folder with -g to step through tests).
# Most tests wait on agents and sockets, so twice as many run as there are processors
# (16 at most).
test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
	  -DVTR_SANITIZE=ON -DVTR_BUILD_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	QT_QPA_PLATFORM=offscreen \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  LSAN_OPTIONS="suppressions='$(CURDIR)/tests/lsan.supp':print_suppressions=0" \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  bash scripts/run-tests.sh $(TEST_BUILD) -j $(TEST_JOBS) $(CTEST_ARGS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench_all
	@echo "The benchmarks run for about 25 minutes."
	bash bench/run.sh $(BUILD)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVTR_FUZZ=ON \
	  -DVTR_BUILD_GUI=OFF -DVTR_BUILD_TESTS=OFF -DVTR_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

package: build
	cd $(BUILD) && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
