"""A graph as a dict wherever a graph is taken, read straight from its Python objects by the tool's
reader: the same results as the record classes, NumPy integers as integers, per-binding buffers
checked against their bindings, and the reason of a refused layout."""

import inspect
import json
import os
import pydoc
from pathlib import Path

import numpy
import pytest

import norra

SOURCE = Path(os.environ.get("NORRA_SOURCE_DIR", Path(__file__).parents[2]))
TESTDATA = SOURCE / "tools/norra-host/testdata"
EXAMPLES = ["example.json", "initial_buffers.json", "many_slices.json", "mirror.json"]
BASE = norra.TILE_EXCHANGE_WINDOW_BASE


def document(name):
    return json.loads((TESTDATA / name).read_text())


def input_file(graph, seed):
    protocol = norra.build_host_layout(graph).protocol
    return bytes((seed * 7 + i) % 251 for i in range(norra.host_input_file_bytes(protocol)))


def per_binding(graph, file):
    """The input file cut at the input bindings' sizes, as the layout's bindings table gives them:
    the file holds the bindings one after another."""
    rows = norra.build_host_layout(graph).to_dict(graph)["layout"]["bindings"]
    buffers, start = [], 0
    for row in rows:
        if row["side"] == "input":
            buffers.append(file[start:start + row["size"]])
            start += row["size"]
    assert start == len(file)
    return buffers


def outcome(function, *arguments):
    """What a call gives: its result, or its refusal's type and text."""
    try:
        return function(*arguments)
    except norra.RuntimeError as error:
        return type(error), str(error)


@pytest.mark.parametrize("name", EXAMPLES)
def test_every_function_taking_a_graph_gives_the_same_for_its_dict(name):
    as_dict = document(name)
    graph = norra.graph_from_dict(as_dict)
    layout = norra.build_host_layout(graph)
    assert norra.build_host_layout(as_dict) == layout
    assert norra.graph_warnings(as_dict) == norra.graph_warnings(graph)
    assert norra.place_host_programs(as_dict, layout) == norra.place_host_programs(graph, layout)
    assert repr(norra.verify_layout(as_dict, layout)) == repr(norra.verify_layout(graph, layout))
    file = input_file(graph, seed=3)
    output = outcome(norra.run_call, graph, layout, file)
    assert outcome(norra.run_call, as_dict, layout, file) == output
    # The same call from one buffer per binding, staged by the runtime.
    window = bytearray(norra.host_window_bytes(layout.protocol))
    norra.stage_inputs(layout.protocol, file, window)
    staged = bytearray(len(window))
    norra.stage_inputs(layout.protocol, per_binding(graph, file), staged, graph=as_dict)
    assert staged == window
    assert outcome(norra.run_call, as_dict, layout, per_binding(graph, file)) == output


def test_numpy_integers_and_tuples_in_a_dict_are_what_json_would_write():
    as_dict = document("example.json")
    slices = as_dict["host_inputs"][0]["slices"]
    slices[0] = {key: numpy.uint32(value) if isinstance(value, int) else value
                 for key, value in slices[0].items()}
    as_dict["host_inputs"][0]["shape"] = tuple(numpy.int64(v) for v in
                                               as_dict["host_inputs"][0]["shape"])
    assert norra.graph_from_dict(as_dict) == norra.graph_from_dict(document("example.json"))
    slices[0]["tile"] = numpy.int64(-1)
    with pytest.raises(ValueError) as raised:
        norra.build_host_layout(as_dict)
    assert str(raised.value) == ("build_host_layout: graph: /host_inputs/0/slices/0/tile: "
                                 "expected an unsigned 32-bit integer, got -1")


VALUES_JSON_HOLDS_NOT = [
    ({1, 2}, "a value of type set"),
    (b"f32", "a value of type bytes"),
    (numpy.float32(1.5), "a value of type float32"),
    (float("inf"), "the float inf"),
]


@pytest.mark.parametrize("value, named", VALUES_JSON_HOLDS_NOT)
def test_a_value_json_holds_nothing_like_is_a_type_error_at_its_pointer(value, named):
    as_dict = document("example.json")
    as_dict["host_inputs"][0]["dtype"] = value
    with pytest.raises(TypeError) as raised:
        norra.graph_warnings(as_dict)
    assert str(raised.value) == (f"graph_warnings: graph: /host_inputs/0/dtype: expected a "
                                 f"string, got {named}")


def test_a_dict_that_holds_itself_is_read_as_deep_as_the_records_go():
    as_dict = document("example.json")
    as_dict["schedule"]["layouts"] = [as_dict]
    with pytest.raises(ValueError) as raised:
        norra.build_host_layout(as_dict)
    assert str(raised.value).startswith("build_host_layout: graph: /schedule/layouts/0/schedule: "
                                        "unknown key")


def test_a_float_or_a_bool_where_an_integer_is_meant_is_refused_as_the_text_would_be():
    as_dict = document("example.json")
    for value, got in [(2.5, "2.5"), (True, "true"), (1 << 70, "1180591620717411303424")]:
        as_dict["schedule"]["tile_count"] = value
        with pytest.raises(ValueError) as raised:
            norra.graph_from_dict(as_dict)
        assert f"/schedule/tile_count: expected an unsigned 16-bit integer" in str(raised.value)
        assert got in str(raised.value)


def test_a_graph_argument_of_another_type_names_the_function_and_argument():
    with pytest.raises(TypeError) as raised:
        norra.run_call([], norra.HostLayout(), b"")
    assert str(raised.value) == "run_call: graph: expected ExecutableGraph or dict, got list"
    with pytest.raises(TypeError) as raised:
        norra.verify_layout(norra.ExecutableGraph(), "layout.json")
    assert str(raised.value) == "verify_layout: layout: expected norra.HostLayout, got str"


def staging_graph():
    x = norra.Binding("x", "f32", [1500], [norra.RegionSlice(3, BASE, 0, 6000)])
    y = norra.Binding("y", "bf16", [48], [norra.RegionSlice(5, BASE + 0x100, 0, 96)])
    return norra.ExecutableGraph(schedule=norra.Schedule(tile_count=8), host_inputs=[x, y])


def test_staging_per_binding_with_the_graph_checks_each_arrays_dtype_and_size():
    graph = staging_graph()
    protocol = norra.build_host_layout(graph).protocol
    window = bytearray(norra.host_window_bytes(protocol))
    good = [numpy.zeros(1500, numpy.float32), numpy.zeros(48, numpy.uint16)]
    norra.stage_inputs(protocol, good, window, graph=graph)
    norra.stage_inputs(protocol, [bytes(6000), bytearray(96)], window, graph=graph)
    cases = [
        ([numpy.zeros(750, numpy.float64), good[1]], TypeError,
         "stage_inputs: input_file[0]: binding 'x' is f32, got an array of float64"),
        ([numpy.zeros(1500, numpy.int32), good[1]], TypeError,
         "stage_inputs: input_file[0]: binding 'x' is f32, got an array of int32"),
        ([good[0], numpy.zeros(24, numpy.float32)], TypeError,
         "stage_inputs: input_file[1]: binding 'y' is bf16, got an array of float32"),
        ([numpy.zeros(1499, numpy.float32), good[1]], ValueError,
         "stage_inputs: input_file[0]: binding 'x' holds 6000 bytes, got 5996"),
        ([good[0]], ValueError,
         "stage_inputs: input_file: the graph has 2 host input bindings, got 1 buffer"),
    ]
    for inputs, error, message in cases:
        with pytest.raises(error) as raised:
            norra.stage_inputs(protocol, inputs, window, graph=graph)
        assert str(raised.value) == message
        with pytest.raises(error) as raised:
            norra.run_call(graph, norra.build_host_layout(graph), inputs)
        assert str(raised.value) == message.replace("stage_inputs", "run_call")
    # Without the graph only the sizes the protocol describes are checked.
    norra.stage_inputs(protocol, [numpy.zeros(750, numpy.float64), good[1]], window)


REFUSED = [
    ({"name": "v", "dtype": "u8", "shape": [], "slices": [
        {"tile": 5000, "tile_address": 0x50000, "file_offset": 0, "size": 64}]},
     "tile-to-host packet 0 at host offset 0x840: tile 5000 is above the highest physical tile "
     "4095"),
    ({"name": "v", "dtype": "u8", "shape": [], "slices": [
        {"tile": 1, "tile_address": 0xfffc0, "file_offset": 0, "size": 128}]},
     "128 bytes from tile address 0xfffc0 end at 0x100040, past tile address 0x100000 that a "
     "send reaches"),
]


@pytest.mark.parametrize("output, why", REFUSED)
def test_a_refused_layout_says_why_as_the_tool_does(output, why):
    as_dict = document("example.json")
    as_dict["host_outputs"].append(output)
    with pytest.raises(norra.RuntimeError) as raised:
        norra.build_host_layout(as_dict)
    assert raised.value.why == why
    assert raised.value.location.binding_name == "v"
    with pytest.raises(norra.RuntimeError) as raised:
        norra.assemble_host_program(norra.HostTransfer(norra.HostDirection.ToTile, 5000, BASE, 0, 64),
                                    norra.HostProgramRole.Complete)
    assert raised.value.why is None


def test_verifying_a_layout_document_checks_its_bindings_table_against_the_graph():
    graph = norra.graph_from_dict(document("example.json"))
    layout = norra.build_host_layout(graph)
    stored = layout.to_dict(graph)
    report = norra.verify_layout(graph, stored)
    assert norra.verify_passed(report) and report.findings == []
    # A graph whose first input is named otherwise: the layout's transfers still hold, but the
    # document's bindings table is not the graph's placement.
    renamed = norra.graph_from_dict(document("example.json"))
    inputs = renamed.host_inputs
    inputs[0].name = "renamed"
    renamed.host_inputs = inputs
    assert norra.verify_passed(norra.verify_layout(renamed, layout))
    report = norra.verify_layout(renamed, stored)
    assert not norra.verify_passed(report)
    assert any("renamed" in f.what or "renamed" in f.where for f in report.findings)
    with pytest.raises(TypeError) as raised:
        norra.verify_layout(graph, stored, stored_programs=[])
    assert str(raised.value) == ("verify_layout: stored_programs: a layout document brings its "
                                 "own programs; pass None")
    stored["layout"]["bindings"][0]["end"] += 1
    with pytest.raises(ValueError) as raised:
        norra.verify_layout(graph, stored)
    assert str(raised.value).startswith("verify_layout: layout: /layout/bindings/0/end: ")


def test_constructors_have_real_signatures_and_required_fields():
    assert str(inspect.signature(norra.RegionSlice)) == "(tile, tile_address, file_offset, size)"
    assert str(inspect.signature(norra.Binding)) == "(name, dtype, shape=[], slices=[])"
    # Whose C++ defaults mean something takes every field as optional, with those defaults.
    preferred = inspect.signature(norra.PlacementPreferences).parameters["packet_address"]
    assert preferred.default == norra.DEFAULT_PACKET_ADDRESS
    assert "RegionSlice(tile, tile_address, file_offset, size)" in pydoc.render_doc(
        norra.RegionSlice, renderer=pydoc.plaintext)
    cases = [
        (lambda: norra.RegionSlice(3, 0x50000), TypeError,
         "RegionSlice() is missing fields 'file_offset', 'size'"),
        (lambda: norra.Binding(dtype="f32"), TypeError, "Binding() is missing field 'name'"),
        (lambda: norra.RegionSlice(3, 0x50000, 0, size=-1), OverflowError,
         "RegionSlice.size: -1 does not fit an unsigned 64-bit integer (0..18446744073709551615)"),
        (lambda: norra.plan_host_to_tile(70000, 0x50000, 0, 64), OverflowError,
         "plan_host_to_tile: physical_tile: 70000 does not fit an unsigned 16-bit integer "
         "(0..65535)"),
        (lambda: norra.plan_host_to_tile(5, -1, 0, 64), OverflowError,
         "plan_host_to_tile: tile_address: -1 does not fit an unsigned 32-bit integer "
         "(0..4294967295)"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    assert norra.RegionSlice(tile=3, size=64, tile_address=BASE, file_offset=0).size == 64
