# The two commands of the README, and a few more for developers.
#   make ui    set up, build (Release) and start `kluva-cli ui` on 127.0.0.1:8765
#   make test  set up, build with ASan/UBSan and run every test
#   make menubar  build (Release) and start the Linux tray companion
#   make check-macos  type-check the macOS build against the SDK tree named by KLUVA_MAC_SDK
#   make package  build the Debian package kluva_<version>_<arch>.deb in $(PACKAGE)
#   make tsan  build the threaded code and its tests with ThreadSanitizer and run them
#   make format  format the C++ sources with clang-format as .clang-format says

JOBS    ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
BUILD   ?= build
RELEASE ?= build-release
MACOS   ?= build-macos
FUZZ    ?= build-fuzz
PACKAGE ?= build-package
TSAN    ?= build-tsan
FUZZ_SECONDS ?= 300
CMAKE_FLAGS ?=

.PHONY: ui test deps build release bench fuzz clean menubar check-macos package tsan format

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKLUVA_SANITIZE=ON $(CMAKE_FLAGS)

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLUVA_TESTS=OFF -DKLUVA_BENCH=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

release: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

# The macOS type check runs where KLUVA_MAC_SDK names an SDK header tree and
# says in one line that it was skipped everywhere else.
test: build
	bash scripts/test.sh $(BUILD) $(JOBS)
	bash scripts/check-macos.sh $(MACOS) $(JOBS)

check-macos:
	bash scripts/check-macos.sh $(MACOS) $(JOBS)

# The tests that drive threads: the decoder's hand-over, the parallel
# analysis, child processes, side-by-side conversions, the server's workers,
# loop and jobs, the watched folder and the companion. Only these and what
# they need are built. After a colon, the tests of a binary that run: the
# resident-memory figures are left out, as they would measure the
# sanitizer's shadow memory rather than the server.
TSAN_TESTS = test_audio test_analysis test_process test_convert_concurrency test_ui_routes \
  test_ui_server:-ListenerMemory.* test_ui_concurrency:-*PromisedBodies* test_watch test_companion

$(TSAN)/build.ninja: | deps
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=TSan -DKLUVA_TSAN=ON $(CMAKE_FLAGS)

tsan: deps $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target $(foreach t,$(TSAN_TESTS),$(firstword $(subst :, ,$(t))))
	bash scripts/tsan.sh $(TSAN) $(JOBS) $(TSAN_TESTS)

ui: release
	$(RELEASE)/kluva-cli ui $(UI_ARGS)

menubar: release
	$(RELEASE)/kluva-menubar

bench: release
	bash scripts/bench.sh $(RELEASE)

fuzz: deps
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKLUVA_SANITIZE=ON -DKLUVA_FUZZ=ON -DKLUVA_TESTS=OFF
	cmake --build $(FUZZ) -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ) $(FUZZ_SECONDS)

$(PACKAGE)/build.ninja: | deps
	cmake -S . -B $(PACKAGE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLUVA_TESTS=OFF -DKLUVA_BENCH=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)

package: deps $(PACKAGE)/build.ninja
	cmake --build $(PACKAGE) -j $(JOBS)
	cd $(PACKAGE) && cpack -G DEB
	@ls $(PACKAGE)/kluva_*.deb

format:
	@command -v clang-format >/dev/null || { echo 'make format needs clang-format (apt-get install clang-format)' >&2; exit 1; }
	git ls-files -z '*.cpp' '*.h' '*.mm' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE) $(FUZZ) $(MACOS) $(PACKAGE) $(TSAN)
