# Korvane: the two set-up commands of the README, and a few helpers.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test panel demo demo-live clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Runs the engine in dry run in run/, prepared with the sample settings.
run: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target krv_core
	mkdir -p run
	cp -n config.sample.json run/config.sample.json 2>/dev/null || true
	cp $(BUILD)/bin/krv_core run/krv_core
	@getent hosts pumpportal.fun >/dev/null 2>&1 || \
	  echo "pumpportal.fun cannot be resolved: no internet? try 'make demo', which needs none."
	cd run && ./krv_core

# Builds everything and runs every test through ctest.
test:
	./scripts/install-deps --with-test-modules
	$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j 2

# Builds the panel and starts it in run/, next to the engine.
panel: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target krv_core krv_backtest krv_panel
	mkdir -p run
	cp -n config.sample.json run/config.sample.json 2>/dev/null || true
	cp $(BUILD)/bin/krv_core $(BUILD)/bin/krv_backtest $(BUILD)/bin/krv_panel run/
	cd run && ./krv_panel

# The engine against the local market sandbox, in a fresh demo/ folder; it leaves its
# recording in demo/data/recordings/ for krv_backtest.
demo: deps $(BUILD)/build.ninja
	./scripts/install-deps --with-sandbox
	cmake --build $(BUILD) -j $(JOBS) --target krv_core krv_backtest
	node tools/sandbox/run-demo.mjs --engine $(BUILD)/bin/krv_core --dir demo

# The same in live mode with a throw-away key: buys and sells signed and sent to the sandbox.
demo-live: deps $(BUILD)/build.ninja
	./scripts/install-deps --with-sandbox
	cmake --build $(BUILD) -j $(JOBS) --target krv_core
	node tools/sandbox/run-demo.mjs --live --engine $(BUILD)/bin/krv_core --dir demo

clean:
	rm -rf $(BUILD)
