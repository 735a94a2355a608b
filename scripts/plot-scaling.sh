#!/usr/bin/env bash
# Draws norra_scaling's CSV (workload,transfers,seconds,ns_per_transfer) as an SVG: one curve per
# workload, time per transfer against transfers, both on log scales.
# Usage: scripts/plot-scaling.sh CSV SVG [TITLE]
set -euo pipefail
csv=${1:?usage: scripts/plot-scaling.sh CSV SVG [TITLE]}
svg=${2:?usage: scripts/plot-scaling.sh CSV SVG [TITLE]}
title=${3:-Time per transfer (warm memory, best of 5)}
if ! command -v gnuplot >/dev/null; then
  echo "plot-scaling.sh: gnuplot is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
gnuplot <<GNUPLOT
set terminal svg size 720,420 font "sans,12" background "white"
set output "$svg"
set datafile separator ","
set title "$title"
set xlabel "transfers (chunks for planning)"
set logscale x
set format x "10^{%L}"
set logscale y
set format y "%g"
set key top right
set ylabel "ns per transfer (log scale)"
set grid
# One curve per workload, its rows picked out of the CSV (so the points are joined).
plot for [w in "plan_tile_to_host build_host_layout assemble_host_program norra_host_layout_json"] \\
  sprintf("< grep '^%s,' '%s'", w, "$csv") using 2:4 with linespoints title w noenhanced
GNUPLOT
