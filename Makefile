# Entry points: `make` builds, `make test` builds and runs every test (also
# under AddressSanitizer + UndefinedBehaviorSanitizer), `make demo` builds and
# runs the tool on a small example repository made on the spot. `make lint`
# runs every static check in full.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: valgrind fuzz bench realworld all build tool test test-plain test-asan lint demo install deb clean

# Each entry point first makes sure the Debian packages it needs are there
# (tools/setup.sh, reading tools/packages.txt), and only then configures: a
# missing compiler must not leave a broken CMake cache behind. A cache that an
# earlier configure without a compiler left broken is dropped.
define configure
	@if grep -qs '^CMAKE_CXX_COMPILER:.*NOTFOUND' $(1)/CMakeCache.txt; then rm -f $(1)/CMakeCache.txt; fi
	cmake -S . -B $(1) -G Ninja $(2)
endef

all: build

# The tool with its tests.
build:
	tools/setup.sh build test
	$(call configure,$(BUILD_DIR),-DMKAPTREPO_BUILD_TESTS=ON)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tool alone: no test framework needed.
tool:
	tools/setup.sh build
	$(call configure,$(BUILD_DIR),-DMKAPTREPO_BUILD_TESTS=OFF)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target mkaptrepo

test: test-plain test-asan

test-plain: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

test-asan:
	tools/setup.sh build test
	$(call configure,$(ASAN_DIR),-DMKAPTREPO_BUILD_TESTS=ON -DMKAPTREPO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure

# clang-tidy over every source, not only those changed since it last found
# them clean (as the ClangTidy test of `make test` does), and the other
# static checks beside it.
lint: build
	tests/clang_tidy.sh --full $(BUILD_DIR) .
	ctest --test-dir $(BUILD_DIR) --output-on-failure -R '^(ManualPageLint|LayerCheck|NodiscardLint)$$'

demo: tool
	demo/run-demo.sh $(BUILD_DIR)/mkaptrepo

# Every test once more under valgrind memcheck: the unit tests themselves,
# and the tool as the end-to-end tests run it (valgrind by its full path, as
# some tests narrow PATH). Left out: the tests of a program that cannot be
# executed, since under valgrind a failed exec in the spawned child cannot
# be reported back and valgrind ends the child with its own message; and the
# clients polling through a series of runs, which times its kills by a run's
# duration outside valgrind.
VALGRIND = $(shell command -v valgrind) --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite -q
valgrind: build
	tools/setup.sh valgrind
	$(VALGRIND) $(BUILD_DIR)/unit_tests --gtest_filter=-RunProcess.StartFailureNamesThePath
	MKAPTREPO_TEST_WRAPPER="$(VALGRIND)" $(BUILD_DIR)/end_to_end_tests --gtest_filter=-RobustnessTest.FailingPrograms:AptPollingTest.*

# Fuzz the control-data parser, the tree walk, and the two machines that
# follow a package's bytes as they stream (its ar framing, its control
# archive's tar) with libFuzzer (clang 16), FUZZ_SECONDS each; the corpora
# grow in $(FUZZ_DIR)/corpus between runs. Then the differential test of the
# control text against dpkg, from the tests' build, on texts of a new seed
# (MKAPTREPO_DIFFERENTIAL_SEED repeats one).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz: build
	tools/setup.sh build fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DMKAPTREPO_FUZZ=ON \
	  -DMKAPTREPO_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target control_parser_fuzz tree_walk_fuzz ar_framing_fuzz plain_tar_fuzz
	mkdir -p $(FUZZ_DIR)/corpus/control_parser $(FUZZ_DIR)/corpus/tree_walk $(FUZZ_DIR)/corpus/ar_framing \
	  $(FUZZ_DIR)/corpus/plain_tar
	$(FUZZ_DIR)/control_parser_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_DIR)/corpus/control_parser fuzz/seeds/control_parser
	$(FUZZ_DIR)/tree_walk_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=512 -print_final_stats=1 \
	  $(FUZZ_DIR)/corpus/tree_walk
	$(FUZZ_DIR)/ar_framing_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_DIR)/corpus/ar_framing fuzz/seeds/ar_framing
	$(FUZZ_DIR)/plain_tar_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  $(FUZZ_DIR)/corpus/plain_tar fuzz/seeds/plain_tar
	@seed=$${MKAPTREPO_DIFFERENTIAL_SEED:-$$(date +%s)}; echo "differential test seed: $$seed"; \
	  MKAPTREPO_DIFFERENTIAL_SEED=$$seed $(BUILD_DIR)/unit_tests --gtest_filter='ControlDifferential.GeneratedTextsAgreeWithDpkg'

# Benchmark of mkaptrepo as a user runs it, against the repository tools a
# user would pick instead and the floors of the machine, on generated pools
# (cached in $(BUILD_DIR)/bench-cache); BENCH_ROWS names a subset.
bench: build
	BUILD_DIR=$(BUILD_DIR) bench/run.sh $(BENCH_ROWS)

# A whole system from real packages: downloads from the Debian package
# registry into $(BUILD_DIR)/realworld-cache and needs root; not run by CI.
realworld: tool
	BUILD_DIR=$(BUILD_DIR) tools/realworld.sh $(BUILD_DIR)/mkaptrepo

install: tool
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Builds the mkaptrepo Debian package from a copy of the tree, so that the
# files dpkg-buildpackage writes beside the source stay inside $(BUILD_DIR).
# The build dependencies come from tools/packages.txt like everything else;
# dpkg-checkbuilddeps then proves that debian/control asks for no more.
deb:
	tools/setup.sh build package
	dpkg-checkbuilddeps -Pnocheck
	rm -rf $(BUILD_DIR)/package && mkdir -p $(BUILD_DIR)/package/mkaptrepo
	tar -cf - --exclude=./build --exclude=./build-asan --exclude=./.git . | tar -C $(BUILD_DIR)/package/mkaptrepo -xf -
	cd $(BUILD_DIR)/package/mkaptrepo && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -Pnocheck -us -uc -b
	ls $(BUILD_DIR)/package/*.deb

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(FUZZ_DIR)
