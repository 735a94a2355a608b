"""Type stubs of the norra module: the host exchange library from Python.

A record field that holds a record is a view of the record's own (setting one of its fields
changes the record); a field that holds a list (or a Phase's or AllocationKind's value) reads as
a new copy, elements included, so changing what was read leaves the record as it was: set the
field to change it. Integer and bool arguments and fields refuse each other's type (a bool is not
an int here) and values outside their width, naming the function and argument or the field;
NumPy integers are ints.
"""

import builtins
from collections.abc import Callable, Iterator, Sequence
from enum import Enum
from typing import Any, overload

import numpy
import numpy.typing

__version__: str

HOST_PAGE_BYTES: int
HOST_PACKET_ALIGNMENT: int
MAX_PHYSICAL_TILE: int
TILE_EXCHANGE_WINDOW_BASE: int
TILE_EXCHANGE_WINDOW_END: int
SHORT_PACKET_MAX_BYTES: int
LONG_PACKET_MAX_BYTES: int
HOST_TO_TILE_MAX_PACKET_BYTES: int
TILE_TO_HOST_MAX_PACKET_BYTES: int
HOST_BINDING_ALIGNMENT: int
HOST_STARTUP_MARK: int
COMMAND_WORD_BYTES: int
HOST_CALL_NAME: str
DEFAULT_PACKET_ADDRESS: int
DEFAULT_COMMAND_ADDRESS: int
DEFAULT_ZERO_READ_ADDRESS: int
DEFAULT_PAGE_BUDGET: int

class ExchangeError(ValueError):
    """A refusal of the exchange encoding; str(e) is the display text."""
    kind: str
    debug: str

class RuntimeError(builtins.RuntimeError):
    """A refusal of the runtime; str(e) is its message."""
    location: LayoutLocation | None
    why: str | None

class ModelError(RuntimeError):
    """A call the byte-level model could not carry out (run_call); location is None."""

class Words(Sequence[int]):
    """A program's words: read-only, viewable by NumPy without a copy."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int) -> int: ...
    @overload
    def __getitem__(self, index: slice) -> list[int]: ...
    def __iter__(self) -> Iterator[int]: ...
    def tolist(self) -> list[int]: ...

class HostPacketHeader:
    word0: int
    word1: int
    def __init__(self, word0: int, word1: int) -> None: ...

class HostPacketSize(Enum):
    Short = 0
    Long = 1

class HostTransferChunk:
    tile_address: int
    host_offset: int
    bytes: int
    header: HostPacketHeader
    def __init__(self, tile_address: int, host_offset: int, bytes: int,
                 header: HostPacketHeader = ...) -> None: ...

class TileToHostProgram:
    def __init__(self, instructions: Sequence[int] = ..., packet_words: Sequence[int] = ...) -> None: ...
    @property
    def instructions(self) -> Words: ...
    @property
    def packet_words(self) -> Words: ...
    @property
    def instructions_array(self) -> numpy.typing.NDArray[numpy.uint32]: ...
    @property
    def packet_words_array(self) -> numpy.typing.NDArray[numpy.uint32]: ...

def sans(selector: int) -> int: ...
def setzi_m(reg: int, immediate: int) -> int: ...
def put_special_from_m8(reg: int) -> int: ...
def delay(cycles: int) -> int: ...
def encode_send(count_minus_one: int, direction: int, base_word: int) -> int: ...

def host_to_tile_packet(physical_tile: int, tile_address: int, host_offset: int, bytes: int) -> HostPacketHeader: ...
def tile_to_host_packet(physical_tile: int, host_offset: int, bytes: int) -> HostPacketHeader: ...
def zero_byte_read_packet(physical_tile: int, dummy_tile_address: int) -> HostPacketHeader: ...
def validate_host_tile(physical_tile: int) -> None: ...
@overload
def host_packet_size(host_offset: int, bytes: int) -> HostPacketSize: ...
@overload
def host_packet_size(transfer: HostTransfer) -> int: ...
def host_address_length(host_offset: int, bytes: int, size: HostPacketSize) -> int: ...
def host_route_word0(physical_tile: int) -> int: ...
def host_route_word1(physical_tile: int) -> int: ...

def plan_host_to_tile(physical_tile: int, tile_address: int, host_offset: int, bytes: int) -> list[HostTransferChunk]: ...
def plan_tile_to_host(physical_tile: int, tile_address: int, host_offset: int, bytes: int) -> list[HostTransferChunk]: ...
def plan_host_transfer(tile_address: int, host_offset: int, bytes: int, long_max_bytes: int,
                       packet: Callable[[int, int, int], HostPacketHeader]) -> list[HostTransferChunk]: ...

def assemble_host_to_tile_program(physical_tile: int, tile_address: int, host_offset: int, bytes: int,
                                  packet_address: int) -> TileToHostProgram: ...
def tile_to_host_packet_words(physical_tile: int, tile_address: int, host_offset: int, bytes: int,
                              dummy_tile_address: int, include_xreq: bool) -> list[int]: ...
def tile_to_host_source_instructions(chunks: Sequence[HostTransferChunk], packet_address: int) -> list[int]: ...
def tile_to_host_xreq_address(packet_address: int, header_count: int) -> int: ...
def tile_to_host_coordinator_instructions(xreq_address: int) -> list[int]: ...
def assemble_tile_to_host_program(physical_tile: int, tile_address: int, host_offset: int, bytes: int,
                                  packet_address: int, dummy_tile_address: int) -> TileToHostProgram: ...
def assemble_tile_to_host_coordinator_program(packet_address: int, header_count: int) -> TileToHostProgram: ...
def assemble_tile_to_host_source_program(physical_tile: int, tile_address: int, host_offset: int, bytes: int,
                                         packet_address: int, dummy_tile_address: int) -> TileToHostProgram: ...
def assemble_host_command_read_program(packet_address: int, destination_address: int,
                                       host_offset: int) -> TileToHostProgram: ...

class SansInstruction:
    selector: int
    def __init__(self, selector: int) -> None: ...
class SetziMInstruction:
    reg: int
    immediate: int
    def __init__(self, reg: int, immediate: int) -> None: ...
class PutSpecialFromM8Instruction:
    reg: int
    def __init__(self, reg: int) -> None: ...
class DelayInstruction:
    cycles: int
    def __init__(self, cycles: int) -> None: ...
class SendInstruction:
    count_minus_one: int
    direction: int
    base_word: int
    def __init__(self, count_minus_one: int, direction: int, base_word: int) -> None: ...
class FixedInstruction:
    @property
    def word(self) -> int: ...
    @property
    def name(self) -> str: ...
class UnknownInstruction:
    word: int
    def __init__(self, word: int) -> None: ...
DecodedInstruction = (SansInstruction | SetziMInstruction | PutSpecialFromM8Instruction | DelayInstruction
                      | SendInstruction | FixedInstruction | UnknownInstruction)
def decode_instruction(word: int) -> DecodedInstruction: ...
def encode_instruction(instruction: DecodedInstruction) -> int: ...
def instruction_text(word: int) -> str: ...

class HostPacketKind(Enum):
    HostToTile = 0
    TileToHost = 1
    ZeroByteRead = 2
class DecodedHostPacketHeader:
    kind: HostPacketKind
    size: HostPacketSize
    physical_tile: int
    tile_address: int
    host_offset: int
    bytes: int
def decode_host_packet_header(header: HostPacketHeader) -> DecodedHostPacketHeader: ...
class ListingLine:
    class Section(Enum):
        Instruction = 0
        PacketWord = 1
    section: ListingLine.Section
    index: int
    address: int
    word: int
    text: str
def disassemble_program(program: TileToHostProgram, packet_address: int) -> list[ListingLine]: ...

class RegionSlice:
    tile: int
    tile_address: int
    file_offset: int
    size: int
    def __init__(self, tile: int, tile_address: int, file_offset: int, size: int) -> None: ...
class Binding:
    name: str
    dtype: str
    shape: list[int]
    slices: list[RegionSlice]
    def __init__(self, name: str, dtype: str, shape: Sequence[int] = ...,
                 slices: Sequence[RegionSlice] = ...) -> None: ...
class HostPage:
    index: int
    size: int
    def __init__(self, index: int, size: int) -> None: ...
class HostSlice:
    page: int
    page_offset: int
    file_offset: int
    size: int
    def __init__(self, page: int, page_offset: int, file_offset: int, size: int) -> None: ...
class HostCall:
    name: str
    command: int
    phases: int
    inputs: list[HostSlice]
    outputs: list[HostSlice]
    def __init__(self, name: str, command: int, phases: int, inputs: Sequence[HostSlice] = ...,
                 outputs: Sequence[HostSlice] = ...) -> None: ...
class HostExchange:
    startup_mark: int
    command_page: int
    command_offset: int
    pages: list[HostPage]
    attach_order: list[int]
    calls: list[HostCall]
    def __init__(self, startup_mark: int = ..., command_page: int = ..., command_offset: int = ...,
                 pages: Sequence[HostPage] = ..., attach_order: Sequence[int] = ...,
                 calls: Sequence[HostCall] = ...) -> None: ...

class TensorId:
    value: int
    def __init__(self, value: int) -> None: ...
class OpId:
    value: int
    def __init__(self, value: int) -> None: ...
class Sharding(Enum):
    Replicated = 0
    Rows = 1
    Columns = 2
    Heads = 3
class Layout:
    tensor: TensorId
    tiles: list[int]
    sharding: Sharding
    alignment: int
    def __init__(self, tensor: TensorId = ..., tiles: Sequence[int] = ...,
                 sharding: Sharding = ..., alignment: int = ...) -> None: ...
class Transfer:
    source_tile: int
    destination_tile: int
    tensor: TensorId
    bytes: int
    def __init__(self, source_tile: int, destination_tile: int, tensor: TensorId = ...,
                 bytes: int = ...) -> None: ...
class SpecializationKey:
    operation: str
    shape: list[int]
    worker_count: int
    role: str
    alignment: int
    def __init__(self, operation: str, shape: Sequence[int] = ..., worker_count: int = ...,
                 role: str = ..., alignment: int = ...) -> None: ...
class KernelCommand:
    tile: int
    output: TensorId
    inputs: list[TensorId]
    specialization: SpecializationKey
    def __init__(self, tile: int, output: TensorId = ..., inputs: Sequence[TensorId] = ...,
                 specialization: SpecializationKey = ...) -> None: ...
class Phase:
    class Exchange:
        transfers: list[Transfer]
        def __init__(self, transfers: Sequence[Transfer] = ...) -> None: ...
    class Compute:
        op: OpId
        commands: list[KernelCommand]
        def __init__(self, op: OpId = ..., commands: Sequence[KernelCommand] = ...) -> None: ...
    value: Phase.Exchange | Phase.Compute
    def __init__(self, value: Phase.Exchange | Phase.Compute = ...) -> None: ...
class AllocationKind:
    class Home:
        def __init__(self) -> None: ...
    class ExchangeStaging:
        phase: int
        def __init__(self, phase: int) -> None: ...
    value: AllocationKind.Home | AllocationKind.ExchangeStaging
    def __init__(self, value: AllocationKind.Home | AllocationKind.ExchangeStaging = ...) -> None: ...
class Allocation:
    tensor: TensorId
    tile: int
    address: int
    size: int
    live_from: int
    live_until: int
    kind: AllocationKind
    def __init__(self, tensor: TensorId = ..., tile: int = ..., address: int = ...,
                 size: int = ..., live_from: int = ..., live_until: int = ...,
                 kind: AllocationKind = ...) -> None: ...
class Schedule:
    layouts: list[Layout]
    phases: list[Phase]
    allocations: list[Allocation]
    tile_count: int
    peak_sram: dict[int, int]
    def __init__(self, layouts: Sequence[Layout] = ..., phases: Sequence[Phase] = ...,
                 allocations: Sequence[Allocation] = ..., tile_count: int = ...,
                 peak_sram: dict[int, int] = ...) -> None: ...

class InitialBuffer:
    tile: int
    address: int
    words: list[int]
    def __init__(self, tile: int, address: int, words: Sequence[int] = ...) -> None: ...
class ExecutableGraph:
    schedule: Schedule
    initial_buffers: list[InitialBuffer]
    outputs: list[Binding]
    host_inputs: list[Binding]
    host_outputs: list[Binding]
    def __init__(self, schedule: Schedule = ..., initial_buffers: Sequence[InitialBuffer] = ...,
                 outputs: Sequence[Binding] = ..., host_inputs: Sequence[Binding] = ...,
                 host_outputs: Sequence[Binding] = ...) -> None: ...
    def to_dict(self) -> dict[str, Any]:
        """The graph in its JSON form (graph_from_dict reads it back)."""
class HostDirection(Enum):
    CommandRead = 0
    ToTile = 1
    ToHost = 2
class HostTransfer:
    direction: HostDirection
    physical_tile: int
    tile_address: int
    host_offset: int
    bytes: int
    def __init__(self, direction: HostDirection, physical_tile: int, tile_address: int,
                 host_offset: int, bytes: int) -> None: ...
class HostLayout:
    inputs: list[HostTransfer]
    outputs: list[HostTransfer]
    protocol: HostExchange
    def __init__(self, inputs: Sequence[HostTransfer] = ..., outputs: Sequence[HostTransfer] = ...,
                 protocol: HostExchange = ...) -> None: ...
    def to_dict(self, graph: ExecutableGraph | None = None) -> dict[str, Any]:
        """The layout document; with the graph it was built from, what `norra-host layout --json`
        writes (transfers with binding, slice, pages and packets, and a bindings table).
        layout_document_from_dict reads it back."""
class HostProgramRole(Enum):
    Complete = 0
    Coordinator = 1
    Source = 2
def build_host_layout(graph: ExecutableGraph | dict[str, Any]) -> HostLayout: ...
def graph_from_dict(document: dict[str, Any]) -> ExecutableGraph: ...
def layout_document_from_dict(
        document: dict[str, Any]) -> tuple[HostLayout, list[StoredProgram] | None]: ...

class HostSide(Enum):
    Input = 0
    Output = 1

class LayoutLocation:
    """Where build_host_layout refused a graph (read-only)."""
    side: HostSide
    binding: int
    binding_name: str
    slice: int | None
    detail: str
    planned: HostTransfer | None

def assemble_host_program(transfer: HostTransfer, role: HostProgramRole, packet_address: int = ...,
                          command_address: int = ..., zero_read_address: int = ...) -> TileToHostProgram: ...

class VerifyFinding:
    where: str
    what: str
class VerifyReport:
    bindings: int
    region_slices: int
    transfers: int
    programs_run: int
    packets_executed: int
    bytes_checked: int
    stored_programs: int
    warnings: list[str]
    notes: list[str]
    findings: list[VerifyFinding]
    unlisted_findings: int
    unfinished: str
class StoredProgram:
    side: str
    transfer: int
    role: str
    packet_address: int
    command_address: int | None
    instructions: list[int]
    packet_words: list[int]
    error: str
    def __init__(self, side: str, transfer: int, role: str, packet_address: int,
                 command_address: int | None = ..., instructions: Sequence[int] = ...,
                 packet_words: Sequence[int] = ..., error: str = ...) -> None: ...
def verify_layout(graph: ExecutableGraph | dict[str, Any], layout: HostLayout | dict[str, Any],
                  page_budget: int = ...,
                  stored_programs: list[StoredProgram] | None = None) -> VerifyReport: ...
def verify_passed(report: VerifyReport) -> bool: ...

# Staging a call: any object with the buffer protocol (bytes, bytearray, memoryview, NumPy
# array), used in place; the window and output buffers must be writable and C-contiguous.
Buffer = Any
MAX_HOST_WINDOW_THREADS: int
def host_window_bytes(protocol: HostExchange) -> int: ...
def host_input_file_bytes(protocol: HostExchange) -> int: ...
def host_output_file_bytes(protocol: HostExchange) -> int: ...
def stage_inputs(protocol: HostExchange, input_file: Buffer | Sequence[Buffer], window: Buffer,
                 threads: int = 1, graph: ExecutableGraph | dict[str, Any] | None = None) -> None: ...
def collect_outputs(protocol: HostExchange, window: Buffer, output_file: Buffer | Sequence[Buffer],
                    threads: int = 1) -> None: ...
def write_command(protocol: HostExchange, call: int, window: Buffer) -> None: ...
def run_call(graph: ExecutableGraph | dict[str, Any], layout: HostLayout,
             input_file: Buffer | Sequence[Buffer], page_budget: int = ...) -> bytes: ...

# Why a request was refused.
class RefusalRule(Enum):
    TransferBytesZero = 0
    BytesNotMultipleOf4 = 1
    TileAddressNotMultipleOf4 = 2
    HostOffsetNotMultipleOf4 = 3
    LargestPacketBelow64 = 4
    TileAboveMax = 5
    TileAddressBelowWindow = 6
    TileAddressOffGrid = 7
    TileAddressPastWindow = 8
    NoSizeClass = 9
    ShortHostOffsetTooHigh = 10
    TileAddressOverflow = 11
    HostOffsetOverflow = 12
    PacketAddressMisaligned = 13
    MoreThanOnePacket = 14
    NoPackets = 15
    XreqAddressMisaligned = 16
    XreqAddressOverflow = 17
    LeadSendOutOfReach = 18
    RequestHeaderSendOutOfReach = 19
    XreqSendOutOfReach = 20
    HeaderSendOutOfReach = 21
    PayloadSendOutOfReach = 22
    CloseSendOutOfReach = 23
def rule_name(rule: RefusalRule) -> str: ...
class Refusal:
    rule: RefusalRule
    value: int
    text: str
class TransferDirection(Enum):
    HostToTile = 0
    TileToHost = 1
def host_to_tile_packet_refusal(physical_tile: int, tile_address: int, host_offset: int,
                                bytes: int) -> Refusal | None: ...
def tile_to_host_packet_refusal(physical_tile: int, host_offset: int, bytes: int) -> Refusal | None: ...
def zero_byte_read_packet_refusal(physical_tile: int, dummy_tile_address: int) -> Refusal | None: ...
def plan_host_to_tile_refusal(physical_tile: int, tile_address: int, host_offset: int,
                              bytes: int) -> Refusal | None: ...
def plan_tile_to_host_refusal(physical_tile: int, tile_address: int, host_offset: int,
                              bytes: int) -> Refusal | None: ...
def plan_refusal(direction: TransferDirection, physical_tile: int, tile_address: int,
                 host_offset: int, bytes: int) -> Refusal | None: ...
def host_to_tile_program_refusal(physical_tile: int, tile_address: int, host_offset: int,
                                 bytes: int, packet_address: int) -> Refusal | None: ...
def tile_to_host_program_refusal(physical_tile: int, tile_address: int, host_offset: int,
                                 bytes: int, packet_address: int,
                                 dummy_tile_address: int) -> Refusal | None: ...
def tile_to_host_coordinator_program_refusal(packet_address: int,
                                             header_count: int) -> Refusal | None: ...
def tile_to_host_source_program_refusal(physical_tile: int, tile_address: int, host_offset: int,
                                        bytes: int, packet_address: int,
                                        dummy_tile_address: int) -> Refusal | None: ...
def host_command_read_program_refusal(packet_address: int, destination_address: int,
                                      host_offset: int) -> Refusal | None: ...
class HostProgramRefusal:
    reason: Refusal | None
    text: str
def host_program_refusal(transfer: HostTransfer, role: HostProgramRole, packet_address: int = ...,
                         command_address: int = ...,
                         zero_read_address: int = ...) -> HostProgramRefusal | None: ...

# Where the programs keep their data.
class TilePacketPlace:
    tile: int
    packet_address: int
    packet_bytes: int
class PlacementPreferences:
    packet_address: int
    command_address: int
    zero_read_address: int
    def __init__(self, packet_address: int = ..., command_address: int = ...,
                 zero_read_address: int = ...) -> None: ...
class ProgramPlacement:
    tiles: list[TilePacketPlace]
    command_address: int
    preferred: PlacementPreferences
def place_host_programs(graph: ExecutableGraph | dict[str, Any], layout: HostLayout,
                        preferred: PlacementPreferences = ...) -> ProgramPlacement: ...
def packet_address_of(placement: ProgramPlacement, tile: int) -> int: ...

# What a graph probably got wrong.
class GraphWarningKind(Enum):
    PastExchangeWindow = 0
    OverlappingSlices = 1
    BindingGaps = 2
    SizeMismatch = 3
    UnknownDtype = 4
def graph_warning_name(kind: GraphWarningKind) -> str: ...
class GraphWarning:
    kind: GraphWarningKind
    side: HostSide
    binding: int
    binding_name: str
    region_slice: int | None
    text: str
def graph_warnings(graph: ExecutableGraph | dict[str, Any]) -> list[GraphWarning]: ...
def dtype_bytes(dtype: str) -> int | None: ...

# What a layout costs and what changed between two.
class OffenderKind(Enum):
    Binding = 0
    Tile = 1
class ChangeKind(Enum):
    Added = 0
    Removed = 1
    Changed = 2
class LinkCounts:
    transfers: int
    packets: int
    short_packets: int
    long_packets: int
    payload_bytes: int
    header_bytes: int
    efficiency_ppm: int
class PacketSizeCount:
    bytes: int
    size_class: HostPacketSize
    packets: int
class LinkStatistics:
    to_tile: LinkCounts
    to_host: LinkCounts
    total: LinkCounts
    to_tile_sizes: list[PacketSizeCount]
    to_host_sizes: list[PacketSizeCount]
class BindingStatistics:
    side: HostSide
    binding: int
    name: str
    base: int
    size: int
    link: LinkCounts
class TileStatistics:
    tile: int
    link: LinkCounts
    programs: int
    packet_address: int
    packet_bytes: int
    command_bytes: int
    complete_instructions: int
    split_instructions: int
class PageStatistics:
    index: int
    input_bytes: int
    output_bytes: int
    used_bytes: int
class LayoutOffender:
    kind: OffenderKind
    side: HostSide
    index: int
    name: str
    link: LinkCounts
    packets_per_kib: int
    reason: str
class LayoutStatistics:
    link: LinkStatistics
    bindings: list[BindingStatistics]
    tiles: list[TileStatistics]
    pages: list[PageStatistics]
    data_pages: int
    window_bytes: int
    window_unused_bytes: int
    command_bytes: int
    program_bytes: int
    binding_offenders: list[LayoutOffender]
    tile_offenders: list[LayoutOffender]
    def to_dict(self) -> dict[str, Any]: ...
class BindingPlace:
    base: int
    size: int
class BindingDifference:
    kind: ChangeKind
    side: HostSide
    name: str
    before: BindingPlace | None
    after: BindingPlace | None
    moved: bool
    resized: bool
class PageDifference:
    kind: ChangeKind
    index: int
class TransferKey:
    side: HostSide
    binding: str | None
    slice: int | None
    offset: int
class TransferDifference:
    kind: ChangeKind
    key: TransferKey
    before_index: int | None
    after_index: int | None
    before: HostTransfer | None
    after: HostTransfer | None
class ProgramDifference:
    kind: ChangeKind
    side: HostSide
    before_transfer: int | None
    after_transfer: int | None
    role: HostProgramRole
class LayoutDiff:
    bindings: list[BindingDifference]
    pages: list[PageDifference]
    transfers: list[TransferDifference]
    transfers_added: int
    transfers_removed: int
    transfers_changed: int
    protocol_changed: bool
    bindings_compared: bool
    programs_compared: bool
    programs: list[ProgramDifference]
    before: LinkStatistics
    after: LinkStatistics
    same: bool
    summary: str
    def to_dict(self) -> dict[str, Any]: ...
def efficiency_text(efficiency_ppm: int) -> str: ...
def layout_statistics(graph: ExecutableGraph | dict[str, Any],
                      layout: HostLayout | None = None) -> LayoutStatistics: ...
def diff_layouts(before: ExecutableGraph | HostLayout | dict[str, Any],
                 after: ExecutableGraph | HostLayout | dict[str, Any],
                 programs: bool = False) -> LayoutDiff: ...
