"""The benchmark's sections: one module per kernel family, each holding its sizes, its data
sets, its worker-side calls and its row groups. The harness (bench/harness/) times and prints
them; bench/run.py lists them in SECTIONS, in the order they print.

To add a section, write a module here and add it to SECTIONS in run.py. It defines:

  GROUPS              its row groups' keys as `run.py --help` lists them (--only picks a group
                      whose key contains one of its words)
  FULL, QUICK         its sizes in a full and a --quick run: dicts that only its functions read
  datasets(sizes)     {name: make(rng) -> {key: array}}: the data sets its groups may name. The
                      parent makes those the selected groups use, once, each from a seed of its
                      name's place among them (sorted); names are unique across sections, and a
                      key 'part/array' puts the array in a subdirectory 'part'
  groups(sizes, setup)   its harness.Group list, in print order; `setup` (harness.Setup) gives
                      quick, cores, counts (1, 2, 4, ... cores) and teams (--team-threads)
  CASES               {kind: build(worker, spec) -> harness.Case}: the worker side. A Side's
                      spec is a JSON-able dict whose 'kind' picks the builder, whose 'data' is a
                      data set's name (the builder sees its directory: worker.data(path) loads
                      its arrays) and whose 'threads' the builder passes on; kinds are unique
                      across sections

and may define:

  RUNTIMES            modules the workers import before they list the OpenMP and BLAS
                      runtimes loaded (one that a build lacks is skipped)
  PACKAGES            packages whose versions the header lists after velquarry's and NumPy's
  notes()             lines the header prints after the builds (e.g. a missing peer)

A group prints as table lines (rate, share of the no-FMA peak or of the copy bandwidth when its
sides give flops or bytes per unit of work, ratio to a reference, new/old under --vs) unless it
has a style of its own (harness/report.py says what a style is; TeamCurves is one). Table
groups come before the teams section, whose curves close the output. Each velquarry side runs
in every build's worker (spec 'where' 'vq'); reference code ('ref') only in this interpreter's.
"""
