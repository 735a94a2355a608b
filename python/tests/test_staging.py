"""Staging a call through the host exchange window from Python buffers, and run_call on the model:
what the library's staging functions give, through bytearray, NumPy arrays and memoryviews."""

import random

import numpy
import pytest

import norra

PAGE = norra.HOST_PAGE_BYTES
BASE = norra.TILE_EXCHANGE_WINDOW_BASE
WINDOW_SPAN = norra.TILE_EXCHANGE_WINDOW_END - norra.TILE_EXCHANGE_WINDOW_BASE


def example_graph():
    x = norra.Binding("x", "f32", [1500], [norra.RegionSlice(3, BASE, 0, 6000)])
    y = norra.Binding("y", "f32", [2, 24], [norra.RegionSlice(5, BASE + 0x100, 0, 96),
                                            norra.RegionSlice(6, BASE + 0x100, 96, 96)])
    z = norra.Binding("z", "f32", [512], [norra.RegionSlice(7, BASE + 0x2000, 0, 2048)])
    schedule = norra.Schedule(tile_count=8, phases=[norra.Phase(norra.Phase.Exchange())])
    return norra.ExecutableGraph(schedule=schedule, host_inputs=[x, y], host_outputs=[z])


def wide_graph(bindings, tiles_per_binding, seed):
    """Inputs of whole tile windows on distinct tiles, outputs on the same bytes: the outputs of a
    call are its inputs. Large enough that the copies run without the GIL."""
    rng = random.Random(seed)
    tiles = iter(rng.sample(range(1, norra.MAX_PHYSICAL_TILE + 1), bindings * tiles_per_binding))
    inputs = []
    for b in range(bindings):
        slices = [norra.RegionSlice(next(tiles), BASE, s * WINDOW_SPAN, WINDOW_SPAN)
                  for s in range(tiles_per_binding)]
        inputs.append(norra.Binding(f"in{b}", "u8", [tiles_per_binding * WINDOW_SPAN], slices))
    outputs = [norra.Binding("out" + b.name[2:], b.dtype, b.shape, b.slices) for b in inputs]
    return norra.ExecutableGraph(schedule=norra.Schedule(tile_count=1472), host_inputs=inputs,
                                 host_outputs=outputs)


def binding_bytes(binding):
    return max(s.file_offset + s.size for s in binding.slices)


def host_slice_bytes(window, host_slice):
    start = host_slice.page * PAGE + host_slice.page_offset
    return bytes(window[start:start + host_slice.size])


def pattern(size, seed):
    return bytearray(random.Random(seed).randbytes(size))


GRAPHS = [("example", example_graph()), ("wide", wide_graph(3, 40, seed=15))]


@pytest.mark.parametrize("graph", [g for _, g in GRAPHS], ids=[n for n, _ in GRAPHS])
def test_staged_inputs_are_the_file_at_every_host_slice_in_every_form(graph):
    protocol = norra.build_host_layout(graph).protocol
    file = pattern(norra.host_input_file_bytes(protocol), seed=1)
    assert len(file) == sum(binding_bytes(b) for b in graph.host_inputs)
    window = bytearray(norra.host_window_bytes(protocol))
    norra.stage_inputs(protocol, file, window)
    for host_slice in protocol.calls[0].inputs:
        assert host_slice_bytes(window, host_slice) == \
            file[host_slice.file_offset:host_slice.file_offset + host_slice.size]
    # Per binding, as NumPy arrays of another dtype, through memoryviews, on several threads.
    bindings, offset = [], 0
    for binding in graph.host_inputs:
        bindings.append(numpy.frombuffer(file, dtype=numpy.uint8,
                                         count=binding_bytes(binding), offset=offset))
        offset += binding_bytes(binding)
    for inputs, threads in [(bindings, 1), (memoryview(file), 4), (bytes(file), 3),
                            ([memoryview(b) for b in bindings], 8)]:
        other = numpy.zeros(len(window), dtype=numpy.uint8)
        norra.stage_inputs(protocol, inputs, other, threads=threads)
        assert other.tobytes() == bytes(window)


@pytest.mark.parametrize("graph", [g for _, g in GRAPHS], ids=[n for n, _ in GRAPHS])
def test_collected_outputs_are_the_window_at_every_host_slice_in_every_form(graph):
    protocol = norra.build_host_layout(graph).protocol
    window = pattern(norra.host_window_bytes(protocol), seed=2)
    file = bytearray(norra.host_output_file_bytes(protocol))
    norra.collect_outputs(protocol, window, file)
    for host_slice in protocol.calls[0].outputs:
        assert file[host_slice.file_offset:host_slice.file_offset + host_slice.size] == \
            host_slice_bytes(window, host_slice)
    array = numpy.zeros(len(file) // 4, dtype=numpy.uint32)
    norra.collect_outputs(protocol, bytes(window), array, threads=4)
    assert array.tobytes() == bytes(file)
    bindings = [bytearray(binding_bytes(b)) for b in graph.host_outputs]
    norra.collect_outputs(protocol, memoryview(window), [memoryview(b) for b in bindings])
    assert b"".join(bindings) == bytes(file)


def test_write_command_puts_the_call_word_little_endian_at_the_command_place():
    protocol = norra.build_host_layout(example_graph()).protocol
    calls = protocol.calls  # a copy: the protocol changes when the list is set back
    calls[0].command = 0x1234abcd
    protocol.calls = calls
    window = bytearray(norra.host_window_bytes(protocol))
    norra.write_command(protocol, 0, window)
    at = protocol.command_page * PAGE + protocol.command_offset
    assert window[at:at + norra.COMMAND_WORD_BYTES] == (0x1234abcd).to_bytes(4, "little")
    assert window.count(0) == len(window) - 4


def staging_refusals():
    protocol = norra.build_host_layout(example_graph()).protocol
    window_size = norra.host_window_bytes(protocol)
    in_size = norra.host_input_file_bytes(protocol)
    out_size = norra.host_output_file_bytes(protocol)
    stage = lambda file, window, **kw: norra.stage_inputs(protocol, file, window, **kw)
    collect = lambda window, file: norra.collect_outputs(protocol, window, file)
    return window_size, [
        ("window one byte short", lambda w: stage(bytes(in_size), w[:-1]),
         "host exchange window is smaller than its pages"),
        ("input file one byte long", lambda w: stage(bytes(in_size + 1), w),
         f"input file of {in_size + 1} bytes differs from the {in_size} bytes its host slices "
         "cover"),
        ("bindings of the wrong sizes", lambda w: stage([bytes(6000), bytes(191)], w),
         f"input file of {in_size - 1} bytes differs from the {in_size} bytes its host slices "
         "cover"),
        ("no threads", lambda w: stage(bytes(in_size), w, threads=0),
         f"host window thread count 0 is outside 1..{norra.MAX_HOST_WINDOW_THREADS}"),
        ("output file one byte short", lambda w: collect(w, bytearray(out_size - 1)),
         f"output file of {out_size - 1} bytes differs from the {out_size} bytes its host slices "
         "cover"),
        ("unknown call", lambda w: norra.write_command(protocol, 1, w),
         "host call 1 is not in the protocol, which has 1"),
    ]


WINDOW_SIZE, STAGING_REFUSALS = staging_refusals()


@pytest.mark.parametrize("request_, message", [(r, m) for _, r, m in STAGING_REFUSALS],
                         ids=[n for n, _, _ in STAGING_REFUSALS])
def test_refused_staging_raises_runtime_error_and_leaves_the_window_untouched(request_, message):
    window = pattern(WINDOW_SIZE, seed=3)
    before = bytes(window)
    with pytest.raises(norra.RuntimeError) as raised:
        request_(memoryview(window))
    assert str(raised.value) == message and raised.value.location is None
    assert bytes(window) == before


def test_buffers_that_cannot_be_used_in_place_are_refused_by_name():
    protocol = norra.build_host_layout(example_graph()).protocol
    window = bytearray(norra.host_window_bytes(protocol))
    file = bytes(norra.host_input_file_bytes(protocol))
    strided = numpy.zeros(2 * len(window), dtype=numpy.uint8)[::2]
    cases = [
        (lambda: norra.stage_inputs(protocol, file, bytes(window)), TypeError,
         "stage_inputs: window: the bytes is read-only; pass a writable buffer (bytearray, "
         "NumPy array)"),
        (lambda: norra.stage_inputs(protocol, file, strided), ValueError,
         "stage_inputs: window: the ndarray is not contiguous; pass a C-contiguous buffer"),
        (lambda: norra.stage_inputs(protocol, 7, window), TypeError,
         "stage_inputs: input_file: expected a buffer or a list of buffers (one per binding), "
         "got int"),
        (lambda: norra.stage_inputs(protocol, [bytes(6000), "y"], window), TypeError,
         "stage_inputs: input_file[1]: expected a buffer (bytes, bytearray, memoryview or NumPy "
         "array), got str"),
        (lambda: norra.collect_outputs(protocol, window, [bytes(2048)]), TypeError,
         "collect_outputs: output_file[0]: the bytes is read-only; pass a writable buffer "
         "(bytearray, NumPy array)"),
        (lambda: norra.collect_outputs(protocol, window, memoryview(bytearray(2048)).toreadonly()),
         TypeError, "collect_outputs: output_file: the memoryview is read-only; pass a writable "
         "buffer (bytearray, NumPy array)"),
        (lambda: norra.write_command(protocol, 0, None), TypeError,
         "write_command: window: expected a buffer (bytes, bytearray, memoryview or NumPy array), "
         "got NoneType"),
        (lambda: norra.run_call(example_graph(), norra.build_host_layout(example_graph()), [file]),
         ValueError, "run_call: input_file: the graph has 2 host input bindings, got 1 buffer"),
        (lambda: norra.run_call(example_graph(), norra.build_host_layout(example_graph()), 7),
         TypeError, "run_call: input_file: expected a buffer or a list of buffers (one per "
         "binding), got int"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    assert window == bytearray(len(window))


@pytest.mark.parametrize("call, error, message", [
    (lambda p, w: norra.write_command(p, -1, w), OverflowError,
     "write_command: call: -1 does not fit an unsigned 32-bit integer (0..4294967295)"),
    (lambda p, w: norra.write_command(p, 1 << 32, w), OverflowError,
     "write_command: call: 4294967296 does not fit an unsigned 32-bit integer (0..4294967295)"),
    (lambda p, w: norra.write_command(p, "0", w), TypeError,
     "write_command: call: expected an int, got str"),
    (lambda p, w: norra.write_command(p, False, w), TypeError,
     "write_command: call: expected an int, got bool"),
    (lambda p, w: norra.stage_inputs(p, b"", w, threads=-1), OverflowError,
     "stage_inputs: threads: -1 does not fit an unsigned 32-bit integer (0..4294967295)"),
    (lambda p, w: norra.stage_inputs(p, b"", w, threads=1 << 32), OverflowError,
     "stage_inputs: threads: 4294967296 does not fit an unsigned 32-bit integer (0..4294967295)"),
    (lambda p, w: norra.stage_inputs(p, b"", w, threads=True), TypeError,
     "stage_inputs: threads: expected an int, got bool"),
    (lambda p, w: norra.collect_outputs(p, w, bytearray(), threads=True), TypeError,
     "collect_outputs: threads: expected an int, got bool"),
    (lambda p, w: norra.run_call(norra.ExecutableGraph(), norra.HostLayout(), b"", page_budget=-1),
     OverflowError, "run_call: page_budget: -1 does not fit an unsigned 64-bit integer "
     "(0..18446744073709551615)"),
    (lambda p, w: norra.run_call(norra.ExecutableGraph(), norra.HostLayout(), b"",
                                 page_budget=1 << 64), OverflowError,
     "run_call: page_budget: 18446744073709551616 does not fit an unsigned 64-bit integer "
     "(0..18446744073709551615)"),
], ids=["negative call", "33-bit call", "str call", "bool call", "negative threads",
        "33-bit threads", "bool threads", "bool collect threads", "negative budget",
        "65-bit budget"])
def test_arguments_that_do_not_fit_are_refused_by_name(call, error, message):
    protocol = norra.build_host_layout(example_graph()).protocol
    window = bytearray(norra.host_window_bytes(protocol))
    with pytest.raises(error) as raised:
        call(protocol, window)
    assert str(raised.value) == message
    assert window == bytearray(len(window))


def mirrored_graph(*slices, initial_buffers=()):
    binding = norra.Binding("payload", "u8", [], [norra.RegionSlice(*s) for s in slices])
    return norra.ExecutableGraph(schedule=norra.Schedule(tile_count=1472),
                                 initial_buffers=list(initial_buffers),
                                 host_inputs=[binding], host_outputs=[binding])


def test_run_call_returns_the_inputs_of_graphs_whose_outputs_mirror_them():
    rng = random.Random(15)
    graphs = [mirrored_graph((0, 0x53000, 0, 4096)), wide_graph(2, 3, seed=4)]
    for _ in range(6):
        tiles = rng.sample(range(norra.MAX_PHYSICAL_TILE + 1), rng.randrange(1, 5))
        offset, slices = 0, []
        for tile in tiles:
            size = 64 * rng.randrange(1, 64)
            slices.append((tile, BASE + 32 * rng.randrange(0x100), offset, size))
            offset += size
        graphs.append(mirrored_graph(*slices))
    for graph in graphs:
        layout = norra.build_host_layout(graph)
        file = numpy.frombuffer(pattern(norra.host_input_file_bytes(layout.protocol), seed=5),
                                dtype=numpy.uint8)
        assert norra.run_call(graph, layout, file) == file.tobytes()


def test_run_call_returns_initial_buffer_words_where_no_input_landed():
    weights = norra.Binding("weights", "u8", [], [norra.RegionSlice(9, BASE + 0x2000, 0, 16)])
    graph = norra.ExecutableGraph(
        schedule=norra.Schedule(tile_count=16), host_outputs=[weights],
        initial_buffers=[norra.InitialBuffer(9, BASE + 0x2000, [1, 2, 0xdeadbeef, 4])])
    output = norra.run_call(graph, norra.build_host_layout(graph), b"")
    assert numpy.frombuffer(output, dtype="<u4").tolist() == [1, 2, 0xdeadbeef, 4]


def test_run_call_refusals_are_model_errors_with_the_failed_step():
    graph = mirrored_graph((0, 0x53000, 0, 4096))
    layout = norra.build_host_layout(graph)
    with pytest.raises(norra.ModelError) as raised:
        norra.run_call(graph, layout, bytearray(4095))
    assert str(raised.value) == ("staging the inputs: input file of 4095 bytes differs from the "
                                 "4096 bytes its host slices cover")
    assert isinstance(raised.value, norra.RuntimeError) and raised.value.location is None
    with pytest.raises(norra.ModelError, match="^the host exchange window of 12288 bytes does "
                                               "not fit in the model's budget of 2 pages of 4 KiB$"):
        norra.run_call(graph, layout, bytes(4096), page_budget=2)
