# The two commands of the README, and the setup they share.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all setup configure build run test clean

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

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900

clean:
	rm -rf $(BUILD)
