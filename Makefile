# Two entry points for a fresh Debian 12 machine:
#   make run    install what is missing, build Release, start greeting_server
#   make test   install what is missing, check formatting, build with
#               sanitizers, run every test
MAKEFLAGS += --no-print-directory
JOBS    ?= $(shell nproc)
RELEASE := build/release
ASAN    := build/asan
TSAN    := build/tsan
CMAKE   := cmake -S . -G "Unix Makefiles"

.PHONY: run test deps release asan tsan test-asan test-tsan bench fuzz clean \
        format format-check

# Every tracked C++ source under these folders; from git, so build trees and
# untracked files are never touched.
FORMAT_DIRS  := engine src tests bench fuzz examples greeting_server console docs
FORMAT_FILES  = git ls-files -z -- $(foreach d,$(FORMAT_DIRS),'$(d)/*.h' '$(d)/*.cc' '$(d)/*.cpp')
CLANG_FORMAT ?= clang-format
# The file list needs a git checkout, and another clang-format major version
# lays the same code out differently.
FORMAT_PREREQ = git rev-parse --is-inside-work-tree >/dev/null && \
  { $(CLANG_FORMAT) --version | grep -q 'version 14\.' || \
    { echo "$(CLANG_FORMAT) is not clang-format 14: $$($(CLANG_FORMAT) --version)" >&2; exit 1; }; }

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

# format-check is listed first: a serial make (as .ci/run runs it) stops on
# an unformatted tree before any build starts.
test: format-check test-asan test-tsan

format: deps
	@$(FORMAT_PREREQ)
	@$(FORMAT_FILES) | xargs -0 -r -n 16 -P $(JOBS) $(CLANG_FORMAT) -i

# Lists every file clang-format would change and fails if there is one.
format-check: deps
	@$(FORMAT_PREREQ)
	@bad=$$($(FORMAT_FILES) | xargs -0 -r -n 1 -P $(JOBS) sh -c \
	  '$(CLANG_FORMAT) --dry-run --Werror "$$1" >/dev/null 2>&1 || echo "$$1"' sh | sort); \
	if [ -n "$$bad" ]; then \
	  echo "format-check: these files differ from what clang-format makes of them" \
	       "(make format rewrites them):" >&2; \
	  echo "$$bad" | sed 's/^/  /' >&2; \
	  exit 1; \
	fi

bench: deps
	@$(CMAKE) -B build/bench -DCMAKE_BUILD_TYPE=Release -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE) -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DMORVEL_BUILD_TESTS=OFF -DMORVEL_BUILD_FUZZERS=ON >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@bash fuzz/run-all build/fuzz 60

clean:
	rm -rf build
