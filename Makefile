# The two commands of the README, and the setup they share.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all setup setup-win setup-win64 setup-win32 configure build build-tsan build-asan \
    build-fuzz fuzz build-win build-win-app build-win32-app run test clean

all: build

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD)

# Builds only the installer and what it needs, then starts it; pass switches with
# ARGS="/VERYSILENT /DIR=/tmp/x".
run: configure
	cmake --build $(BUILD) --target QMirvonInstaller
	$(BUILD)/app/QMirvonInstaller $(ARGS)

# The threaded reader's and the worker's tests built again with ThreadSanitizer, into
# tsan/ of the build folder; the tsan entry of the test run runs them.
build-tsan: setup
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMIRVON_SANITIZE=thread
	cmake --build $(BUILD)/tsan --target tsan_tests

# Every native test built again with AddressSanitizer and UndefinedBehaviorSanitizer, into
# asan/ of the build folder; the asan entry of the test run runs them.
build-asan: setup
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DMIRVON_SANITIZE=address,undefined
	cmake --build $(BUILD)/asan

# The parsers' fuzz targets, with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, into fuzz/ of the build folder. The test run gives each a few
# seconds; `make fuzz FUZZ_SECONDS=600` runs each for as long as that.
FUZZ_SECONDS ?= 60
build-fuzz: setup
	cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DMIRVON_SANITIZE=address,undefined -DMIRVON_FUZZ=ON
	cmake --build $(BUILD)/fuzz --target fuzz_targets

fuzz: build-fuzz
	./scripts/fuzz.sh $(BUILD)/fuzz $(FUZZ_SECONDS)

# The platform layer's Win32 backend, cross-built with mingw-w64 and its tests run under
# Wine beside the native ones.
WIN64_BUILD = $(BUILD)/win64

build-win: setup
	cmake -S . -B $(WIN64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMIRVON_PLATFORM_ONLY=ON \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN64_BUILD)

# Static Qt for Windows, which scripts/qt-win.sh builds once per machine and target (about 11
# minutes each on 2 cores) in the background, the targets of one start one after the other.
# Only the targets that link against it start it, before their own native builds so that
# those overlap with it; run, build and configure never do.
setup-win: setup
	./scripts/qt-win.sh start x86_64 i686

setup-win64: setup
	./scripts/qt-win.sh start x86_64

setup-win32: setup
	./scripts/qt-win.sh start i686

# The whole installer for Windows, against that static Qt, with the payload packed by the
# native packer. The 64-bit one runs in the Wine tests; the 32-bit one, the shipping form, is
# a build check: 32-bit programs cannot run here.
WINAPP_CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
    -DMIRVON_HOST_PACKER=$(CURDIR)/$(BUILD)/tools/packer/mirvonpack

build-win-app: setup-win64 build
	prefix=$$(./scripts/qt-win.sh wait x86_64) && \
	cmake -S . -B $(BUILD)/win64-app $(WINAPP_CONFIGURE) -DMIRVON_QT_PREFIX=$$prefix \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(BUILD)/win64-app

build-win32-app: setup-win32 build
	prefix=$$(./scripts/qt-win.sh wait i686) && \
	cmake -S . -B $(BUILD)/win32-app $(WINAPP_CONFIGURE) -DMIRVON_QT_PREFIX=$$prefix \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-i686.cmake
	cmake --build $(BUILD)/win32-app
	./scripts/check-win-exe.sh $(BUILD)/win32-app/app/QMirvonInstaller.exe pei-i386 \
	    $(BUILD)/tools/channelstamp/channelstamp

# Both static Qts start first, the 64-bit one ahead, so that the native, sanitizer and fuzz
# builds run while they are built. The Wine prefix's server is started before ctest and
# stopped after it, also on failure. The 32-bit installer is built last, when its Qt is
# there. On a new machine that Qt is still being built in the background at this point
# (waiting for it would add its 11 minutes to the first run's long pole), so the first run
# says so and the runs after it build and check it, and sign and verify it as the Wine run
# does the 64-bit one.
test: setup-win build build-tsan build-asan build-fuzz build-win build-win-app
	./scripts/wine.sh with $(WIN64_BUILD)/wineprefix \
	    ctest --test-dir $(BUILD) --output-on-failure --timeout 900
	@if ./scripts/qt-win.sh ready i686; then \
	    $(MAKE) --no-print-directory build-win32-app && \
	    $(BUILD)/tests/wine/tst_winsign "signedInstallerVerifies:32-bit, PKCS#12"; \
	else \
	    ./scripts/qt-win.sh start i686; \
	    echo "test: NOT BUILT this run: the 32-bit installer, whose static Qt is not ready;" \
	        "the next make test (or make build-win32-app) builds and checks it"; \
	fi

clean:
	rm -rf $(BUILD)
