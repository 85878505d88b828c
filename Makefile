# make           build the programs into build/
# make test      build, then run every test, once normally and once under
#                AddressSanitizer and UndefinedBehaviorSanitizer
# make demo      build quietly, then run the exporter on a sample BBS
# make layers    build and test the layers from platform to host alone
# make soak      kill the exporter at random moments, 500 times, and count
#                what each kill left behind; then again with a BBS node at
#                work on the base
# make crash-states build every state a power cut can leave after recorded
#                runs (thousands of random ones besides those make test
#                builds), and let the next run recover each one
# make damage-soak run the exporter twice on each of 2000 randomly damaged
#                installations and report every crash, hang, loss or
#                write outside the files a run may change
# make install   build if needed, then install vantor, vantorcf, vantorls
#                and vantorck into $(DESTDIR)$(PREFIX)/bin, the UUENCODE
#                adapter into $(DESTDIR)$(PREFIX)/lib/vantor, the manual
#                pages into $(DESTDIR)$(PREFIX)/share/man/man1 and the
#                examples of contrib/ into
#                $(DESTDIR)$(PREFIX)/share/doc/vantor/examples, the paths
#                in the pages and the examples made those of PREFIX
# make install-strip  as make install, with the programs stripped of their
#                symbols, as the Debian package has them
# make deb       build the Debian package, from a copy of this tree, as
#                $(BUILD)/vantor_<version>_<arch>.deb, and check it with lintian
# make bench     build with optimisation into build-bench/, time whole
#                exporter runs against the disk's floor (bench/README.md),
#                then run the microbenchmarks if Google Benchmark is there
# make fuzz      build the libFuzzer targets of fuzz/ with clang into
#                build-fuzz/, then run each for a fixed number of runs over
#                its seed corpus (make test does this too)
# make fuzz-long run every fuzz target for FUZZ_SECONDS (600) seconds, all
#                at once, one core each (fuzz/README.md)
BUILD := build
ASAN_BUILD := build-asan
BENCH_BUILD := build-bench
FUZZ_BUILD := build-fuzz
# The lower layers built and tested without the ones above them.
LAYERS_BUILD := build-layers
LAYERS := platform;util;sharedio;msgstore;host
FUZZ_SECONDS ?= 600
JOBS := $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR = $(PREFIX)/bin
LIBDIR = $(PREFIX)/lib/vantor
MANDIR = $(PREFIX)/share/man/man1
EXAMPLEDIR = $(PREFIX)/share/doc/vantor/examples
MANPAGES = $(addprefix man/,$(addsuffix .1,$(PROGRAMS)))
# What the package installs under /etc stays there; the logrotate snippet
# goes among the examples, as /etc/logrotate.d is no place of PREFIX's.
EXAMPLES = contrib/vantor.service contrib/vantor-failure@.service \
  contrib/vantor.timer contrib/vantor.default contrib/crontab contrib/logrotate
# The pages and the examples are written with the package's paths
# (PREFIX=/usr); make install gives them those of its PREFIX.
PREFIX_PATHS = sed -e 's|/usr/lib/vantor|$(LIBDIR)|g' \
  -e 's|/usr/share/doc/vantor|$(PREFIX)/share/doc/vantor|g' \
  -e 's|/usr/bin/vantor|$(BINDIR)/vantor|g'
# make deb: dpkg-buildpackage works in a copy of the tree here and leaves
# the package beside it; the tree itself stays as it is.
DEB_WORK = $(BUILD)/deb
PROGRAMS := vantor vantorcf vantorls vantorck
# The demo's build output, shown only when the build fails.
DEMO_LOG := $(BUILD)/demo-build.log

# No "Entering directory" lines from the make that cmake runs.
MAKEFLAGS += --no-print-directory

.PHONY: all build test layers demo install install-strip soak crash-states damage-soak clean deb bench fuzz fuzz-build fuzz-long

all: build

build:
	@sh tools/ensure_deps.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

test:
	@sh tools/ensure_deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j$(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_WERROR=ON -DVANTOR_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS)
	@$(MAKE) layers
	@$(MAKE) fuzz
	sh tools/man_lint.sh
	@$(MAKE) deb
	sh tools/deb_test.sh $(BUILD)

demo:
	@sh tools/ensure_deps.sh build
	@echo "Building vantor..."
	@mkdir -p $(BUILD)
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON && \
	   cmake --build $(BUILD) -j$(JOBS); } >$(DEMO_LOG) 2>&1 || { \
	  cat $(DEMO_LOG); \
	  echo "The build failed; its output is above and in $(DEMO_LOG)." >&2; \
	  exit 1; }
	@sh tools/demo.sh $(BUILD)

# The layers from platform to host alone, with their tests: no layer may
# need one above it, and test support must not need what is left out.
layers:
	cmake -S . -B $(LAYERS_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON -DVANTOR_ONLY="$(LAYERS)" >/dev/null
	cmake --build $(LAYERS_BUILD) -j$(JOBS)
	ctest --test-dir $(LAYERS_BUILD) --output-on-failure -j$(JOBS)

# End-to-end figures first; the microbenchmarks after them, apart.
bench:
	@sh tools/ensure_deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON >/dev/null
	cmake --build $(BENCH_BUILD) -j$(JOBS) --target vantor_e2e
	$(BENCH_BUILD)/vantor_e2e
	@echo
	@if cmake --build $(BENCH_BUILD) --target help | grep -w vantor_bench >/dev/null; then \
	  echo "== microbenchmarks (Google Benchmark), not part of the figures above =="; \
	  cmake --build $(BENCH_BUILD) -j$(JOBS) --target vantor_bench && \
	  $(BENCH_BUILD)/vantor_bench; \
	else \
	  echo "(no microbenchmarks: Google Benchmark, Debian's libbenchmark-dev, is not installed)"; \
	fi

# The fuzz build is a clang build of every layer with coverage and the
# sanitizers; only the targets of fuzz/ link libFuzzer.
fuzz-build:
	@sh tools/ensure_deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_WERROR=ON -DVANTOR_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets

fuzz: fuzz-build
	sh fuzz/run_fuzz.sh $(FUZZ_BUILD) short

fuzz-long: fuzz-build
	sh fuzz/run_fuzz.sh $(FUZZ_BUILD) long $(FUZZ_SECONDS)

# The long kill loop: runs killed at random moments, rerun after each kill.
soak: build
	$(BUILD)/kill_soak --kills 500 --terms 20
	$(BUILD)/kill_soak --kills 500 --terms 20 --node 1

crash-states: build
	VANTOR_CRASH_STATES=long $(BUILD)/crash_state_test

damage-soak: build
	VANTOR_BUILD_DIR=$(CURDIR)/$(BUILD) $(BUILD)/damage_soak --iterations 2000

# install -s strips what it installs; make install keeps the symbols.
INSTALL_STRIP_FLAG ?=
install: build
	install -d "$(DESTDIR)$(BINDIR)" "$(DESTDIR)$(LIBDIR)" "$(DESTDIR)$(MANDIR)" \
	  "$(DESTDIR)$(EXAMPLEDIR)"
	install $(INSTALL_STRIP_FLAG) -m 755 $(addprefix $(BUILD)/,$(PROGRAMS)) "$(DESTDIR)$(BINDIR)"
	install -m 755 tools/UUENCODE "$(DESTDIR)$(LIBDIR)/UUENCODE"
	@for f in $(MANPAGES); do \
	  echo "install $$f $(DESTDIR)$(MANDIR)"; \
	  $(PREFIX_PATHS) "$$f" >"$(DESTDIR)$(MANDIR)/$${f##*/}" && \
	  chmod 644 "$(DESTDIR)$(MANDIR)/$${f##*/}" || exit 1; \
	done
	@for f in $(EXAMPLES); do \
	  echo "install $$f $(DESTDIR)$(EXAMPLEDIR)"; \
	  $(PREFIX_PATHS) "$$f" >"$(DESTDIR)$(EXAMPLEDIR)/$${f##*/}" && \
	  chmod 644 "$(DESTDIR)$(EXAMPLEDIR)/$${f##*/}" || exit 1; \
	done

install-strip:
	@$(MAKE) install INSTALL_STRIP_FLAG=-s

# The package is built from a copy of the tree without its build and demo
# folders or its git data, so that neither debhelper's files nor the
# package's build directory land in the checkout, and the package lands at
# a path known in advance.
deb:
	@sh tools/ensure_deps.sh deb
	@# A failed build must not leave an older package to be taken for it.
	@rm -rf $(DEB_WORK) $(BUILD)/vantor_*.deb
	@mkdir -p $(DEB_WORK)/vantor
	@tar -cf - --exclude=./.git --exclude=./build --exclude='./build-*' \
	  --exclude=./demo --exclude='./$(BUILD)' --exclude=./debian/build \
	  --exclude=./debian/.debhelper --exclude=./debian/vantor . | \
	  tar -xf - -C $(DEB_WORK)/vantor
	@echo "Building the Debian package (log: $(DEB_WORK)/build.log)..."
	@cd $(DEB_WORK)/vantor && dpkg-buildpackage -us -uc -b -J$(JOBS) \
	  >../build.log 2>&1 || { cat ../build.log; \
	  echo "dpkg-buildpackage failed; its output is above." >&2; exit 1; }
	@deb=vantor_$$(dpkg-parsechangelog -l debian/changelog -S Version)_$$(dpkg --print-architecture).deb && \
	  echo "lintian $$deb" && lintian --fail-on error $(DEB_WORK)/$$deb && \
	  cp $(DEB_WORK)/$$deb $(BUILD)/$$deb && echo "Package: $(BUILD)/$$deb"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(LAYERS_BUILD) demo
