# Entry points: `make` builds, `make test` builds and runs every test (also
# under AddressSanitizer + UndefinedBehaviorSanitizer), `make demo` builds and
# runs the tool on a small example repository made on the spot.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)

.PHONY: all build test test-plain test-asan demo clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: test-plain test-asan

test-plain: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure

test-asan:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DMKAPTREPO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) -j $(JOBS) --output-on-failure

demo: build
	demo/run-demo.sh $(BUILD_DIR)/mkaptrepo

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
