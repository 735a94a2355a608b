"""Why the library refused, through Python: refusal reasons, located layout faults, program
placement and graph warnings, each the library's own answer."""

import pytest

import norra

R = norra.RefusalRule
HOST_PACKET_TEXT = "host exchange address or length is not encodable"


def test_every_rule_has_its_name_and_a_stable_number():
    assert len(R.__members__) > 20
    for name, rule in R.__members__.items():
        assert norra.rule_name(rule) == name
    assert (int(R.TransferBytesZero), int(R.TileAboveMax), int(R.CloseSendOutOfReach)) == (0, 5, 23)


REFUSALS = [
    (lambda: norra.plan_host_to_tile_refusal(4096, 0x50000, 0xfffffff0, 64), R.TileAboveMax, 4096,
     "host-to-tile packet 0 at host offset 0xfffffff0: tile 4096 is above the highest physical "
     "tile 4095"),
    (lambda: norra.plan_refusal(norra.TransferDirection.HostToTile, 0, 0x50000, 0, 16388),
     R.TileAddressPastWindow, 0x54000,
     "host-to-tile packet 16 at host offset 0x4000: tile address 0x54000 is not inside the tile "
     "exchange window 0x50000..0x54000"),
    (lambda: norra.plan_tile_to_host_refusal(0, 0, 0xffffffc0, 64), R.HostOffsetOverflow,
     0xffffffc0, "tile-to-host packet 0 at host offset 0xffffffc0: host offset 0xffffffc0 + 64 "
                 "bytes runs past the end of the 32-bit host window"),
    (lambda: norra.plan_host_to_tile_refusal(0, 0x40010, 0, 64), R.TileAddressOffGrid, 0x40010,
     "tile address 0x40010 is not a multiple of 32: host packets address tile memory in 32-byte "
     "units"),
]


@pytest.mark.parametrize("ask, rule, value, text", REFUSALS)
def test_refusals_name_the_rule_value_and_limit(ask, rule, value, text):
    refusal = ask()
    assert (refusal.rule, refusal.value, refusal.text) == (rule, value, text)


def test_a_refusal_is_none_exactly_when_the_operation_succeeds():
    cases = [
        (norra.host_to_tile_packet, norra.host_to_tile_packet_refusal, (3, 0x50000, 0x40, 64)),
        (norra.host_to_tile_packet, norra.host_to_tile_packet_refusal, (3, 0x50010, 0x40, 64)),
        (norra.tile_to_host_packet, norra.tile_to_host_packet_refusal, (3, 0x40, 64)),
        (norra.tile_to_host_packet, norra.tile_to_host_packet_refusal, (3, 0x40, 0)),
        (norra.zero_byte_read_packet, norra.zero_byte_read_packet_refusal, (4096, 0x50020)),
        (norra.plan_tile_to_host, norra.plan_tile_to_host_refusal, (5, 0x53000, 0x40, 512)),
        (norra.assemble_host_to_tile_program, norra.host_to_tile_program_refusal,
         (1, 0x50000, 0, 2048, 0x50160)),
        (norra.assemble_host_to_tile_program, norra.host_to_tile_program_refusal,
         (1, 0x50000, 0, 64, 0x50160)),
        (norra.assemble_tile_to_host_program, norra.tile_to_host_program_refusal,
         (1, 0x50000, 0, 64, 0x50162, 0x50020)),
        (norra.assemble_tile_to_host_coordinator_program,
         norra.tile_to_host_coordinator_program_refusal, (0x50160, 2)),
    ]
    for operation, refusal_of, args in cases:
        refusal = refusal_of(*args)
        try:
            operation(*args)
        except norra.ExchangeError as error:
            assert refusal is not None and refusal.text, args
            assert error.kind in ("HostPacket", "Schedule")
        else:
            assert refusal is None, (args, refusal)


def test_host_program_refusal_explains_assemble_host_program():
    empty = norra.HostTransfer(norra.HostDirection.ToHost, 0, 0, 0, 0)
    why = norra.host_program_refusal(empty, norra.HostProgramRole.Coordinator)
    assert why.text == "the transfer has 0 bytes; it needs at least 4"
    assert why.reason.rule == R.TransferBytesZero
    to_tile = norra.HostTransfer(norra.HostDirection.ToTile, 0, 0x50000, 0, 64)
    assert norra.host_program_refusal(to_tile, norra.HostProgramRole.Complete) is None
    why = norra.host_program_refusal(to_tile, norra.HostProgramRole.Coordinator)
    assert (why.reason, why.text) == (None, "host program role does not match transfer direction")
    with pytest.raises(norra.RuntimeError, match="^host program role does not match"):
        norra.assemble_host_program(to_tile, norra.HostProgramRole.Coordinator)


GOOD = norra.Binding("good", "u8", [], [norra.RegionSlice(1, 0x50000, 0, 64)])


def graph(inputs, outputs=()):
    return norra.ExecutableGraph(host_inputs=list(inputs), host_outputs=list(outputs))


def named(name, *slices):
    return norra.Binding(name, "u8", [max(s[2] + s[3] for s in slices)],
                         [norra.RegionSlice(*s) for s in slices])


LOCATED = [
    (graph([GOOD, named("a", (1, 0x50040, 0, 64), (1, 0x40000, 64, 64))]), HOST_PACKET_TEXT,
     norra.HostSide.Input, 1, "a", 1, "",
     norra.HostTransfer(norra.HostDirection.ToTile, 1, 0x40000, 192, 64)),
    (graph([GOOD], [named("v", (5000, 0, 0, 64))]), HOST_PACKET_TEXT, norra.HostSide.Output, 0,
     "v", 0, "", norra.HostTransfer(norra.HostDirection.ToHost, 5000, 0, 64, 64)),
    (graph([GOOD, named("t", (1, 0x50000, 0, 64), (70000, 0x50000, 64, 64))]),
     "out of range integral type conversion attempted", norra.HostSide.Input, 1, "t", 1,
     "tile 70000 does not fit in 16 bits", None),
    (graph([], [named("p", (0, 0, 0xffffff00, 0x84)), named("q", (0, 0, 0, 4))]),
     "host offset alignment overflow", norra.HostSide.Output, 1, "q", None,
     "the binding would start at host offset 0xffffffc4 rounded up to a multiple of 64, past the "
     "32-bit window", None),
]


@pytest.mark.parametrize("graph_, message, side, binding, name, slice_, detail, planned", LOCATED)
def test_layout_refusals_carry_their_location(graph_, message, side, binding, name, slice_,
                                              detail, planned):
    with pytest.raises(norra.RuntimeError) as raised:
        norra.build_host_layout(graph_)
    at = raised.value.location
    assert str(raised.value) == message
    assert (at.side, at.binding, at.binding_name, at.slice, at.detail, at.planned) == \
        (side, binding, name, slice_, detail, planned)
    assert repr(at).startswith(f"LayoutLocation(side=<HostSide.{side.name}")


def example_graph():
    x = norra.Binding("x", "f32", [1500], [norra.RegionSlice(3, 0x50000, 0, 6000)])
    z = norra.Binding("z", "f32", [512], [norra.RegionSlice(7, 0x52000, 0, 2048)])
    return norra.ExecutableGraph(schedule=norra.Schedule(tile_count=8), host_inputs=[x],
                                 host_outputs=[z])


def test_program_placement_moves_packet_words_off_binding_bytes_only():
    g = example_graph()
    layout = norra.build_host_layout(g)
    placement = norra.place_host_programs(g, layout)
    places = {p.tile: p.packet_address for p in placement.tiles}
    # x covers tile 3's default packet address; tile 7's is free.
    assert places[7] == norra.DEFAULT_PACKET_ADDRESS and places[3] != norra.DEFAULT_PACKET_ADDRESS
    assert not 0x50000 <= places[3] < 0x50000 + 6000
    assert placement.preferred == norra.PlacementPreferences()
    assert norra.packet_address_of(placement, 3) == places[3]
    assert norra.packet_address_of(placement, 100) == norra.DEFAULT_PACKET_ADDRESS
    preferred = norra.PlacementPreferences(packet_address=0x53000, command_address=0x53800)
    moved = norra.place_host_programs(g, layout, preferred)
    assert {p.tile: p.packet_address for p in moved.tiles} == {0: 0x53000, 3: 0x53000,
                                                                7: 0x53000}
    assert (moved.command_address, moved.preferred) == (0x53800, preferred)


def test_graph_warnings_are_the_librarys():
    g = graph([named("a", (4, 0x50000, 0, 64)), named("b", (4, 0x50020, 0, 64))],
              [norra.Binding("s", "f32", [2, 3], [norra.RegionSlice(1, 0x50000, 0, 32)])])
    warnings = norra.graph_warnings(g)
    assert [(w.kind, w.side, w.binding, w.binding_name, w.region_slice) for w in warnings] == [
        (norra.GraphWarningKind.OverlappingSlices, norra.HostSide.Input, 1, "b", 0),
        (norra.GraphWarningKind.SizeMismatch, norra.HostSide.Output, 0, "s", None)]
    assert [w.text for w in warnings] == [
        'host input "b" (binding 1), region slice 0: tile 4 bytes 0x50020..0x50040 are also those '
        'of host input "a" (binding 0), region slice 0',
        'host output "s" (binding 0): dtype f32 and shape [2, 3] give 24 bytes, but its region '
        'slices end at 32']
    assert norra.graph_warning_name(warnings[0].kind) == "overlapping-slices"
    assert (norra.dtype_bytes("f32"), norra.dtype_bytes("q7")) == (4, None)
    assert norra.graph_warnings(example_graph()) == []
    [unknown] = norra.graph_warnings(graph([norra.Binding("f", "float32", [16], [
        norra.RegionSlice(1, 0x50000, 0, 64)])], []))
    assert (unknown.kind, norra.graph_warning_name(unknown.kind)) == (
        norra.GraphWarningKind.UnknownDtype, "unknown-dtype")
    assert unknown.text.startswith('host input "f" (binding 0): dtype "float32" is not an element')
