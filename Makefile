# Shortcuts for the scripts in scripts/.
.PHONY: build test run scan fuzz deb clean

build:
	scripts/build.sh release

test:
	scripts/test.sh

run:
	scripts/run.sh

scan:
	scripts/scan.sh

fuzz:
	scripts/fuzz.sh 600
	tests/fuzz/mutation_check.sh http2_diff

deb:
	scripts/deb.sh

# make soak [SOAK_SECONDS=120]: the release build under mixed load, memory and descriptors watched.
SOAK_SECONDS ?= 120
.PHONY: soak
soak: build
	scripts/soak.sh $(SOAK_SECONDS)

clean:
	rm -rf build

.PHONY: bench
bench:
	bench/bench.sh
