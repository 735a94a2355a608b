"""Planning properties over generated transfers, compared with the library's own planners and
with the norra-host tool; layouts of the example graph compared with the tool's JSON."""

import json
import os
import random
import re
import subprocess
from pathlib import Path

import pytest

import norra

TOOL = os.environ.get("NORRA_HOST")
SOURCE = Path(os.environ.get("NORRA_SOURCE_DIR", Path(__file__).parents[2]))
needs_tool = pytest.mark.skipif(not TOOL, reason="norra-host is not built")


def generated_transfers(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        tile = rng.randrange(norra.MAX_PHYSICAL_TILE + 1)
        tile_address = norra.TILE_EXCHANGE_WINDOW_BASE + 32 * rng.randrange(0x200)
        host_offset = rng.choice([4 * rng.randrange(0x4000), 64 * rng.randrange(0x1000),
                                  rng.randrange(1 << 32)])
        size = rng.choice([4 * rng.randrange(1, 16), rng.randrange(1, 3 * norra.HOST_PAGE_BYTES)])
        yield tile, tile_address, host_offset, size


PLANNERS = [
    (norra.plan_host_to_tile, norra.HOST_TO_TILE_MAX_PACKET_BYTES,
     lambda tile: lambda t, h, b: norra.host_to_tile_packet(tile, t, h, b)),
    (norra.plan_tile_to_host, norra.TILE_TO_HOST_MAX_PACKET_BYTES,
     lambda tile: lambda t, h, b: norra.tile_to_host_packet(tile, h, b)),
]


@pytest.mark.parametrize("planner, long_max, maker", PLANNERS, ids=["to tile", "to host"])
def test_generated_plans_match_the_generic_planner_and_keep_their_properties(
        planner, long_max, maker):
    planned = refused = 0
    for tile, tile_address, host_offset, size in generated_transfers(600, seed=12):
        try:
            chunks = planner(tile, tile_address, host_offset, size)
        except norra.ExchangeError as error:
            refused += 1
            assert error.kind == "HostPacket"
            with pytest.raises(norra.ExchangeError):
                norra.plan_host_transfer(tile_address, host_offset, size, long_max, maker(tile))
            continue
        planned += 1
        assert norra.plan_host_transfer(tile_address, host_offset, size, long_max,
                                        maker(tile)) == chunks
        assert sum(chunk.bytes for chunk in chunks) == size
        position = host_offset
        for chunk in chunks:
            assert chunk.host_offset == position
            assert chunk.host_offset // norra.HOST_PAGE_BYTES == \
                (chunk.host_offset + chunk.bytes - 1) // norra.HOST_PAGE_BYTES
            decoded = norra.decode_host_packet_header(chunk.header)
            assert decoded.bytes == chunk.bytes
            # A header may name its tile ambiguously, but what it decodes to makes it again.
            assert maker(decoded.physical_tile)(decoded.tile_address, decoded.host_offset,
                                                decoded.bytes) == chunk.header
            position += chunk.bytes
    assert planned > 200 and refused > 0


def tool_plan(direction, tile, tile_address, host_offset, size):
    result = subprocess.run(
        [TOOL, "plan", direction, "--tile", str(tile), "--tile-address", hex(tile_address),
         "--host-offset", hex(host_offset), "--bytes", str(size)],
        capture_output=True, text=True, check=False)
    if result.returncode != 0:
        return None
    rows = re.findall(r"^\s+\d+\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+\d+\s+(\d+)\s+(0x[0-9a-f]+)\s+"
                      r"(0x[0-9a-f]+)", result.stdout, re.MULTILINE)
    return [tuple(int(field, 0) for field in row) for row in rows]


@needs_tool
@pytest.mark.parametrize("direction, planner", [("to-tile", norra.plan_host_to_tile),
                                                ("to-host", norra.plan_tile_to_host)])
def test_generated_plans_match_the_tool(direction, planner):
    for tile, tile_address, host_offset, size in generated_transfers(25, seed=7):
        try:
            chunks = [(c.tile_address, c.host_offset, c.bytes, c.header.word0, c.header.word1)
                      for c in planner(tile, tile_address, host_offset, size)]
        except norra.ExchangeError:
            chunks = None
        assert tool_plan(direction, tile, tile_address, host_offset, size) == chunks


def example_graph():
    """The tool's example graph (tools/norra-host/testdata/example.json) from the record classes."""
    x = norra.Binding("x", "f32", [1500], [norra.RegionSlice(3, 0x50000, 0, 6000)])
    y = norra.Binding("y", "f32", [2, 24], [norra.RegionSlice(5, 0x50100, 0, 96),
                                            norra.RegionSlice(6, 0x50100, 96, 96)])
    z = norra.Binding("z", "f32", [512], [norra.RegionSlice(7, 0x52000, 0, 2048)])
    schedule = norra.Schedule(tile_count=8, phases=[norra.Phase(norra.Phase.Exchange())])
    return norra.ExecutableGraph(schedule=schedule, host_inputs=[x, y], host_outputs=[z])


def transfer_fields(transfer):
    return {"direction": {norra.HostDirection.CommandRead: "command_read",
                          norra.HostDirection.ToTile: "to_tile",
                          norra.HostDirection.ToHost: "to_host"}[transfer.direction],
            "physical_tile": transfer.physical_tile, "tile_address": transfer.tile_address,
            "host_offset": transfer.host_offset, "bytes": transfer.bytes}


@needs_tool
def test_example_layout_matches_the_tools_json():
    layout = norra.build_host_layout(example_graph())
    result = subprocess.run([TOOL, "layout", "--json",
                             str(SOURCE / "tools/norra-host/testdata/example.json")],
                            capture_output=True, text=True, check=True)
    tool = json.loads(result.stdout)["layout"]
    # The document's transfers also carry their origin, pages and packets: compare the transfer.
    keys = transfer_fields(layout.inputs[0]).keys()
    assert [transfer_fields(t) for t in layout.inputs] == \
        [{k: t[k] for k in keys} for t in tool["inputs"]]
    assert [transfer_fields(t) for t in layout.outputs] == \
        [{k: t[k] for k in keys} for t in tool["outputs"]]
    protocol = tool["protocol"]
    assert [(p.index, p.size) for p in layout.protocol.pages] == \
        [(p["index"], p["size"]) for p in protocol["pages"]]
    assert list(layout.protocol.attach_order) == protocol["attach_order"]
    call = layout.protocol.calls[0]
    assert (call.name, call.phases) == (protocol["calls"][0]["name"], protocol["calls"][0]["phases"])
    assert [(s.page, s.page_offset, s.file_offset, s.size) for s in call.inputs] == \
        [(s["page"], s["page_offset"], s["file_offset"], s["size"])
         for s in protocol["calls"][0]["inputs"]]


def test_example_layout_programs_and_verify():
    graph = example_graph()
    layout = norra.build_host_layout(graph)
    assert layout == norra.build_host_layout(graph)
    output = layout.outputs[1]
    assert output.direction == norra.HostDirection.ToHost
    complete = norra.assemble_host_program(output, norra.HostProgramRole.Complete)
    assert norra.host_packet_size(output) == 4 * len(complete.packet_words)
    coordinator = norra.assemble_host_program(output, norra.HostProgramRole.Coordinator)
    source = norra.assemble_host_program(output, norra.HostProgramRole.Source)
    assert list(complete.instructions) == list(coordinator.instructions) + list(source.instructions)
    report = norra.verify_layout(graph, layout)
    assert norra.verify_passed(report), report.findings
    # Every input byte once, every output byte through complete and through split programs.
    assert report.bytes_checked == 6192 + 2 * 2048 and report.findings == []
    assert report.unfinished == ""
    # A model too small for the layout finds nothing wrong, but does not pass it either.
    small = norra.verify_layout(graph, layout, page_budget=1)
    assert small.findings == [] and not norra.verify_passed(small)
    assert small.unfinished.startswith("the byte model is too small for this layout (inputs: ")


RUNTIME_REFUSALS = [
    (norra.Binding("t", "u8", [], [norra.RegionSlice(70000, 0x50000, 0, 4)]),
     "out of range integral type conversion attempted"),
    (norra.Binding("t", "u8", [], [norra.RegionSlice(0, 0x50010, 0, 4)]),
     "host exchange address or length is not encodable"),
]


@pytest.mark.parametrize("binding, message", RUNTIME_REFUSALS)
def test_layout_refusals_raise_runtime_error(binding, message):
    with pytest.raises(norra.RuntimeError) as raised:
        norra.build_host_layout(norra.ExecutableGraph(host_inputs=[binding]))
    assert isinstance(raised.value, RuntimeError) and not isinstance(raised.value, ValueError)
    assert str(raised.value) == message


def test_program_assembly_refusals_raise_runtime_error():
    transfer = norra.HostTransfer(norra.HostDirection.ToTile, 0, 0x50000, 0, 2048)
    with pytest.raises(norra.RuntimeError, match="^host exchange address or length is not"):
        norra.assemble_host_program(transfer, norra.HostProgramRole.Complete)
