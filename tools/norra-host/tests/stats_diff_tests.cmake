# `norra-host stats` and `norra-host diff`: golden outputs, exit statuses, the picture checked as
# XML and in a browser, and bounded memory on a graph of a million transfers.

# Statistics of the built-in example: text, JSON and the picture.
norra_host_cli_test(stats_example 0 stats_example.txt layout_example.err stats)
norra_host_cli_test(stats_example_json 0 stats_example.json - stats --json)
norra_host_cli_test(stats_example_svg 0 stats_example.svg - stats --svg -)
norra_host_cli_test(stats_svg_stdout_json 2 empty.err
  "text:{\"error\":{\"kind\":\"input\",\"message\":\"stats: --svg - writes the picture to stdout, which leaves no room for --json\",\"location\":null,\"why\":null}}"
  stats --svg - --json)

# diff: 0 the same, 1 different, 2 bad input, like diff(1). A graph and the document layout --json
# wrote for it are the same layout; the example with its inputs in the other order moves both.
norra_host_cli_test(diff_self 0 diff_self.txt empty.err diff example.json example.json)
norra_host_cli_test(diff_graph_and_document 0 - empty.err diff example.json golden/layout_example.json)
norra_host_cli_test(diff_swapped 1 diff_swapped.txt empty.err diff example.json example_swapped.json)
norra_host_cli_test(diff_swapped_json 1 diff_swapped.json empty.err diff --json example.json example_swapped.json)
# A plain layout (no bindings table) is matched by place.
norra_host_cli_test(diff_plain_layout 1 diff_plain_layout.txt empty.err diff example_layout.json example_swapped.json)
# Programs: the document stores the split programs; the graph's are assembled complete or split.
norra_host_cli_test(diff_programs 1 diff_programs.txt empty.err diff --programs example_programs_layout.json example.json)
norra_host_cli_test(diff_programs_split 0 - empty.err diff --programs --role split example_programs_layout.json example.json)
norra_host_cli_test(diff_programs_missing 2 empty.err
  "text:norra-host: diff: B (\"example_layout.json\") holds no programs: write it with layout --json --programs, or leave out --programs"
  diff --programs example.json example_layout.json)
norra_host_cli_test(diff_malformed 2 empty.err diff_malformed.err diff bad/bad_hex.json example.json)
norra_host_cli_test(diff_both_stdin 2 empty.err
  "text:norra-host: diff: only one of A and B can be standard input" diff - -)
norra_host_cli_test(diff_role_without_programs 2 empty.err
  "text:norra-host: diff: --role does not apply without --programs" diff --role split example.json example.json)
norra_host_cli_test(diff_refused_graph 2 empty.err diff_refused.err diff example.json bad/below_window.json)

# The statistics picture in a real browser: the example's and a 1,472-tile graph's.
add_test(NAME norra_host.browser_stats
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser_stats.sh $<TARGET_FILE:norra-host>)
set_tests_properties(norra_host.browser_stats PROPERTIES LABELS "tool;browser" SKIP_RETURN_CODE 77)

# Statistics and a diff of a graph of a million transfers stay within a small multiple of what
# laying it out takes (uninstrumented tool, as for memory_limit).
add_test(NAME norra_host.stats_diff_bounded
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/stats_diff_bounded.sh ${NORRA_PLAIN_HOST})
set_tests_properties(norra_host.stats_diff_bounded PROPERTIES LABELS tool TIMEOUT 300)

# Paths: an empty one is refused, and the picture's file is made before anything is printed.
# (CMake drops an empty argument: it is given through a shell.)
foreach(case "stats_svg|stats --svg ''|stats: --svg" "diff|diff '' example.json|diff: A")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 arguments)
  list(GET parts 2 what)
  string(REGEX MATCH "^[a-z]+" command "${arguments}")
  add_test(NAME norra_host.${name}_empty_path
    COMMAND ${cli_driver} 2 ${cli_data}/golden/empty.err
            "text:norra-host: ${what}: the path is empty (norra-host ${command} --help)" --
            /bin/sh -c "\"$1\" ${arguments}" sh $<TARGET_FILE:norra-host>
    WORKING_DIRECTORY ${cli_data})
  set_tests_properties(norra_host.${name}_empty_path PROPERTIES LABELS tool)
endforeach()
norra_host_cli_test(stats_svg_no_directory 2 empty.err
  "text:norra-host: cannot write \"/no/such/dir/s.svg\": No such file or directory"
  stats --svg /no/such/dir/s.svg)
