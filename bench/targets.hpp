// The targets of the warm ratios norra_bench prints in its summary, each written once: the
// benchmark judges its pairs against these, and bench/measure.py reads the two its claims share
// (VECTOR_PLAN_TARGET and FULL_CHIP_LAYOUT_TARGET) from this file, so keep each on one line in
// this form.
#pragma once

namespace norra_bench {

// Each vector planning workload (plan_host_to_tile, plan_tile_to_host) against allocating its
// plan and copying its chunks; the summary holds the _into forms to it too, against a memcpy.
inline constexpr double VECTOR_PLAN_TARGET = 1.5;
// The full-chip build_host_layout against allocating the layout and copying its records (and
// build_host_layout_into against copying them into the layout it keeps).
inline constexpr double FULL_CHIP_LAYOUT_TARGET = 2.0;
// The large window's layout against writing its records.
inline constexpr double LARGE_WINDOW_LAYOUT_TARGET = 2.0;
// Assembling the full chip's programs against copying them.
inline constexpr double ASSEMBLY_TARGET = 2.0;
// Heap bytes build_host_layout requests against the bytes of the vectors it returns.
inline constexpr double MEMORY_TARGET = 1.5;

}  // namespace norra_bench
