# The two commands of the README, and the setup they share.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all setup configure build build-win build-win-app run test clean

all: build

setup:
	./scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD)

# Builds the installer and starts it; pass switches with ARGS="/VERYSILENT /DIR=/tmp/x".
run: build
	$(BUILD)/app/QMirvonInstaller $(ARGS)

# The platform layer's Win32 backend, cross-built with mingw-w64: the 64-bit build's tests
# run under Wine beside the native ones; the 32-bit build (the installer ships as a 32-bit
# program) is compiled only, since 32-bit programs cannot run on these machines.
WIN64_BUILD = $(BUILD)/win64
WIN32_BUILD = $(BUILD)/win32
WIN_CONFIGURE = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DMIRVON_PLATFORM_ONLY=ON

build-win: setup
	cmake -S . -B $(WIN64_BUILD) $(WIN_CONFIGURE) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN64_BUILD)
	cmake -S . -B $(WIN32_BUILD) $(WIN_CONFIGURE) -DMIRVON_BUILD_TESTS=OFF \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-i686.cmake
	cmake --build $(WIN32_BUILD)

# The whole installer for Windows, against a static Qt that scripts/qt-win.sh builds once per
# machine (about 35 minutes the first time), with the payload packed by the native packer.
WINAPP_BUILD = $(BUILD)/win64-app

build-win-app: build
	prefix=$$(./scripts/qt-win.sh wait) && \
	cmake -S . -B $(WINAPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVON_BUILD_TESTS=OFF \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DMIRVON_QT_PREFIX=$$prefix \
	    -DMIRVON_HOST_PACKER=$(CURDIR)/$(BUILD)/tools/packer/mirvonpack
	cmake --build $(WINAPP_BUILD)

# The Wine prefix's server is started before ctest and stopped after it, also on failure.
test: build build-win
	@echo "test: the 32-bit Windows build of the platform layer is compiled, not run:" \
	    "32-bit programs cannot run on this machine"
	./scripts/wine.sh with $(WIN64_BUILD)/wineprefix \
	    ctest --test-dir $(BUILD) --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD)
