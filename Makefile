# Everyday entry points; each one installs missing packages first.
.PHONY: deps test test-asan test-tsan check-locks fuzz-smoke bench clean

CTEST_JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

test: deps
	cmake --preset dev -DKIVO_WERROR=ON
	cmake --build --preset dev
	cmake --build --preset dev --target all_verify_interface_header_sets
	ctest --preset dev -j $(CTEST_JOBS)

test-asan: deps
	cmake --preset asan -DKIVO_WERROR=ON
	cmake --build --preset asan
	ctest --preset asan -j $(CTEST_JOBS)

test-tsan: deps
	cmake --preset tsan -DKIVO_WERROR=ON
	cmake --build --preset tsan
	ctest --preset tsan -j $(CTEST_JOBS)

# Builds everything with clang and its thread-safety analysis: a lock rule
# the annotations state and the code breaks fails the build. Of the tests
# only the analysis' own checks run (that it rejects each broken rule).
check-locks: deps
	cmake --preset clang
	cmake --build --preset clang
	ctest --preset clang -R '^thread-safety\.'

# Builds the libFuzzer targets (clang, sanitizers; only what they need)
# and runs each one for FUZZ_SECONDS from its seed corpus.
FUZZ_SECONDS ?= 60
fuzz-smoke: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
	scripts/fuzz-run build/fuzz $(FUZZ_SECONDS)

# Builds the optimised tree and runs every benchmark program in bench/.
bench: deps
	cmake --preset release
	cmake --build --preset release
	@set -e; for b in build/release/bench/kivo-bench-*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" $(BENCH_ARGS); done

clean:
	rm -rf build

# The kit's main job: builds the reference host and the example application
# (optimised), then runs the example for RUN_SECONDS with watches. Its
# persistent globals live in build/run/, so every run shows the start
# counter one higher.
.PHONY: run
RUN_SECONDS ?= 5
run: deps
	cmake --preset release
	cmake --build --preset release --target kivo-run kivo-example-demo
	@mkdir -p build/run
	build/release/tools/kivo-run/kivo-run build/release/examples/demo/demo.kvu \
	  --duration $(RUN_SECONDS) --persist build/run/demo.persist --watch-interval 250ms \
	  --watch .startCount --watch Main.cycle --watch Main.toggle --watch Main.ramp \
	  --watch Main.motor.speed --watch Main.motor.running --watch 'Main.history[3]' \
	  --watch Main.onDelay.Q --watch .gTotalCycles
