"""The exchange encoding through Python: golden words, worked programs, refusals and the
conversions the module refuses."""

import numpy
import pytest

import norra

HOST_PACKET_TEXT = "host exchange address or length is not encodable"
SEND_TEXT = "exchange schedule is not encodable: send instruction operand"

# Instruction and header words the hardware executes, one per line beside the call.
GOLDEN_WORDS = [
    (0x40C00001, norra.sans, (1,)),
    (0x19800600, norra.setzi_m, (8, 1536)),
    (0x438080A0, norra.put_special_from_m8, (160,)),
    (0x40A00048, norra.delay, (72,)),
    (0x40A00005, norra.delay, (0x80005,)),
    (0x782A0003, norra.encode_send, (1, 3, 0x14000)),
    (0x7FFFFFFF, norra.encode_send, (63, 7, 0x3FFFF)),
    ((0xCC000200, 0x00000001), norra.host_to_tile_packet, (0, 0x50000, 0, 4)),
    ((0xEC028201, 0x80000400), norra.host_to_tile_packet, (5, 0x50020, 4096, 1024)),
    ((0xCFFF83FF, 0xFFFFFFFF), norra.host_to_tile_packet, (4095, 0x53FE0, 0x1FFFFFFC, 60)),
    ((0xA0038000, 0x80000044), norra.tile_to_host_packet, (7, 256, 256)),
    ((0xA7FF8000, 0xBFFFFFF1), norra.tile_to_host_packet, (4095, 0xFFFFFFC0, 64)),
    ((0xCC018200, 0x80000000), norra.zero_byte_read_packet, (3, 0x50000)),
]


@pytest.mark.parametrize("expected, function, arguments", GOLDEN_WORDS)
def test_golden_words(expected, function, arguments):
    result = function(*arguments)
    if isinstance(expected, tuple):
        assert result == norra.HostPacketHeader(*expected)
        assert (result.word0, result.word1) == expected
    else:
        assert result == expected


WORKED_SOURCE = [0x40C00001, 0x41800001, 0x19800600, 0x438080A0, 0x19800001, 0x438080A6,
                 0x782A02C3, 0x7FEA6003, 0x782A02D3, 0x7FEA6203, 0x40A00001, 0x782A02E3,
                 0x41800000, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000]
WORKED_COORDINATOR = [0x19800600, 0x438080A0, 0x4180000F, 0x782A02F3, 0x41800007, 0x43A00000]
WORKED_PACKET_WORDS = [0xA0028000, 0x80000014, 0xA0028000, 0x80000054, 0xCC028201, 0x80000000]
H2T_PREFIX = [0x19800600, 0x438080A0, 0x4180000F]
H2T_SUFFIX = [0x4380_80A6, 0x782A02C3, 0x782A02E3, 0x41800000, 0x19800640, 0x438080A0, 0x43A00000]

# The worked transfers: tile 5, 512 bytes from 0x53000 to host offset 0x40 in two packets.
WORKED_PROGRAMS = [
    ("host to tile", norra.assemble_host_to_tile_program, (5, 0x50400, 0x1000, 256, 0x50160),
     H2T_PREFIX + [0x19800040] + H2T_SUFFIX, [1, 0, 0, 0, 0xEC028220, 0x80000404]),
    ("complete", norra.assemble_tile_to_host_program, (5, 0x53000, 0x40, 512, 0x50160, 0x50020),
     WORKED_COORDINATOR + WORKED_SOURCE, WORKED_PACKET_WORDS + [2, 0]),
    ("coordinator", norra.assemble_tile_to_host_coordinator_program, (0x50160, 2),
     WORKED_COORDINATOR, [0, 0, 0, 0, 0, 0, 2, 0]),
    ("source", norra.assemble_tile_to_host_source_program,
     (5, 0x53000, 0x40, 512, 0x50160, 0x50020), WORKED_SOURCE, WORKED_PACKET_WORDS),
    ("command read", norra.assemble_host_command_read_program, (0x50160, 0x50000, 0x2000),
     H2T_PREFIX + [0x19800001] + H2T_SUFFIX[:-1] + [0x41800003, 0x40A00048, 0x780A0003,
                                                    0x43A00000],
     [1, 0, 0, 0, 0xCC000200, 0x00008001]),
]


@pytest.mark.parametrize("name, assembler, arguments, instructions, packet_words", WORKED_PROGRAMS,
                         ids=[case[0] for case in WORKED_PROGRAMS])
def test_worked_programs(name, assembler, arguments, instructions, packet_words):
    program = assembler(*arguments)
    assert list(program.instructions) == instructions
    assert program.packet_words == packet_words
    assert program == norra.TileToHostProgram(instructions, packet_words)


def test_split_pieces_make_the_complete_program():
    chunks = norra.plan_tile_to_host(5, 0x53000, 0x40, 512)
    assert norra.tile_to_host_source_instructions(chunks, 0x50160) == WORKED_SOURCE
    xreq = norra.tile_to_host_xreq_address(0x50160, len(chunks))
    assert norra.tile_to_host_coordinator_instructions(xreq) == WORKED_COORDINATOR
    assert norra.tile_to_host_packet_words(5, 0x53000, 0x40, 512, 0x50020, True) == \
        WORKED_PACKET_WORDS + [2, 0]


def test_program_words_are_zero_copy_uint32_views():
    program = norra.assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160, 0x50020)
    array = program.instructions_array
    assert array.dtype == numpy.uint32 and not array.flags.writeable
    assert array.tolist() == WORKED_COORDINATOR + WORKED_SOURCE
    assert numpy.shares_memory(array, program.instructions_array)
    assert numpy.shares_memory(numpy.asarray(program.packet_words), program.packet_words_array)
    del program  # the view keeps its program alive
    assert array[0] == 0x19800600
    assert numpy.asarray(norra.TileToHostProgram().instructions).size == 0


def test_words_behave_as_a_sequence():
    words = norra.assemble_tile_to_host_coordinator_program(0x50160, 2).instructions
    assert len(words) == 6 and words[-1] == 0x43A00000 and words[1:3] == WORKED_COORDINATOR[1:3]
    assert list(iter(words)) == WORKED_COORDINATOR
    assert repr(words).startswith("Words([0x19800600, 0x438080a0")
    with pytest.raises(IndexError, match="word index 6 out of range for 6 words"):
        words[6]


REFUSALS = [
    (norra.tile_to_host_packet, (0, 0, 0), "HostPacket", "HostPacket", HOST_PACKET_TEXT),
    (norra.host_to_tile_packet, (4096, 0x50000, 0, 4), "HostPacket", "HostPacket",
     HOST_PACKET_TEXT),
    (norra.zero_byte_read_packet, (0, 0x54000), "HostPacket", "HostPacket", HOST_PACKET_TEXT),
    (norra.plan_host_to_tile, (0, 0x50000, 0xFFFFFFF0, 32), "HostPacket", "HostPacket",
     HOST_PACKET_TEXT),
    (norra.host_packet_size, (32, 64), "HostPacket", "HostPacket", HOST_PACKET_TEXT),
    (norra.encode_send, (64, 0, 0), "Schedule", 'Schedule("send instruction operand")', SEND_TEXT),
    (norra.assemble_host_to_tile_program, (0, 0x50000, 0, 2048, 0x50160), "HostPacket",
     "HostPacket", HOST_PACKET_TEXT),
]


@pytest.mark.parametrize("function, arguments, kind, debug, text", REFUSALS)
def test_refusals_raise_exchange_error(function, arguments, kind, debug, text):
    with pytest.raises(norra.ExchangeError) as raised:
        function(*arguments)
    assert isinstance(raised.value, ValueError)
    assert (str(raised.value), raised.value.kind, raised.value.debug) == (text, kind, debug)


def test_packet_header_decoder_refuses_with_its_reason():
    assert norra.decode_host_packet_header(norra.HostPacketHeader(0xA0038000, 0x80000044)).bytes \
        == 256
    with pytest.raises(ValueError) as raised:
        norra.decode_host_packet_header(norra.HostPacketHeader(0, 0))
    assert str(raised.value) and not isinstance(raised.value, norra.ExchangeError)


CONVERSIONS = [
    (lambda: norra.plan_host_to_tile(-1, 0x50000, 0, 4), OverflowError,
     r"^plan_host_to_tile: physical_tile: -1 does not fit an unsigned 16-bit integer "
     r"\(0..65535\)$"),
    (lambda: norra.plan_host_to_tile(0, 1 << 32, 0, 4), OverflowError,
     r"^plan_host_to_tile: tile_address: 4294967296 does not fit an unsigned 32-bit integer"),
    (lambda: norra.sans(256), OverflowError,
     r"^sans: selector: 256 does not fit an unsigned 8-bit integer \(0..255\)$"),
    (lambda: norra.delay("1"), TypeError, "^delay: cycles: expected an int, got str$"),
    (lambda: norra.plan_tile_to_host(0, 0.5, 0, 4), TypeError,
     "^plan_tile_to_host: tile_address: expected an int, got float$"),
    # A bool is not an integer, nor an integer a bool, for arguments as for fields; the first
    # argument refused is the one named.
    (lambda: norra.plan_host_to_tile(True, 0x50000, 0, 4), TypeError,
     "^plan_host_to_tile: physical_tile: expected an int, got bool$"),
    (lambda: norra.plan_host_to_tile(0, True, -1, 4), TypeError,
     "^plan_host_to_tile: tile_address: expected an int, got bool$"),
    (lambda: norra.host_packet_size(0, False), TypeError,
     "^host_packet_size: bytes: expected an int, got bool$"),
    (lambda: norra.sans(numpy.True_), TypeError, "^sans: selector: expected an int, got bool_$"),
    (lambda: norra.tile_to_host_packet_words(5, 0x53000, 0x40, 512, 0x50020, 1), TypeError,
     "^tile_to_host_packet_words: include_xreq: expected a bool, got int$"),
    (lambda: norra.verify_layout(norra.ExecutableGraph(), norra.HostLayout(), page_budget=True),
     TypeError, "^verify_layout: page_budget: expected an int, got bool$"),
    (lambda: norra.HostPacketHeader(word0=-1), OverflowError,
     r"^HostPacketHeader.word0: -1 does not fit an unsigned 32-bit integer \(0..4294967295\)$"),
    (lambda: norra.HostTransfer(physical_tile=65536), OverflowError,
     r"^HostTransfer.physical_tile: 65536 does not fit an unsigned 16-bit integer \(0..65535\)$"),
    (lambda: norra.RegionSlice(size=1 << 64), OverflowError, "unsigned 64-bit"),
    (lambda: norra.HostPacketHeader(word1="1"), TypeError,
     "^HostPacketHeader.word1: expected an int, got str$"),
    (lambda: norra.HostPacketHeader(word1=True), TypeError, "expected an int, got bool"),
    (lambda: norra.HostPacketHeader(1, 2, 3), TypeError,
     r"^HostPacketHeader\(\) takes at most 2 fields, got 3$"),
    (lambda: norra.HostPacketHeader(words=1), TypeError, "has no field 'words'"),
    (lambda: norra.HostPacketHeader(1, word0=1), TypeError, "got field 'word0' twice"),
    (lambda: norra.Binding(shape=[1, -2]), OverflowError, r"^Binding.shape\[1\]: -2 does not"),
    (lambda: norra.Binding(slices=5), TypeError, "^Binding.slices: expected a sequence, got int$"),
    (lambda: norra.HostTransferChunk(header=(1, 2)), TypeError,
     "^HostTransferChunk.header: expected norra.HostPacketHeader, got tuple$"),
    (lambda: norra.TileToHostProgram([1 << 32]), OverflowError,
     r"^TileToHostProgram.instructions\[0\]: 4294967296 does not fit"),
    (lambda: norra.HostTransferChunk(header=None), TypeError,
     "^HostTransferChunk.header: expected norra.HostPacketHeader, got NoneType$"),
    (lambda: norra.plan_host_transfer(0x50000, 0, 64, 1024, lambda *a: "x"), TypeError,
     "^plan_host_transfer: packet\\(\\): expected norra.HostPacketHeader, got str$"),
    (lambda: norra.plan_host_transfer(0x50000, 0, 64, 1024, lambda *a: None), TypeError,
     "^plan_host_transfer: packet\\(\\): expected norra.HostPacketHeader, got NoneType$"),
]


@pytest.mark.parametrize("call, error, message", CONVERSIONS)
def test_conversions_refuse_bad_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_numpy_integers_are_integers_for_arguments_and_fields():
    assert norra.sans(numpy.uint8(1)) == norra.sans(1)
    assert (norra.plan_host_to_tile(numpy.uint16(5), numpy.int64(0x50000), 0, numpy.uint32(64))
            == norra.plan_host_to_tile(5, 0x50000, 0, 64))
    assert norra.HostPage(numpy.uint32(3), numpy.int64(4096)) == norra.HostPage(3, 4096)
    with pytest.raises(OverflowError, match=r"^HostPage.size: -1 does not fit"):
        norra.HostPage(size=numpy.int8(-1))


def test_setting_a_field_checks_it_too():
    chunk = norra.HostTransferChunk(0x50000, 0, 64, norra.HostPacketHeader(1, 2))
    chunk.header.word0 = 7  # the header is the chunk's own, not a copy
    assert chunk.header == norra.HostPacketHeader(7, 2)
    with pytest.raises(OverflowError, match="HostTransferChunk.bytes: -4 does not fit"):
        chunk.bytes = -4
    assert repr(chunk) == ("HostTransferChunk(tile_address=0x50000, host_offset=0x0, bytes=64, "
                           "header=HostPacketHeader(word0=0x7, word1=0x2))")


def test_decoder_inverts_the_encoders():
    for word in norra.assemble_tile_to_host_program(5, 0x53000, 0x40, 512, 0x50160,
                                                    0x50020).instructions:
        assert norra.encode_instruction(norra.decode_instruction(word)) == word
    assert norra.decode_instruction(0x782A0003) == norra.SendInstruction(1, 3, 0x14000)
    lines = norra.disassemble_program(norra.assemble_tile_to_host_coordinator_program(0x50160, 2),
                                      0x50160)
    assert [line.word for line in lines[:6]] == WORKED_COORDINATOR
    assert lines[0].section == norra.ListingLine.Section.Instruction


def test_stubs_name_every_public_name():
    import ast
    from pathlib import Path
    stub = Path(norra.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    declared = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    declared |= {target.id for node in tree.body if isinstance(node, (ast.AnnAssign, ast.Assign))
                 for target in (node.targets if isinstance(node, ast.Assign) else [node.target])
                 if isinstance(target, ast.Name)}
    public = {name for name in dir(norra) if not name.startswith("_")}
    assert public - declared == set()
    for name in public:
        assert getattr(norra, name).__doc__ or isinstance(getattr(norra, name), (int, str)), name


def test_package_has_the_project_version_its_stubs_and_py_typed():
    import os
    import re
    import subprocess
    from pathlib import Path
    package = Path(norra.__file__).parent
    assert (package / "py.typed").is_file() and (package / "__init__.pyi").is_file()
    assert Path(norra._norra.__file__).parent == package
    # Names, errors included, are the package's own: where users reach them and what they print.
    assert [norra.Binding.__module__, norra.ExchangeError.__module__,
            norra.plan_host_to_tile.__module__] == ["norra"] * 3
    assert re.fullmatch(r"\d+\.\d+\.\d+", norra.__version__)
    tool = os.environ.get("NORRA_HOST")
    if tool:
        version = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True)
        assert version.stdout == f"norra-host {norra.__version__}\n"
