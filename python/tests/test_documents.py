"""Graphs as dicts in their JSON form and layouts as the tool's layout document: read and written
by the same code as the tool's files, compared with the built tool."""

import copy
import json
import os
import subprocess
from pathlib import Path

import pytest

import norra

TOOL = os.environ.get("NORRA_HOST")
SOURCE = Path(os.environ.get("NORRA_SOURCE_DIR", Path(__file__).parents[2]))
TESTDATA = SOURCE / "tools/norra-host/testdata"
EXAMPLES = ["example.json", "initial_buffers.json", "many_slices.json", "mirror.json"]


@pytest.mark.skipif(not TOOL, reason="norra-host is not built")
@pytest.mark.parametrize("name", EXAMPLES)
def test_to_dict_is_the_tools_layout_document(name):
    path = TESTDATA / name
    result = subprocess.run([TOOL, "layout", "--json", str(path)], capture_output=True,
                            text=True, check=True)
    document = json.loads(path.read_text())
    layout = norra.build_host_layout(document)
    graph = norra.graph_from_dict(document)
    assert layout.to_dict(graph) == json.loads(result.stdout)
    assert norra.build_host_layout(graph) == layout
    assert norra.graph_from_dict(graph.to_dict()) == graph


def test_a_graph_dict_is_the_record_classes_graph():
    x = norra.Binding("x", "f32", [1500], [norra.RegionSlice(3, 0x50000, 0, 6000)])
    graph = norra.ExecutableGraph(schedule=norra.Schedule(tile_count=8), host_inputs=[x])
    document = graph.to_dict()
    assert document["host_inputs"][0]["slices"][0]["tile_address"] == 0x50000
    assert norra.graph_from_dict(document) == graph
    assert norra.build_host_layout(document) == norra.build_host_layout(graph)


def malformed(change):
    document = json.loads((TESTDATA / "example.json").read_text())
    change(document)
    return document


MALFORMED = [
    (lambda d: d["host_inputs"][0]["slices"][0].update(tile_address=-4),
     "graph: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got -4"),
    (lambda d: d["host_inputs"][0]["slices"][0].update(tile_address=1 << 32),
     "graph: /host_inputs/0/slices/0/tile_address: expected an unsigned 32-bit integer, got "
     "4294967296, which is above 4294967295"),
    (lambda d: d["schedule"].pop("tile_count"), 'graph: /schedule: missing key "tile_count"'),
    (lambda d: d["host_inputs"][0].update(colour="red"),
     'graph: /host_inputs/0/colour: unknown key (expected one of: name, dtype, shape, slices)'),
]


@pytest.mark.parametrize("change, message", MALFORMED)
def test_malformed_dicts_are_refused_with_the_readers_message(change, message):
    document = malformed(change)
    # graph_from_dict names the dict "graph"; a function taking a graph names itself and the
    # argument, as every argument error does.
    reads = [(norra.graph_from_dict, ""), (norra.build_host_layout, "build_host_layout: "),
             (norra.graph_warnings, "graph_warnings: "),
             (lambda g: norra.verify_layout(g, norra.HostLayout()), "verify_layout: "),
             (lambda g: norra.run_call(g, norra.HostLayout(), b""), "run_call: "),
             (lambda g: norra.place_host_programs(g, norra.HostLayout()), "place_host_programs: "),
             (lambda g: norra.stage_inputs(norra.HostExchange(), [], bytearray(0), graph=g),
              "stage_inputs: ")]
    for read, prefix in reads:
        with pytest.raises(ValueError) as raised:
            read(copy.deepcopy(document))
        assert str(raised.value) == prefix + message


def test_a_dict_json_cannot_hold_is_a_type_error():
    with pytest.raises(TypeError):
        norra.graph_from_dict({"schedule": {1, 2}})
    with pytest.raises(TypeError):
        norra.build_host_layout([])


@pytest.mark.parametrize("name", EXAMPLES)
def test_a_layout_document_reads_back_as_its_layout(name):
    graph = norra.graph_from_dict(json.loads((TESTDATA / name).read_text()))
    layout = norra.build_host_layout(graph)
    for document in (layout.to_dict(graph), layout.to_dict()):
        assert norra.layout_document_from_dict(document) == (layout, None)


def failed_lines(golden):
    prefix = "verify: FAILED: "
    return [line[len(prefix):] for line in (TESTDATA / "golden" / golden).read_text().splitlines()
            if line.startswith(prefix)]


def test_stored_programs_are_checked_against_the_ones_run():
    graph = norra.graph_from_dict(json.loads((TESTDATA / "example.json").read_text()))
    stored = json.loads((TESTDATA / "example_programs_layout.json").read_text())
    layout, programs = norra.layout_document_from_dict(stored)
    assert layout == norra.build_host_layout(graph)
    assert (programs[0].side, programs[0].transfer, programs[0].role) == ("input", 0, "complete")
    report = norra.verify_layout(graph, layout, stored_programs=programs)
    assert norra.verify_passed(report), report.findings
    assert report.stored_programs == len(programs) == 16
    # Without them nothing is compared; with one word changed, that word is the finding.
    assert norra.verify_layout(graph, layout).stored_programs == 0
    programs[0].instructions = [w ^ (1 << 4) if i == 3 else w
                                for i, w in enumerate(programs[0].instructions)]
    changed = norra.verify_layout(graph, layout, stored_programs=programs)
    assert [f"{f.where}: {f.what}" for f in changed.findings] == [failed_lines(
        "verify_corrupt_programs.txt")[-1]]
    with pytest.raises(OverflowError, match="StoredProgram.command_address"):
        norra.StoredProgram("input", 0, "complete", 0x53000, command_address=-1)
    assert norra.StoredProgram("input", 0, "complete", 0x53000,
                               command_address=None).command_address is None
    # The tool's corrupt document gives the tool's findings.
    corrupt = json.loads((TESTDATA / "bad/corrupt_programs_layout.json").read_text())
    layout, programs = norra.layout_document_from_dict(corrupt)
    report = norra.verify_layout(graph, layout, stored_programs=programs)
    assert [f"{f.where}: {f.what}" for f in report.findings] == \
        failed_lines("verify_corrupt_programs.txt")


LAYOUT_MALFORMED = [
    (lambda d: d["programs"][0].update(packet_address=-1),
     "layout: /programs/0/packet_address: expected an unsigned 32-bit integer, got -1"),
    (lambda d: d["layout"]["inputs"][1].update(packets=7),
     "layout: /layout/inputs/1/packets: the transfer moves 1 host packet, not 7"),
    (lambda d: d.pop("layout"), 'layout: /: missing key "layout"'),
]


@pytest.mark.parametrize("change, message", LAYOUT_MALFORMED)
def test_malformed_layout_documents_are_refused_with_the_readers_message(change, message):
    document = json.loads((TESTDATA / "example_programs_layout.json").read_text())
    change(document)
    with pytest.raises(ValueError) as raised:
        norra.layout_document_from_dict(document)
    assert str(raised.value) == message
