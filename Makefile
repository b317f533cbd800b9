# Entry points: `make` builds, `make test` builds and runs every test (also
# under AddressSanitizer + UndefinedBehaviorSanitizer), `make demo` builds and
# runs the tool on a small example repository made on the spot.
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: bench all build test test-plain test-asan demo install deb deb-build-deps clean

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

# Benchmark against the usual tools on generated pools (cached in $(BUILD_DIR)/bench-cache).
bench: build
	bench/run.sh

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Builds the mkaptrepo Debian package from a copy of the tree, so that the
# files dpkg-buildpackage writes beside the source stay inside $(BUILD_DIR).
deb:
	dpkg-checkbuilddeps >/dev/null 2>&1 || $(MAKE) deb-build-deps
	rm -rf $(BUILD_DIR)/package && mkdir -p $(BUILD_DIR)/package/mkaptrepo
	tar -cf - --exclude=./build --exclude=./build-asan --exclude=./.git . | tar -C $(BUILD_DIR)/package/mkaptrepo -xf -
	cd $(BUILD_DIR)/package/mkaptrepo && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b
	ls $(BUILD_DIR)/package/*.deb

deb-build-deps:
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
	  debhelper cmake ninja-build pkg-config libssl-dev zlib1g-dev libgtest-dev dpkg-dev bzip2 gnupg gpgv

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
