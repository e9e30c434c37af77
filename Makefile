# Two commands do everything: `make demo` and `make test`.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_32   ?= build-32
BUILD_TSAN ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
# More cache settings for the normal tree, e.g. CI's -DQX_LINE_TABLES=ON.
BUILD_ARGS ?=

.PHONY: all setup build demo-setup demo test test-repeat test-asan test-tsan test32 fuzz bench serve clean

all: build

# A build/ that `make demo` configured builds the demo's part only: the full
# set-up turns its tests and benchmarks on again.
setup:
	@./scripts/setup
	@if grep -qs '^QX_BUILD_TESTS:BOOL=OFF' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -DQX_BUILD_TESTS=ON -DQX_BUILD_BENCH=ON; fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(BUILD_ARGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The demo's and the server's set-up: what they build needs (a build/ not
# configured yet gets no tests or benchmarks).
demo-setup:
	@./scripts/setup demo
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF $(BUILD_ARGS)

# Builds only what the demo runs: the libraries and qxhost.
demo: demo-setup
	cmake --build $(BUILD) -j $(JOBS) --target QxOrvantaKernel QxTesselModules qxhost
	$(BUILD)/testhost/qxhost demo --lib-dir $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test program run whole, each test twice in one process: a test
# leaves the process as it found it.
test-repeat: build
	@ls $(BUILD)/tests/*_include.cmake | sed 's/\[1\]_include\.cmake$$//' | xargs -P $(JOBS) -I{} sh -c \
	  'QX_BUILD_DIR=$(CURDIR)/$(BUILD) {} --gtest_repeat=2 --gtest_brief=1 >{}.repeat.log 2>&1 && echo "passed twice: {}" || { tail -40 {}.repeat.log; echo "FAILED: {}"; exit 1; }'

# The sanitizer's own record of a loaded library's thread-locals guesses an old
# C library's layout for a block at 16 past a page and then reads a size from
# the allocator's header there: its leak check at exit scans that range and
# crashes. The blocks are heap blocks the leak check reaches anyway.
test-asan: setup
	cmake -S . -B $(BUILD_ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_BUILD_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

# The thread tests of QxTesselModules, of the protocol server (receive
# thread, control object, mailbox, router, ports) and of the platform's
# threads under ThreadSanitizer.
test-tsan: setup
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=ON -DQX_SANITIZER=thread -DQX_BUILD_BENCH=OFF
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target qxtest_tessel qxtest_protocol qxtest_framework
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) -R '^(OsThreads|OsLocks|OsEvents|TesselThreads|ExternalCallerTest|MappingTest|TimedQueueTest|ExternalSourceTest|ExternalSinkTest|ExternalStressTest|LeavingOpTest|LeavingOpRaces|LifetimeTest|LibraryLock|JobCallerTest|CtrlTest|CtrlBaseServices|CtrlPortTest|MailboxTest|RouterTest|LumPortTest|PortTest|R0PortTest|LogPortTest|KepBaseTest|LumFrameQueueTest|MethodLockTest|MethodHoldTest|HandleRestartTest|TableTurnTest|WatchReturnTest|FileArchiveTest)\.'

test32: setup
	cmake -S . -B $(BUILD_32) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_M32=ON
	cmake --build $(BUILD_32) -j $(JOBS)
	ctest --test-dir $(BUILD_32) --output-on-failure -j $(JOBS)

# Builds only the server; PORT=N serves on another port (0: a free one).
serve: demo-setup
	cmake --build $(BUILD) -j $(JOBS) --target qxkepserver
	$(BUILD)/testhost/qxkepserver --port $(or $(PORT),47100)

fuzz: setup
	./fuzz/run.sh

# BENCH_CPU=n pins every program to core n.
BENCH_PIN := $(if $(BENCH_CPU),taskset -c $(BENCH_CPU))

# Every program appends its MISS rows to one file; the run ends with all of
# them. A program that does not run to its end, or whose steady cycles
# allocate or lock, fails the target; MISS rows only report.
bench: build
	@misses=$$(mktemp); failed=""; ran=0; \
	for b in $(BUILD)/bench/bench_*; do \
	  [ -f "$$b" ] || continue; ran=$$((ran + 1)); \
	  QX_BENCH_MISSES=$$misses $(BENCH_PIN) "$$b" --benchmark_min_time=0.2 || { \
	    rc=$$?; failed="$$failed $${b##*/} (exit $$rc)"; }; \
	done; \
	printf '\nMISS rows of all programs:\n'; \
	if [ -s "$$misses" ]; then cat "$$misses"; else echo "none"; fi; \
	rm -f "$$misses"; \
	if [ $$ran -eq 0 ]; then echo "no benchmark programs in $(BUILD)/bench"; exit 1; fi; \
	if [ -n "$$failed" ]; then \
	  printf 'FAILED (did not run to the end, or allocated or locked in steady cycles):%s\n' "$$failed"; exit 1; fi

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_32) $(BUILD_TSAN)
