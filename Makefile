# Shortcuts for the scripts in scripts/.
.PHONY: build test run scan deb clean

build:
	scripts/build.sh release

test:
	scripts/test.sh

run:
	scripts/run.sh

scan:
	scripts/scan.sh

deb:
	scripts/deb.sh

clean:
	rm -rf build

.PHONY: bench
bench:
	bench/bench.sh
