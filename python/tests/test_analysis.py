"""layout_statistics and diff_layouts: the library's records, and to_dict() exactly what the tool
writes with --json."""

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


def example():
    return json.loads((TESTDATA / "example.json").read_text())


def test_statistics_of_the_example():
    statistics = norra.layout_statistics(example())
    total = statistics.link.total
    assert (total.transfers, total.packets, total.payload_bytes, total.header_bytes) == (15, 22,
                                                                                           8252, 176)
    assert total.short_packets + total.long_packets == total.packets
    assert sum(size.packets for size in statistics.link.to_tile_sizes) == statistics.link.to_tile.packets
    assert [b.name for b in statistics.bindings] == ["x", "y", "z"]
    assert statistics.binding_offenders[0].name == "y"
    assert statistics.binding_offenders[0].kind == norra.OffenderKind.Binding
    assert statistics.data_pages == 2
    # The same with the graph object and its layout given.
    graph = norra.graph_from_dict(example())
    assert norra.layout_statistics(graph, norra.build_host_layout(graph)) == statistics


@pytest.mark.skipif(not TOOL, reason="norra-host is not built")
def test_to_dicts_are_the_tools_documents():
    path = str(TESTDATA / "example.json")
    swapped = str(TESTDATA / "example_swapped.json")
    stats = subprocess.run([TOOL, "stats", "--json", path], capture_output=True, text=True,
                           check=True)
    assert norra.layout_statistics(example()).to_dict() == json.loads(stats.stdout)["statistics"]
    diff = subprocess.run([TOOL, "diff", "--json", path, swapped], capture_output=True, text=True)
    assert diff.returncode == 1
    after = json.loads(Path(swapped).read_text())
    assert norra.diff_layouts(example(), after).to_dict() == json.loads(diff.stdout)["diff"]


def test_diff_of_a_layout_with_itself_is_empty_and_symmetric_otherwise():
    same = norra.diff_layouts(example(), example())
    assert same.same and same.summary == "no differences"
    assert same.to_dict()["same"] is True
    moved = example()
    moved["host_inputs"].reverse()
    forward = norra.diff_layouts(example(), moved)
    backward = norra.diff_layouts(moved, example())
    assert not forward.same
    assert forward.summary.startswith("x moved 0x40 -> 0x100; y moved 0x17c0 -> 0x40")
    assert [(d.name, d.before, d.after) for d in forward.bindings] == [
        (d.name, d.after, d.before) for d in backward.bindings]
    assert (forward.transfers_added, forward.transfers_removed) == (backward.transfers_removed,
                                                                    backward.transfers_added)


def test_diff_of_layout_documents_and_their_programs():
    graph = norra.graph_from_dict(example())
    layout = norra.build_host_layout(graph)
    document = layout.to_dict(graph)
    assert norra.diff_layouts(document, example()).same
    programs_document = json.loads(
        (TESTDATA / "example_programs_layout.json").read_text())
    changed = copy.deepcopy(programs_document)
    changed["programs"][0]["packet_words"][0] ^= 1
    diff = norra.diff_layouts(programs_document, changed, programs=True)
    assert diff.programs_compared
    assert [(p.kind, p.side, p.role) for p in diff.programs] == [
        (norra.ChangeKind.Changed, norra.HostSide.Input, norra.HostProgramRole.Complete)]
    with pytest.raises(ValueError, match="holds no programs"):
        norra.diff_layouts(example(), changed, programs=True)
    # A plain HostLayout says nothing of its bindings: matched by place.
    plain = norra.diff_layouts(layout, example())
    assert not plain.bindings_compared and plain.same


def test_bad_inputs_raise_value_errors():
    with pytest.raises(ValueError, match="host_inputs"):
        norra.layout_statistics({"schedule": {"tile_count": 1}, "host_inputs": 3})
    with pytest.raises(ValueError, match="layout"):
        norra.diff_layouts({"layout": 3}, example())
