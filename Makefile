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

deb:
	scripts/deb.sh

clean:
	rm -rf build

.PHONY: bench
bench:
	bench/bench.sh
