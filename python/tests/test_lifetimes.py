"""What Python holds stays valid whatever happens to what it came from: elements of list fields
are copies, nested records are views that keep their owner alive, and the items of a caller's
sequence live as long as their buffer or value is used. Run under ASan with Python's objects
from malloc, a freed object read or written fails the run."""

import copy
import gc
import random

import pytest

import norra

BASE = norra.TILE_EXCHANGE_WINDOW_BASE


def example_layout():
    x = norra.Binding("x", "f32", [16], [norra.RegionSlice(3, BASE, 0, 64)])
    y = norra.Binding("y", "f32", [16], [norra.RegionSlice(4, BASE, 0, 64)])
    graph = norra.ExecutableGraph(schedule=norra.Schedule(tile_count=8), host_inputs=[x, y],
                                  host_outputs=[x])
    return norra.build_host_layout(graph)


def test_an_element_taken_from_a_list_field_outlives_the_list():
    layout = example_layout()
    first = layout.inputs[1]
    shown = repr(first)
    layout.inputs = []
    gc.collect()
    assert repr(first) == shown and layout.inputs == []

    call = layout.protocol.calls[0]
    layout.protocol.calls = []
    call.name = "n" * 100
    assert call.name == "n" * 100 and layout.protocol.calls == []

    # Replacing the record that holds the list frees the list as well.
    page = layout.protocol.pages[0]
    layout.protocol = norra.HostExchange()
    assert page == norra.HostPage(0, norra.HOST_PAGE_BYTES)


def test_elements_are_copies_and_nested_records_are_views():
    layout = example_layout()
    before = layout.inputs
    layout.inputs[0].bytes = 5  # changes a copy
    layout.inputs.append(norra.HostTransfer(norra.HostDirection.ToTile, 1, 0x50000, 0, 4))  # and this
    assert layout.inputs == before
    inputs = layout.inputs
    inputs[0].bytes = 5
    layout.inputs = inputs  # setting the field is what changes the layout
    assert layout.inputs[0].bytes == 5 and layout.inputs[1:] == before[1:]

    protocol = example_layout().protocol  # a view: it keeps its layout alive
    gc.collect()
    protocol.command_page = 7
    assert protocol.command_page == 7 and len(protocol.pages) == 2
    chunk = norra.HostTransferChunk(0x50000, 0, 4, header=norra.HostPacketHeader(1, 2))
    header = chunk.header
    chunk.header = norra.HostPacketHeader(3, 4)  # the view sees the chunk's new header
    assert header == norra.HostPacketHeader(3, 4)


def test_a_variant_taken_out_outlives_its_replacement():
    phase = norra.Phase(norra.Phase.Exchange([norra.Transfer(1, 2, norra.TensorId(3), 64)]))
    exchange = phase.value
    phase.value = norra.Phase.Compute(norra.OpId(9), [norra.KernelCommand(tile=4)] * 3)
    gc.collect()
    assert exchange.transfers == [norra.Transfer(1, 2, norra.TensorId(3), 64)]
    assert phase.value.op == norra.OpId(9) and len(phase.value.commands) == 3


class FreshBuffers(list):
    """A list whose items are made afresh on every access: nothing but the caller holds them."""

    def __getitem__(self, index):
        return bytearray(b"\xab" * 64)


class FreshInts:
    """A sequence (not a list) of ints made afresh on every access, too large to be cached."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index >= 3:
            raise IndexError(index)
        return 10**6 + index


def test_items_a_sequence_makes_afresh_live_as_long_as_they_are_used():
    layout = example_layout()
    protocol = layout.protocol
    window = bytearray(norra.host_window_bytes(protocol))
    norra.stage_inputs(protocol, FreshBuffers([None, None]), window)
    staged = [window[s.page * norra.HOST_PAGE_BYTES + s.page_offset:][:s.size]
              for s in protocol.calls[0].inputs]
    assert staged == [b"\xab" * 64] * 2 and window.count(0xab) == 128

    norra.collect_outputs(protocol, window, FreshBuffers([None]))  # written, then dropped
    assert window.count(0xab) == 128

    assert norra.Binding("x", "u8", shape=FreshInts()).shape == [10**6, 10**6 + 1, 10**6 + 2]
    assert list(norra.TileToHostProgram(FreshInts()).instructions) == [10**6, 10**6 + 1, 10**6 + 2]


def test_a_sequence_that_fails_to_give_an_item_passes_its_error_on():
    class Short(FreshInts):
        def __len__(self):
            return 5  # says more than __getitem__ gives

    with pytest.raises(IndexError):
        norra.Binding("x", "u8", shape=Short())

    class Failing(list):
        def __getitem__(self, index):
            raise KeyError("no item")

    protocol = example_layout().protocol
    window = bytearray(norra.host_window_bytes(protocol))
    with pytest.raises(KeyError):
        norra.stage_inputs(protocol, Failing([None, None]), window)
    assert window == bytearray(len(window))


def test_a_refused_buffer_is_given_back():
    protocol = example_layout().protocol
    window = bytearray(norra.host_window_bytes(protocol))
    readonly = memoryview(bytearray(64)).toreadonly()
    with pytest.raises(TypeError):
        norra.collect_outputs(protocol, window, [readonly])
    readonly.release()  # BufferError while the module still held an export of it


# The lifetime property: random sequences of getting, replacing, appending to and deleting from
# the list fields of HostLayout (and its protocol, a view), HostExchange, ExecutableGraph and
# Binding, while elements taken out are kept, changed and checked. Every value read is compared
# with a pure-Python shadow of what was written.

INT, STR, DIRECTION = "int", "str", "direction"
RECORDS = {
    "HostTransfer": [("direction", DIRECTION), ("physical_tile", INT), ("tile_address", INT),
                     ("host_offset", INT), ("bytes", INT)],
    "HostPage": [("index", INT), ("size", INT)],
    "HostSlice": [("page", INT), ("page_offset", INT), ("file_offset", INT), ("size", INT)],
    "HostCall": [("name", STR), ("command", INT), ("phases", INT),
                 ("inputs", ["HostSlice"]), ("outputs", ["HostSlice"])],
    "HostExchange": [("startup_mark", INT), ("command_page", INT), ("command_offset", INT),
                     ("pages", ["HostPage"]), ("attach_order", [INT]), ("calls", ["HostCall"])],
    "HostLayout": [("inputs", ["HostTransfer"]), ("outputs", ["HostTransfer"]),
                   ("protocol", "HostExchange")],
    "RegionSlice": [("tile", INT), ("tile_address", INT), ("file_offset", INT), ("size", INT)],
    "Binding": [("name", STR), ("dtype", STR), ("shape", [INT]), ("slices", ["RegionSlice"])],
    "InitialBuffer": [("tile", INT), ("address", INT), ("words", [INT])],
    "ExecutableGraph": [("initial_buffers", ["InitialBuffer"]), ("outputs", ["Binding"]),
                        ("host_inputs", ["Binding"]), ("host_outputs", ["Binding"])],
}


def make(kind, rng, depth=0):
    """A fresh value of `kind` as given to the module, and its shadow."""
    if kind == INT:
        value = rng.randrange(1 << 16)
        return value, value
    if kind == STR:
        value = rng.choice(["", "x", "n" * 100, "κ"]) + str(rng.randrange(100))
        return value, value
    if kind == DIRECTION:
        value = rng.choice(list(norra.HostDirection.__members__.values()))
        return value, value
    if isinstance(kind, list):
        pairs = [make(kind[0], rng, depth + 1) for _ in range(rng.randrange(4 if depth < 2 else 2))]
        return [v for v, _ in pairs], [s for _, s in pairs]
    fields = {name: make(field, rng, depth + 1) for name, field in RECORDS[kind]}
    value = getattr(norra, kind)(**{name: v for name, (v, _) in fields.items()})
    return value, {name: s for name, (_, s) in fields.items()}


def read(value, kind):
    """What the module gives for a value of `kind`, in the shadow's form."""
    if kind in (INT, STR, DIRECTION):
        return value
    if isinstance(kind, list):
        return [read(item, kind[0]) for item in value]
    assert type(value).__name__ == kind
    return {name: read(getattr(value, name), field) for name, field in RECORDS[kind]}


def scalar_fields(kind):
    return [(name, field) for name, field in RECORDS[kind] if field in (INT, STR)]


def run_lifetime_sequence(seed, steps):
    rng = random.Random(seed)
    roots = {kind: make(kind, rng) for kind in ("HostLayout", "HostExchange", "ExecutableGraph",
                                                "Binding")}
    objects = {kind: value for kind, (value, _) in roots.items()}
    shadows = {kind: shadow for kind, (_, shadow) in roots.items()}
    del roots
    # Owners of list fields: each root, and the layout's protocol through a view held throughout.
    views = {"protocol": objects["HostLayout"].protocol}
    owners = [("HostLayout", lambda: objects["HostLayout"], lambda: shadows["HostLayout"]),
              ("HostExchange", lambda: views["protocol"],
               lambda: shadows["HostLayout"]["protocol"]),
              ("HostExchange", lambda: objects["HostExchange"], lambda: shadows["HostExchange"]),
              ("ExecutableGraph", lambda: objects["ExecutableGraph"],
               lambda: shadows["ExecutableGraph"]),
              ("Binding", lambda: objects["Binding"], lambda: shadows["Binding"])]
    held = []  # (element, its kind, its shadow): elements taken out of lists and kept

    def check_all():
        for kind, owner, shadow in owners:
            assert read(owner(), kind) == shadow()
        for element, kind, shadow in held:
            assert read(element, kind) == shadow

    for _ in range(steps):
        kind, owner, owner_shadow = rng.choice(owners)
        lists = [(name, field) for name, field in RECORDS[kind] if isinstance(field, list)]
        name, field = rng.choice(lists)
        shadow = owner_shadow()
        operation = rng.choice(["get", "keep", "replace", "append", "delete", "change copy",
                                "change kept", "replace protocol"])
        if operation == "get":
            assert read(getattr(owner(), name), field) == shadow[name]
        elif operation == "keep" and shadow[name]:
            index = rng.randrange(len(shadow[name]))
            held.append((getattr(owner(), name)[index], field[0],
                         copy.deepcopy(shadow[name][index])))
        elif operation == "replace":
            value, shadow[name] = make(field, rng)
            setattr(owner(), name, value)
        elif operation == "append":
            items = getattr(owner(), name)
            item, item_shadow = make(field[0], rng)
            items.append(item)
            setattr(owner(), name, items)
            shadow[name].append(item_shadow)
        elif operation == "delete" and shadow[name]:
            index = rng.randrange(len(shadow[name]))
            items = getattr(owner(), name)
            del items[index]
            setattr(owner(), name, items)
            del shadow[name][index]
        elif operation == "change copy" and shadow[name] and field[0] in RECORDS:
            element = getattr(owner(), name)[rng.randrange(len(shadow[name]))]
            scalar, scalar_kind = rng.choice(scalar_fields(field[0]))
            setattr(element, scalar, make(scalar_kind, rng)[0])  # the owner does not change
        elif operation == "change kept" and held:
            element, element_kind, element_shadow = rng.choice(held)
            if element_kind in RECORDS:
                scalar, scalar_kind = rng.choice(scalar_fields(element_kind))
                value, element_shadow[scalar] = make(scalar_kind, rng)
                setattr(element, scalar, value)
        elif operation == "replace protocol":
            value, shadows["HostLayout"]["protocol"] = make("HostExchange", rng)
            objects["HostLayout"].protocol = value  # the held view sees the new one
        check_all()
    # The view keeps its layout alive, and kept elements their own values, with every owner gone.
    protocol_shadow = shadows["HostLayout"]["protocol"]
    objects.clear()
    gc.collect()
    assert read(views["protocol"], "HostExchange") == protocol_shadow
    for element, kind, shadow in held:
        assert read(element, kind) == shadow
    return len(held)


@pytest.mark.parametrize("seed", range(6))
def test_list_fields_read_as_written_through_any_sequence_of_changes(seed):
    assert run_lifetime_sequence(seed, steps=300) > 10
