# Two entry points for a fresh Debian 12 machine:
#   make run    install what is missing, build Release, start greeting_server
#   make test   install what is missing, build with sanitizers, run every test
MAKEFLAGS += --no-print-directory
JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan
TSAN    := build/tsan
CMAKE   := cmake -S . -G "Unix Makefiles"

.PHONY: run test deps release asan tsan test-asan test-tsan bench fuzz clean

deps:
	@bash scripts/install-deps

release: deps
	@$(CMAKE) -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS)

run: release
	@if [ -x $(RELEASE)/greeting_server/greeting_server ]; then \
	  exec $(RELEASE)/greeting_server/greeting_server; \
	else \
	  echo "Built everything; greeting_server does not exist yet."; \
	fi

asan: deps
	@$(CMAKE) -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)

tsan: deps
	@$(CMAKE) -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN) -j $(JOBS)

# Everything under ASan and UBSan; the engine's concurrency tests (label
# "concurrency") once more under TSan.
test-asan: asan
	@cd $(ASAN) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: tsan
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrency --no-tests=ignore

test: test-asan test-tsan

bench: deps
	@$(CMAKE) -B build/bench -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE) -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_FUZZERS=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@bash fuzz/run-all build/fuzz 60

clean:
	rm -rf build
