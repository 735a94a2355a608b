# The tool run as a user runs it: golden outputs, the malformed-input table and a refused layout.
# Every case runs in testdata/, so paths in messages are short and the same on every machine.
set(cli_data ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
set(cli_driver ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_cli.sh)

# norra_host_cli_test(NAME STATUS STDOUT STDERR ARGS...): STDOUT/STDERR name golden files under
# testdata/golden, or "-" to skip that comparison, "text:LINE" for a one-line stream, or "full" /
# "closed" for a stream that cannot be written (see run_cli.sh).
function(norra_host_cli_test name status stdout stderr)
  foreach(stream stdout stderr)
    if(NOT "${${stream}}" MATCHES "^(-|full|closed)$|^text:")
      set(${stream} ${cli_data}/golden/${${stream}})
    endif()
  endforeach()
  add_test(NAME norra_host.${name}
    COMMAND ${cli_driver} ${status} ${stdout} ${stderr} -- $<TARGET_FILE:norra-host> ${ARGN}
    WORKING_DIRECTORY ${cli_data})
  set_tests_properties(norra_host.${name} PROPERTIES LABELS tool)
endfunction()

# Golden outputs.
norra_host_cli_test(layout_example 0 layout_example.txt layout_example.err layout)
norra_host_cli_test(layout_example_json 0 layout_example.json - layout --json)
norra_host_cli_test(layout_example_programs 0 layout_example_programs.txt - layout --programs)
norra_host_cli_test(layout_example_split 0 layout_example_split.txt - layout --programs --role split)
norra_host_cli_test(layout_file 0 layout_example.txt - layout example.json)
norra_host_cli_test(plan_to_tile 0 plan_to_tile.txt - plan to-tile --tile 5 --tile-address 0x50000 --host-offset 4064 --bytes 1200)
norra_host_cli_test(plan_to_host 0 plan_to_host.txt - plan to-host --tile 7 --tile-address 0x1234 --host-offset 8 --bytes 200)
norra_host_cli_test(program_to_tile 0 program_to_tile.txt - program to-tile --tile 5 --tile-address 0x50400 --host-offset 0x1000 --bytes 256)
norra_host_cli_test(program_to_host 0 program_to_host.txt - program to-host --tile 5 --tile-address 0x53000 --host-offset 0x40 --bytes 512)
norra_host_cli_test(program_coordinator 0 program_coordinator.txt - program coordinator --header-count 2)
norra_host_cli_test(program_source 0 program_source.txt - program source --tile 5 --tile-address 0x53000 --host-offset 0x40 --bytes 512)
norra_host_cli_test(program_command_read 0 program_command_read.txt - program command-read --host-offset 0x2000)
norra_host_cli_test(decode_words 0 decode_words.txt - decode 0x19800600 0x782a02c3 0x43a00000 0x12345678)
norra_host_cli_test(decode_header 0 decode_header.txt - decode --header 0xec028201 0x80000400)
# Hex takes its prefix in either case, on the command line as in JSON.
norra_host_cli_test(plan_to_tile_capital_hex 0 plan_to_tile.txt - plan to-tile --tile 5 --tile-address 0X50000 --host-offset 4064 --bytes 0X4B0)
norra_host_cli_test(verify_example 0 verify_example.txt layout_example.err verify)
norra_host_cli_test(verify_file 0 verify_example.txt - verify example.json)
# A stored layout, as layout --json wrote it: verified against its graph without laying it out.
norra_host_cli_test(verify_stored_layout 0 verify_example.txt - verify example.json --layout example_layout.json)
norra_host_cli_test(verify_corrupt_layout 1 verify_corrupt_layout.txt - verify example.json --layout bad/corrupt_layout.json)
# A stored layout with its programs (layout --json --programs --role split): each program must be
# the one verify runs for its transfer and role, word for word at the same addresses, and every
# transfer must have its programs. Written with other addresses, it verifies with the same ones.
norra_host_cli_test(verify_stored_programs 0 verify_stored_programs.txt - verify example.json --layout example_programs_layout.json)
norra_host_cli_test(verify_corrupt_programs 1 verify_corrupt_programs.txt - verify example.json --layout bad/corrupt_programs_layout.json)
# What a document says beside its layout is held to the graph: its bindings table (x and y
# swapped here, in the table and the transfers) must be the placement of the graph's bindings.
norra_host_cli_test(verify_swapped_bindings 1 verify_swapped_bindings.txt empty.err verify example.json --layout bad/swapped_bindings_layout.json)
# A value that only starts like null, and a program entry without its transfer, are refused.
norra_host_cli_test(verify_not_null 2 - verify_not_null.err verify example.json --layout bad/not_null_layout.json)
norra_host_cli_test(verify_missing_transfer 2 -
  "text:norra-host: bad/missing_transfer_layout.json: /programs/0: missing key \"transfer\""
  verify example.json --layout bad/missing_transfer_layout.json)
add_test(NAME norra_host.verify_stored_programs_addresses
  COMMAND /bin/sh -c "\"$1\" layout example.json --json --programs --packet-address 0x52000 > \"$2\" && \"$1\" verify example.json --layout \"$2\" --packet-address 0x52000 >/dev/null && ! \"$1\" verify example.json --layout \"$2\" >/dev/null"
          sh $<TARGET_FILE:norra-host> ${CMAKE_CURRENT_BINARY_DIR}/verify_stored_programs_addresses.json
  WORKING_DIRECTORY ${cli_data})
set_tests_properties(norra_host.verify_stored_programs_addresses PROPERTIES LABELS tool)
# A few kilobytes of stored layout can name gigabytes of transfers: refused before running them.
norra_host_cli_test(verify_huge_layout 2 -
  "text:norra-host: the layout \"bad/huge_layout.json\" holds more than 33554432 tile-to-host packets, more than norra-host handles"
  verify example.json --layout bad/huge_layout.json)
# A binding name with a control character is shown escaped in every table and report line.
norra_host_cli_test(layout_escaped_name 0 layout_escaped_name.txt empty.err layout escaped_name.json)
norra_host_cli_test(verify_escaped_name 1 verify_escaped_name.txt empty.err verify escaped_name.json --layout bad/escaped_name_layout.json)
norra_host_cli_test(verify_layout_missing 2 - malformed_missing_file.err verify example.json --layout bad/no_such_file.json)
norra_host_cli_test(verify_layout_not_a_document 2 - verify_layout_not_a_document.err verify example.json --layout example.json)
# Over 4096 transfers, verify reports its progress on stderr.
norra_host_cli_test(verify_many_slices 0 verify_many_slices.txt verify_many_slices.err verify many_slices.json)
# One call on the model: the self-check's binding comes back as it went in; bytes that only an
# initial buffer filled come back as its words. Silent on stderr unless asked for progress.
norra_host_cli_test(run_mirror 0 run_mirror.out empty.err run mirror.json --input run/mirror.in --output -)
norra_host_cli_test(run_mirror_to_file 0 run_mirror.out empty.err run mirror.json --input run/mirror.in --output /dev/stdout)
norra_host_cli_test(run_initial_buffers 0 run_initial_buffers.out empty.err run initial_buffers.json --input run/initial_buffers.in --output -)
norra_host_cli_test(run_progress 0 - run_progress.err run initial_buffers.json --input run/initial_buffers.in --output /dev/null --progress)
add_test(NAME norra_host.run_stdin
  COMMAND sh -c "\"$0\" run mirror.json --input - --output - < run/mirror.in | cmp - golden/run_mirror.out"
          $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
set_tests_properties(norra_host.run_stdin PROPERTIES LABELS tool)
norra_host_cli_test(version 0 version.txt - --version)
foreach(command layout plan program decode verify run)
  norra_host_cli_test(help_${command} 0 help_${command}.txt - ${command} --help)
endforeach()

# --json: the verify report as JSON on stdout, and every message on stderr as one JSON line
# ({"error": ...} with the located fault, {"warning": ...}, {"note": ...}, {"progress": ...}), with
# the exit status of the text form.
norra_host_cli_test(verify_example_json 0 verify_example.json layout_example_json.err verify --json)
norra_host_cli_test(verify_stored_layout_json 0 verify_example.json empty.err verify example.json --layout example_layout.json --json)
norra_host_cli_test(verify_corrupt_layout_json 1 verify_corrupt_layout.json empty.err verify example.json --layout bad/corrupt_layout.json --json)
norra_host_cli_test(verify_escaped_name_json 1 verify_escaped_name.json empty.err verify escaped_name.json --layout bad/escaped_name_layout.json --json)
norra_host_cli_test(verify_many_slices_json 0 - verify_many_slices_json.err verify many_slices.json --json)
norra_host_cli_test(layout_refused_json 1 empty.err layout_refused_json.err layout bad/below_window.json --json)
norra_host_cli_test(verify_refused_json 1 empty.err layout_refused_json.err verify bad/below_window.json --json)
norra_host_cli_test(malformed_syntax_json 2 empty.err malformed_syntax_json.err layout bad/syntax.json --json)
norra_host_cli_test(verify_layout_missing_json 2 empty.err malformed_missing_file_json.err verify example.json --layout bad/no_such_file.json --json)
norra_host_cli_test(usage_unknown_option_json 2 empty.err usage_unknown_option_json.err layout --json --tyle)
norra_host_cli_test(warning_past_window_json 0 - warning_past_window_json.err layout warn/past_window.json --json)
norra_host_cli_test(warning_as_error_json 1 empty.err warning_as_error_json.err layout warn/size_mismatch.json --werror --json)

# What the tool writes, it reads back: the golden layout document verifies against its graph.
norra_host_cli_test(verify_golden_layout 0 verify_example.txt empty.err verify example.json --layout golden/layout_example.json)
# A layout document where a graph goes is named, with where it goes instead.
norra_host_cli_test(layout_document_as_graph 2 empty.err
  "text:norra-host: example_layout.json: /layout: this is a layout document, not a graph (to check it against its graph: norra-host verify GRAPH --layout example_layout.json)"
  layout example_layout.json)
# The main-job pipeline with jq: scripts/run.sh --json | jq, numbers compared as numbers.
add_test(NAME norra_host.jq_pipeline
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/jq_pipeline.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
          ${cli_data})
set_tests_properties(norra_host.jq_pipeline PROPERTIES LABELS tool SKIP_RETURN_CODE 77)
# plan, program, decode and run --json read back with jq and held to the text forms.
add_test(NAME norra_host.json_documents
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_documents.sh $<TARGET_FILE:norra-host> ${cli_data}
          ${CMAKE_CURRENT_BINARY_DIR}/json_documents)
set_tests_properties(norra_host.json_documents PROPERTIES LABELS tool SKIP_RETURN_CODE 77)
# The installed bash completion, sourced and driven as bash drives it.
add_test(NAME norra_host.completion
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/completion.sh ${norra_completion}
          $<TARGET_FILE:norra-host> ${cli_data})
set_tests_properties(norra_host.completion PROPERTIES LABELS tool)
# A document that cannot be written is an output error.
norra_host_cli_test(plan_json_full 2 full - plan to-tile --tile 5 --tile-address 0x50000 --host-offset 0 --bytes 64 --json)
norra_host_cli_test(program_json_full 2 full - program coordinator --header-count 2 --json)

# Refusals: status 1, with the library's text, the binding and slice, and the reason.
norra_host_cli_test(layout_refused 1 - layout_refused.err layout bad/below_window.json)
# An end past the 32-bit window is shown as its true value, never the wrapped one.
norra_host_cli_test(layout_refused_true_end 1 - layout_refused_true_end.err layout bad/past_window_end.json)
norra_host_cli_test(verify_refused 1 - layout_refused.err verify bad/below_window.json)
norra_host_cli_test(plan_refused 1 - plan_refused.err plan to-tile --tile 0 --tile-address 0x50000 --host-offset 4092 --bytes 8)
norra_host_cli_test(plan_refused_tile 1 - plan_refused_tile.err plan to-host --tile 5000 --tile-address 0 --host-offset 0 --bytes 4)
norra_host_cli_test(program_refused 1 - program_refused.err program to-tile --tile 0 --tile-address 0x50000 --host-offset 0 --bytes 2048)
norra_host_cli_test(decode_not_a_header 1 - decode_not_a_header.err decode --header 0x12345678 0)
# A call the model refuses writes nothing: /dev/full as the output would turn it into a write error.
norra_host_cli_test(run_refused_layout 1 - layout_refused.err run bad/below_window.json --input run/initial_buffers.in --output /dev/full)
norra_host_cli_test(run_unwritten 1 - run_unwritten.err run example.json --input run/example.in --output /dev/full)

# Malformed input: status 2 and the exact message.
foreach(case
    empty syntax wrong_type negative range_u16 huge_number missing_key unknown_key deep_nesting
    bad_hex not_an_object bad_tag duplicate_key control_characters long_number
    byte_order_mark trailing_nul invalid_utf8)
  norra_host_cli_test(malformed_${case} 2 - malformed_${case}.err layout bad/${case}.json)
endforeach()
norra_host_cli_test(malformed_missing_file 2 - malformed_missing_file.err layout bad/no_such_file.json)
# A device that never ends and holds no JSON is refused after its first block, not at the limit.
norra_host_cli_test(malformed_endless_zeros 2 - malformed_endless_zeros.err layout /dev/zero)
# Standard input is named the same way in every message.
add_test(NAME norra_host.malformed_stdin
  COMMAND ${cli_driver} 2 - ${cli_data}/golden/malformed_stdin.err --
          /bin/sh -c "\"$1\" verify - < /dev/zero" sh $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
add_test(NAME norra_host.run_input_stdin_short
  COMMAND ${cli_driver} 2 - "text:norra-host: standard input holds 4096 bytes, but the graph's host inputs take 6192 bytes" --
          /bin/sh -c "\"$1\" run example.json --input - --output - < run/mirror.in" sh
          $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
set_tests_properties(norra_host.malformed_stdin norra_host.run_input_stdin_short PROPERTIES LABELS tool)
# run: an input of the wrong size, a missing input or graph, a malformed graph, a full disk.
norra_host_cli_test(run_input_short 2 - run_input_short.err run mirror.json --input run/initial_buffers.in --output /dev/full)
norra_host_cli_test(run_input_long 2 - run_input_long.err run initial_buffers.json --input run/mirror.in --output /dev/full)
norra_host_cli_test(run_input_missing 2 - run_input_missing.err run mirror.json --input run/no_such_file.in --output -)
norra_host_cli_test(run_graph_missing 2 - malformed_missing_file.err run bad/no_such_file.json --input run/mirror.in --output -)
norra_host_cli_test(run_graph_malformed 2 - malformed_syntax.err run bad/syntax.json --input run/mirror.in --output -)
norra_host_cli_test(run_output_full 2 - run_output_full.err run mirror.json --input run/mirror.in --output /dev/full)
norra_host_cli_test(run_stdout_full 2 full write_full_stdout.err run mirror.json --input run/mirror.in --output -)
norra_host_cli_test(run_usage_no_output 2 - - run mirror.json --input run/mirror.in)
# Output that cannot be written: a message and status 2, never success with the output lost;
# a closed pipe ends the command quietly; a message that cannot be written is dropped, not fatal.
norra_host_cli_test(write_full_stdout_json 2 full write_full_stdout_json.err layout example.json --json)
norra_host_cli_test(write_full_stdout_plan 2 full write_full_stdout.err plan to-host --tile 0 --tile-address 0 --host-offset 0 --bytes 0x100000)
norra_host_cli_test(write_full_stdout_help 2 full write_full_stdout.err plan --help)
norra_host_cli_test(write_full_stdout_version 2 full write_full_stdout.err --version)
norra_host_cli_test(write_full_stdout_top_help 2 full write_full_stdout.err --help)
norra_host_cli_test(write_full_svg 2 - write_full_svg.err layout example.json --svg /dev/full)
# Every output file is made before anything is printed: a page map that cannot be written leaves
# stdout empty, and a run's output file is refused before its input is read.
norra_host_cli_test(write_svg_no_folder 2 empty.err
  "text:norra-host: cannot write \"/no/such/dir/m.svg\": No such file or directory"
  layout example.json --svg /no/such/dir/m.svg)
norra_host_cli_test(run_output_no_folder 2 empty.err
  "text:norra-host: cannot write \"/no/such/dir/o.bin\": No such file or directory"
  run mirror.json --input run/no_such_file.in --output /no/such/dir/o.bin)
# Output files are all or nothing, under signals, the file size limit and concurrent writers.
add_test(NAME norra_host.output_files
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/output_files.sh $<TARGET_FILE:norra-host> ${cli_data})
# Paths and arguments are echoed escaped and cut; an empty path is refused.
add_test(NAME norra_host.echoes
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/echoes.sh $<TARGET_FILE:norra-host> ${cli_data})
# A name of 600,000 characters is shown cut: the listing stays within twice the graph's size.
add_test(NAME norra_host.long_name
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/long_name.sh $<TARGET_FILE:norra-host>)
set_tests_properties(norra_host.output_files norra_host.echoes norra_host.long_name
  PROPERTIES LABELS tool)
norra_host_cli_test(write_closed_stdout 2 closed empty.err plan to-host --tile 0 --tile-address 0 --host-offset 0 --bytes 0x1000000)
norra_host_cli_test(write_full_stderr_ok 0 layout_example.txt full layout)
norra_host_cli_test(write_full_stderr_refused 1 - full layout bad/below_window.json)
norra_host_cli_test(write_full_stderr_malformed 2 - full layout bad/syntax.json)
norra_host_cli_test(usage_bad_option 2 - usage_bad_option.err plan to-tile --tile 70000 --tile-address 0 --host-offset 0 --bytes 4)
# Usage errors: every message names the tool, suggests the nearest name for a typo, and refuses
# options that do not apply or that are missing.
set(to_tile_transfer --tile 5 --tile-address 0x50400 --host-offset 0x1000 --bytes 256)
set(to_host_transfer --tile 5 --tile-address 0x53000 --host-offset 0x40 --bytes 512)
foreach(row
    "no_subcommand|give a command: layout, plan, program, verify, run, stats, diff, decode, help (norra-host --help)|"
    "unknown_command|unknown command lay (did you mean layout?)|lay"
    "unknown_command_far|unknown command frobnicate|frobnicate"
    "unknown_option|plan: unknown option --tyle (did you mean --tile?)|plan;to-tile;--tyle;5;--tile-address;0;--host-offset;0;--bytes;4"
    "unknown_option_value|layout: unknown option --jsn (did you mean --json?)|layout;--jsn=1"
    "option_before_command|unknown option --tyle: options follow a command (norra-host --help)|--tyle"
    "command_option_before_command|layout: --json goes after the command (norra-host layout --json ...)|--json;layout"
    "unexpected_argument|verify: unexpected argument extra.json|verify;example.json;extra.json"
    "unknown_direction|plan: DIRECTION: sideways not in {to-tile,to-host} (norra-host plan --help)|plan;sideways;--tile;0;--tile-address;0;--host-offset;0;--bytes;4"
    "plan_missing|plan: --bytes is required (norra-host plan --help)|plan;to-tile;--tile;0;--tile-address;0;--host-offset;0"
    "help_unknown|help: unknown command decod (did you mean decode?)|help;decod"
    "program_missing_bytes|program to-tile: --bytes is required|program;to-tile;--tile;5;--tile-address;0x50400;--host-offset;0x1000"
    "program_missing_host_offset|program command-read: --host-offset is required|program;command-read"
    "command_address_to_host|program to-host: --command-address does not apply to to-host programs|program;to-host;${to_host_transfer};--command-address;0x50000"
    "zero_read_to_tile|program to-tile: --zero-read-address does not apply to to-tile programs|program;to-tile;${to_tile_transfer};--zero-read-address;0x50020"
    "tile_command_read|program command-read: --tile does not apply to command-read programs|program;command-read;--tile;3;--host-offset;0x2000"
    "header_count_source|program source: --header-count does not apply to source programs|program;source;${to_host_transfer};--header-count;2"
    "header_count_with_transfer|program coordinator: --tile does not apply with --header-count, which replaces the transfer|program;coordinator;--header-count;2;--tile;5"
    "coordinator_nothing|program coordinator: give the transfer (--tile, --tile-address, --host-offset, --bytes) or --header-count|program;coordinator"
    "role_without_programs|layout: --role does not apply without --programs|layout;--role;split"
    "address_without_programs|layout: --packet-address does not apply without --programs|layout;--packet-address;0x52000"
    "warnings_both|verify: --no-warnings and --werror exclude each other|verify;--no-warnings;--werror")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 message)
  list(SUBLIST fields 2 -1 args)
  norra_host_cli_test(usage_${name} 2 - "text:norra-host: ${message}" ${args})
endforeach()
norra_host_cli_test(usage_svg_stdout_json 2 - usage_svg_stdout_json.err layout --json --svg -)
norra_host_cli_test(help 0 help.txt - help)
norra_host_cli_test(help_command 0 help_layout.txt - help layout)

# Warnings: one graph for each, on stderr with its name; none for the built-in example (its
# stderr, layout_example.err, holds only the note that it is the example).
foreach(kind past_window overlapping_slices binding_gaps size_mismatch unknown_dtype)
  norra_host_cli_test(warning_${kind} 0 - warning_${kind}.err layout warn/${kind}.json)
  norra_host_cli_test(warning_${kind}_verify 0 - warning_${kind}.err verify warn/${kind}.json)
endforeach()
norra_host_cli_test(warning_silenced 0 - empty.err layout warn/binding_gaps.json --no-warnings)
norra_host_cli_test(warning_as_error 1 empty.err warning_as_error.err layout warn/size_mismatch.json --werror)
norra_host_cli_test(warning_as_error_verify 1 empty.err warning_as_error.err verify warn/size_mismatch.json --werror)
norra_host_cli_test(warning_unknown_dtype_as_error 1 empty.err - layout warn/unknown_dtype.json --werror)
norra_host_cli_test(warning_none_as_error 0 layout_example.txt layout_example.err layout --werror)

# The page map: well-formed, one row per page, as golden.
add_test(NAME norra_host.svg_example
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_svg.sh $<TARGET_FILE:norra-host>
          ${cli_data}/golden/layout_example.svg)
set_tests_properties(norra_host.svg_example PROPERTIES LABELS tool)
# `--svg -` writes the same map, and nothing else, to stdout; `-` reads the graph from stdin.
norra_host_cli_test(svg_stdout 0 layout_example.svg layout_example.err layout --svg -)
add_test(NAME norra_host.graph_from_stdin
  COMMAND ${cli_driver} 0 ${cli_data}/golden/layout_example.txt ${cli_data}/golden/empty.err --
          /bin/sh -c "\"$1\" layout - < example.json" sh $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
set_tests_properties(norra_host.graph_from_stdin PROPERTIES LABELS tool)

# Long listings stream: the tool succeeds in bounded memory.
add_test(NAME norra_host.bounded_memory
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/bounded_memory.sh $<TARGET_FILE:norra-host>
          ${cli_data}/many_slices.json)
set_tests_properties(norra_host.bounded_memory PROPERTIES LABELS tool)

# The page map in a real browser: the example's and a 1,472-tile map, screenshots not blank.
add_test(NAME norra_host.browser_map
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser_map.sh $<TARGET_FILE:norra-host>)
set_tests_properties(norra_host.browser_map PROPERTIES LABELS "tool;browser" SKIP_RETURN_CODE 77)

# Bounded memory: under an address-space limit, a large generated graph is laid out and its whole
# listing streamed, and a limit too small for it is an input error (exit 2) with a message, never
# an abort. Sanitizers reserve terabytes of address space, so the test measures the tool of the
# plain build of the tests (cmake/NorraPlainBuild.cmake).
add_test(NAME norra_host.memory_limit
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/memory_limit.sh ${NORRA_PLAIN_HOST})
set_tests_properties(norra_host.memory_limit PROPERTIES LABELS tool TIMEOUT 300)

# Limits and default addresses are the library's: none spelled again in the tool or in Python.
add_test(NAME norra_host.no_hardware_literals
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/no_hardware_literals.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(norra_host.no_hardware_literals PROPERTIES LABELS tool)

# Graphs too large for the byte-level model, generated: verify cannot check every byte, which
# says nothing against the layout (exit 2, not a finding), and run refuses the call before it
# reads its input (an endless one here).
set(large_graph ${CMAKE_CURRENT_SOURCE_DIR}/tests/large_graph.py)
add_test(NAME norra_host.verify_model_too_small
  COMMAND ${cli_driver} 2 ${cli_data}/golden/empty.err
          ${cli_data}/golden/verify_model_too_small.err --
          /bin/sh -c "/usr/bin/python3 \"$1\" sparse | \"$2\" verify -" sh ${large_graph}
          $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
add_test(NAME norra_host.verify_model_too_small_json
  COMMAND ${cli_driver} 2 ${cli_data}/golden/empty.err
          ${cli_data}/golden/verify_model_too_small_json.err --
          /bin/sh -c "/usr/bin/python3 \"$1\" sparse | \"$2\" verify - --json" sh ${large_graph}
          $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
add_test(NAME norra_host.run_model_too_small
  COMMAND ${cli_driver} 2 ${cli_data}/golden/empty.err
          "text:norra-host: the call cannot be run: the output file of 62914560 bytes does not fit in the model's budget of 16384 pages of 4 KiB"
          --
          /bin/sh -c "/usr/bin/python3 \"$1\" wide | \"$2\" run - --input /dev/zero --output -" sh
          ${large_graph} $<TARGET_FILE:norra-host>
  WORKING_DIRECTORY ${cli_data})
set_tests_properties(norra_host.verify_model_too_small norra_host.verify_model_too_small_json
  norra_host.run_model_too_small PROPERTIES LABELS tool)
include(${CMAKE_CURRENT_SOURCE_DIR}/tests/stats_diff_tests.cmake)
