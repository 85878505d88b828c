# make           build the programs into build/
# make test      build, then run every test, once normally and once under
#                AddressSanitizer and UndefinedBehaviorSanitizer
# make demo      build quietly, then run the exporter on a sample BBS
# make soak      kill the exporter at random moments, 200 times, and count
#                what each kill left behind
# make install   build if needed, then install vantor, vantorcf and
#                vantorls into $(DESTDIR)$(PREFIX)/bin and the UUENCODE
#                adapter into $(DESTDIR)$(PREFIX)/lib/vantor
BUILD := build
ASAN_BUILD := build-asan
JOBS := $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR = $(PREFIX)/bin
LIBDIR = $(PREFIX)/lib/vantor
PROGRAMS := vantor vantorcf vantorls
# The demo's build output, shown only when the build fails.
DEMO_LOG := $(BUILD)/demo-build.log

# No "Entering directory" lines from the make that cmake runs.
MAKEFLAGS += --no-print-directory

.PHONY: all build test demo install soak clean

all: build

build:
	@sh tools/ensure_deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

test:
	@sh tools/ensure_deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)

demo:
	@sh tools/ensure_deps.sh build
	@echo "Building vantor..."
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	   cmake --build $(BUILD) -j$(JOBS); } >$(DEMO_LOG) 2>&1 || { \
	  cat $(DEMO_LOG); \
	  echo "The build failed; its output is above and in $(DEMO_LOG)." >&2; \
	  exit 1; }
	@sh tools/demo.sh $(BUILD)

# The long kill loop: runs killed at random moments, rerun after each kill.
soak: build
	$(BUILD)/kill_soak --kills 200 --terms 20

install: build
	install -d "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(LIBDIR)"
	install -m 755 $(addprefix $(BUILD)/,$(PROGRAMS)) "$(DESTDIR)$(BINDIR)"
	install -m 755 tools/UUENCODE "$(DESTDIR)$(LIBDIR)/UUENCODE"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) demo
