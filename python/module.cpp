// The norra Python module: every public operation of the host exchange library under its own
// name and argument order, the records as classes, refusals as norra.ExchangeError and
// norra.RuntimeError. The module holds no rule of its own: limits are the library's constants,
// refusals are the library's errors and texts.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "norra/compiler/schedule.hpp"
#include "norra/exchange/decode.hpp"
#include "norra/exchange/host_packet.hpp"
#include "norra/exchange/host_programs.hpp"
#include "norra/exchange/host_transfer.hpp"
#include "norra/exchange/instructions.hpp"
#include "norra/exchange/limits.hpp"
#include "norra/io/json.hpp"
#include "norra/model/model.hpp"
#include "norra/model/verify.hpp"
#include "norra/package/host_exchange.hpp"
#include "norra/runtime/executable_graph.hpp"
#include "norra/runtime/host_layout.hpp"
#include "norra/runtime/host_program.hpp"
#include "python/arguments.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/graphs.hpp"
#include "python/parts.hpp"
#include "python/record.hpp"
#include "python/words.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace nc = norra_compiler;
namespace nx = norra_exchange;
namespace nm = norra_model;
namespace np = norra_package;
namespace nr = norra_runtime;
using norra_python::define;
using norra_python::Record;
using norra_python::Show;
using norra_python::unwrap;

namespace {

// Each assignment makes a Python object from the library's constant when the module is imported.
// Rebinding norra.DEFAULT_PAGE_BUDGET in Python therefore changes neither the library nor the
// default arguments of assemble_host_program and verify_layout, which are built from the C++
// constants themselves. A changed limit needs no edit here, but a new constant is invisible to
// Python until it gets its own line.
void add_constants(py::module_& m) {
  m.attr("HOST_PAGE_BYTES") = nx::HOST_PAGE_BYTES;
  m.attr("HOST_PACKET_ALIGNMENT") = nx::HOST_PACKET_ALIGNMENT;
  m.attr("MAX_PHYSICAL_TILE") = nx::MAX_PHYSICAL_TILE;
  m.attr("TILE_EXCHANGE_WINDOW_BASE") = nx::TILE_EXCHANGE_WINDOW_BASE;
  m.attr("TILE_EXCHANGE_WINDOW_END") = nx::TILE_EXCHANGE_WINDOW_END;
  m.attr("SHORT_PACKET_MAX_BYTES") = nx::SHORT_PACKET_MAX_BYTES;
  m.attr("LONG_PACKET_MAX_BYTES") = nx::LONG_PACKET_MAX_BYTES;
  m.attr("HOST_TO_TILE_MAX_PACKET_BYTES") = nx::HOST_TO_TILE_MAX_PACKET_BYTES;
  m.attr("TILE_TO_HOST_MAX_PACKET_BYTES") = nx::TILE_TO_HOST_MAX_PACKET_BYTES;
  m.attr("HOST_BINDING_ALIGNMENT") = nr::HOST_BINDING_ALIGNMENT;
  m.attr("HOST_STARTUP_MARK") = nr::HOST_STARTUP_MARK;
  m.attr("COMMAND_WORD_BYTES") = nr::COMMAND_WORD_BYTES;
  m.attr("HOST_CALL_NAME") = nr::HOST_CALL_NAME;
  m.attr("DEFAULT_PACKET_ADDRESS") = nr::DEFAULT_PACKET_ADDRESS;
  m.attr("DEFAULT_COMMAND_ADDRESS") = nr::DEFAULT_COMMAND_ADDRESS;
  m.attr("DEFAULT_ZERO_READ_ADDRESS") = nr::DEFAULT_ZERO_READ_ADDRESS;
  m.attr("DEFAULT_PAGE_BUDGET") = nm::DEFAULT_PAGE_BUDGET;
}

// Binds the instruction encoders in two ways. Those that return a plain word are passed to define
// by pointer. encode_send returns a result that may hold a refusal, so it is wrapped in a lambda
// whose unwrap hands back the word or raises. An encoder that gains a refusal must move from the
// first form to the second.
void add_encoders(py::module_& m) {
  define(m, "sans", &nx::sans, "selector"_a, "The sans instruction word with its 8-bit selector.");
  define(m, "setzi_m", &nx::setzi_m, "reg"_a, "immediate"_a,
         "The setzi instruction word that sets M register `reg` to `immediate`.");
  define(m, "put_special_from_m8", &nx::put_special_from_m8, "reg"_a,
         "The instruction word that copies M8 into special register `reg`.");
  define(m, "delay", &nx::delay, "cycles"_a,
         "The delay instruction word; the cycle count is taken modulo 2**19.");
  // The parameters are full 32-bit integers, wider than the operands of a send, so a value too
  // large for its field still reaches the library and is refused there with its own error.
  // Narrower parameter types would turn the same mistake into a conversion error with a different
  // class and text.
  define(
      m, "encode_send",
      [](std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
        return unwrap(nx::encode_send(count_minus_one, direction, base_word));
      },
      "count_minus_one"_a, "direction"_a, "base_word"_a,
      "The send instruction word; raises ExchangeError (Schedule) for an operand that does "
      "not fit.");
}

// Binds the making of single packet headers: first the record and the size enum that the functions
// return or take, then the header makers, then the helpers for separate fields of the two words.
// The lambdas spell out the parameter types and pass the values on in the same order; the checks
// happen in the library, and unwrap turns a refusal into the Python exception.
void add_headers(py::module_& m) {
  Record<nx::HostPacketHeader>(m, "HostPacketHeader", "The two words that introduce a host packet.")
      .field("word0", &nx::HostPacketHeader::word0, "route, opcode and tile address unit",
             Show::Hex)
      .field("word1", &nx::HostPacketHeader::word1, "route bit, host address and length",
             Show::Hex);
  // There is no export_values() call, so the members are reached only through the class, as
  // HostPacketSize.Short, and the module does not gain bare names such as Short or Long. The other
  // enums of this module are bound the same way.
  py::enum_<nx::HostPacketSize>(m, "HostPacketSize",
                                "Short (4-byte units) or Long (64-byte units).")
      .value("Short", nx::HostPacketSize::Short)
      .value("Long", nx::HostPacketSize::Long);

  // physical_tile is a 16-bit parameter, so a value such as 70000 is refused while the arguments
  // are converted and never wraps to a different tile. A number that fits 16 bits but is no usable
  // tile goes on to the library, which answers with its own refusal.
  define(
      m, "host_to_tile_packet",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return unwrap(nx::host_to_tile_packet(physical_tile, tile_address, host_offset, bytes));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a,
      "The header of one host-to-tile packet; raises ExchangeError (HostPacket) when it cannot "
      "be encoded.");
  // Unlike host_to_tile_packet this takes no tile address, since the header does not carry one.
  // The sending side has to know it from elsewhere, which is why a HostTransferChunk keeps
  // tile_address beside its header and the source instructions are made from whole chunks.
  define(
      m, "tile_to_host_packet",
      [](std::uint16_t physical_tile, std::uint32_t host_offset, std::uint32_t bytes) {
        return unwrap(nx::tile_to_host_packet(physical_tile, host_offset, bytes));
      },
      "physical_tile"_a, "host_offset"_a, "bytes"_a,
      "The header of one tile-to-host packet; raises ExchangeError (HostPacket) when it cannot "
      "be encoded.");
  define(
      m, "zero_byte_read_packet",
      [](std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
        return unwrap(nx::zero_byte_read_packet(physical_tile, dummy_tile_address));
      },
      "physical_tile"_a, "dummy_tile_address"_a,
      "The header of the zero-byte read that closes a tile-to-host transfer.");
  // The lambda has a braced body without a return, so it yields void and Python sees None on
  // success. The only information is whether unwrap raises, so callers must not test the result
  // for truth: None is false although the tile was accepted.
  define(
      m, "validate_host_tile",
      [](std::uint16_t physical_tile) { unwrap(nx::validate_host_tile(physical_tile)); },
      "physical_tile"_a, "Returns None for a tile that can talk to the host, else raises.");
  // This name is bound a second time in add_runtime. The form here takes two integers and answers
  // with a HostPacketSize; the other takes one HostTransfer and answers with a number of bytes. A
  // change to the name or to the argument count of either one has to keep the two forms
  // distinguishable.
  define(
      m, "host_packet_size",
      [](std::uint32_t host_offset, std::uint32_t bytes) {
        return unwrap(nx::host_packet_size(host_offset, bytes));
      },
      "host_offset"_a, "bytes"_a,
      "The packet size class (HostPacketSize) of a packet, or raises ExchangeError.");
  // The size class is an argument and is not worked out again here, so it should be the one
  // host_packet_size gives for the same host_offset and bytes. The class sets the unit of the
  // length: 128 bytes are 32 units of 4 bytes in a Short packet, but 2 units of 64 bytes in a Long
  // one.
  define(
      m, "host_address_length",
      [](std::uint32_t host_offset, std::uint32_t bytes, nx::HostPacketSize size) {
        return unwrap(nx::host_address_length(host_offset, bytes, size));
      },
      "host_offset"_a, "bytes"_a, "size"_a, "The host address and length field of word1.");
  // Both route helpers are bound by pointer, without unwrap, so they have no refusal to report. To
  // learn whether a tile may talk to the host at all, a caller uses validate_host_tile.
  define(m, "host_route_word0", &nx::host_route_word0, "physical_tile"_a,
         "The route bits of word0 for a tile.");
  define(m, "host_route_word1", &nx::host_route_word1, "physical_tile"_a,
         "The route bit of word1 for a tile.");
}

// Binds the planners, which turn one transfer into a list of HostTransferChunk. Two of them have a
// fixed direction and let the library make the headers; plan_host_transfer is the general walk,
// with the packet limit and the header maker supplied by the caller. The header field of a chunk
// is the HostPacketHeader class bound in add_headers.
void add_planning(py::module_& m) {
  Record<nx::HostTransferChunk>(m, "HostTransferChunk", "One planned host packet.")
      .field("tile_address", &nx::HostTransferChunk::tile_address, "tile byte address", Show::Hex)
      .field("host_offset", &nx::HostTransferChunk::host_offset, "host byte offset", Show::Hex)
      .field("bytes", &nx::HostTransferChunk::bytes, "bytes carried")
      .field("header", &nx::HostTransferChunk::header, "the packet's header");

  // A packet may not cross a host page, so the number of chunks depends on the offset as well as
  // on the size. With 4 KiB pages, 128 bytes from host offset 4032 reach the page boundary at 4096
  // after 64 bytes and cannot travel as one packet, while the same 128 bytes from offset 0 meet no
  // boundary.
  define(
      m, "plan_host_to_tile",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return unwrap(nx::plan_host_to_tile(physical_tile, tile_address, host_offset, bytes));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a,
      "Cuts a host-to-tile transfer into packets that stay inside one host page.");
  define(
      m, "plan_tile_to_host",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes) {
        return unwrap(nx::plan_tile_to_host(physical_tile, tile_address, host_offset, bytes));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a,
      "Cuts a tile-to-host transfer into packets that stay inside one host page.");
  define(
      m, "plan_host_transfer",
      [](std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
         std::uint32_t long_max_bytes, const py::function& packet) {
        // A Python exception inside the header maker stops the walk; it is raised again once the
        // library has returned, so nothing is thrown through the library's own frames.
        std::optional<py::error_already_set> raised;
        // The return type is written out because the branches return different types, a header in
        // one and std::unexpected in the others, from which a lambda cannot deduce a common type.
        // The captures are references to locals of this call, so the maker must not be kept beyond
        // the return of nx::plan_host_transfer.
        auto maker = [&](std::uint32_t chunk_tile_address, std::uint32_t chunk_host_offset,
                         std::uint32_t chunk_bytes)
            -> std::expected<nx::HostPacketHeader, nx::ExchangeError> {
          try {
            const py::object header = packet(chunk_tile_address, chunk_host_offset, chunk_bytes);
            // The callback may return any Python object. The conversion checks that it is a
            // HostPacketHeader and names "plan_host_transfer: packet()" in the refusal, so the
            // user sees that the callback's result was wrong and not an argument of the planner.
            return norra_python::to_value<nx::HostPacketHeader>(header,
                                                                "plan_host_transfer: packet()");
          } catch (py::error_already_set& error) {
            // The exception is moved out of the handler into `raised`, which outlives the lambda.
            // The error returned on the next line is only a placeholder to make the library stop,
            // and its content never reaches Python because `raised` is looked at first.
            raised.emplace(std::move(error));
            return std::unexpected(nx::ExchangeError::host_packet());
          } catch (const norra_python::ExchangeFailure& failure) {
            // Here the exception already carries an error of the library's own kind, so it is
            // returned as it is. The walk then ends as it does for a refusal by a built-in header
            // maker, and the unwrap at the end reports it.
            return std::unexpected(failure.error);
          }
        };
        auto chunks =
            nx::plan_host_transfer(tile_address, host_offset, bytes, long_max_bytes, maker);
        // This test must stay before unwrap. After a Python exception `chunks` holds the
        // placeholder error, so unwrapping first would raise an ExchangeError about a host packet
        // and lose the user's own exception with its type and traceback.
        if (raised) throw std::move(*raised);
        return unwrap(std::move(chunks));
      },
      "tile_address"_a, "host_offset"_a, "bytes"_a, "long_max_bytes"_a, "packet"_a,
      "Plans a transfer with packets of at most `long_max_bytes` (a multiple of 64);\n"
      "packet(tile_address, host_offset, bytes) makes each header and returns a\n"
      "HostPacketHeader, or raises to refuse the transfer.");
}

// Binds the program class and the functions that build programs or parts of them. A tile-to-host
// transfer can be had whole from assemble_tile_to_host_program, or split into a coordinator and a
// source program. The smaller functions give the pieces: packet words, source instructions, the
// xreq address and coordinator instructions. The addresses passed to the pieces must agree, since
// the instructions refer to tile memory by absolute address.
void add_programs(py::module_& m) {
  using Program = nx::TileToHostProgram;
  // This class is written out with py::class_ and not with Record, as its fields need more than
  // plain access: each vector is offered both as a sequence and as a NumPy array over the same
  // storage. There must be no setter or mutating method, because a vector that reallocates would
  // leave existing views pointing at freed memory.
  py::class_<Program>(m, "TileToHostProgram",
                      "A tile program: its instruction words and the packet words its sends read "
                      "from tile memory. Immutable, so NumPy views of its words stay valid.")
      .def(py::init([](const py::handle& instructions, const py::handle& packet_words) {
             // The constructor takes raw handles and converts them itself, so that a bad element
             // is reported under "TileToHostProgram.instructions" or
             // "TileToHostProgram.packet_words". Each conversion builds a new vector: later
             // changes to the caller's list do not reach the program, and the empty default lists,
             // made once at registration, can be shared by all calls.
             return Program{norra_python::to_value<std::vector<std::uint32_t>>(
                                instructions, "TileToHostProgram.instructions"),
                            norra_python::to_value<std::vector<std::uint32_t>>(
                                packet_words, "TileToHostProgram.packet_words")};
           }),
           "instructions"_a = py::list(), "packet_words"_a = py::list())
      .def_property_readonly(
          "instructions",
          [](py::handle self) {
            // The getter takes the Python object and not a const Program&, because the helper
            // needs both: the vector for the words and `self` as the object that owns them. The
            // cast must yield a reference, as here; a cast to a Program value would hand the
            // helper the vector of a temporary copy.
            return norra_python::words_of(self, self.cast<const Program&>().instructions);
          },
          "The instruction words (a read-only sequence of int).")
      .def_property_readonly(
          "packet_words",
          [](py::handle self) {
            return norra_python::words_of(self, self.cast<const Program&>().packet_words);
          },
          "The packet words (a read-only sequence of int).")
      .def_property_readonly(
          "instructions_array",
          [](py::handle self) {
            // The array points straight into the vector, so it is valid only as long as the
            // program object exists. That is why `self` goes along with the vector, and why
            // `program.instructions_array` can be used after the name `program` is gone.
            return norra_python::words_array(self, self.cast<const Program&>().instructions);
          },
          "The instruction words as a read-only numpy uint32 array, without a copy.")
      .def_property_readonly(
          "packet_words_array",
          [](py::handle self) {
            return norra_python::words_array(self, self.cast<const Program&>().packet_words);
          },
          "The packet words as a read-only numpy uint32 array, without a copy.")
      .def(
          "__eq__",
          [](const Program& self, py::handle other) -> py::object {
            // For a foreign type the method answers NotImplemented and not False. Python then asks
            // the other operand and at last falls back to identity, so `program == 3` is False
            // without an exception, and another class may still define equality with a program.
            // reinterpret_borrow takes a new reference to the shared NotImplemented object, which
            // the returned py::object later releases.
            if (!py::isinstance<Program>(other)) {
              return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            }
            return py::bool_(self == other.cast<const Program&>());
          },
          py::is_operator())
      .def("__repr__", [](py::handle self) {
        // The text is put together from the Python properties and not from the vectors, so it
        // shows the words just as the sequences print themselves. Every word is included, which
        // makes the text of a large program long.
        return "TileToHostProgram(instructions=" +
               py::repr(self.attr("instructions")).cast<std::string>() +
               ", packet_words=" + py::repr(self.attr("packet_words")).cast<std::string>() + ")";
      });
  // Equality goes by content, so hashing by identity would let two equal programs be two different
  // keys of one dict. With None in this place hash(program) raises a TypeError, and programs
  // cannot be put in sets or used as dict keys.
  m.attr("TileToHostProgram").attr("__hash__") = py::none();

  // One call covers one packet only. A longer transfer is first cut with plan_host_to_tile and
  // then assembled chunk by chunk, so a plan of three chunks takes three calls. The packet words
  // of the result must lie at packet_address in tile memory before the program runs, because its
  // sends read them from there.
  define(
      m, "assemble_host_to_tile_program",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes, std::uint32_t packet_address) {
        return unwrap(nx::assemble_host_to_tile_program(physical_tile, tile_address, host_offset,
                                                        bytes, packet_address));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a, "packet_address"_a,
      "The program that carries a host-to-tile transfer of one packet.");
  // A header is two words, so the length follows from the number of packets. A transfer of three
  // packets gives 6 words of headers and 2 for the close header, 8 in all, or 10 words (40 bytes)
  // with include_xreq. The space reserved at packet_address must cover that whole run.
  define(
      m, "tile_to_host_packet_words",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes, std::uint32_t dummy_tile_address, bool include_xreq) {
        return unwrap(nx::tile_to_host_packet_words(physical_tile, tile_address, host_offset, bytes,
                                                    dummy_tile_address, include_xreq));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a, "dummy_tile_address"_a,
      "include_xreq"_a,
      "The packet words of a tile-to-host transfer: every header, the close header and, when "
      "asked, the two xreq words.");
  // packet_address must be the address at which the words from tile_to_host_packet_words will lie
  // for the same chunks. The instructions hold addresses and not the words themselves, so moving
  // the packet words afterwards means building the instructions again.
  define(
      m, "tile_to_host_source_instructions",
      [](const std::vector<nx::HostTransferChunk>& chunks, std::uint32_t packet_address) {
        return unwrap(nx::tile_to_host_source_instructions(chunks, packet_address));
      },
      "chunks"_a, "packet_address"_a, "The source instruction sequence for planned chunks.");
  // header_count is 64 bits wide although addresses have 32. A count too large for an address
  // therefore reaches the library whole, and is not cut down on the way to a small number that
  // would give a plausible but wrong address.
  define(
      m, "tile_to_host_xreq_address",
      [](std::uint32_t packet_address, std::uint64_t header_count) {
        return unwrap(nx::tile_to_host_xreq_address(packet_address, header_count));
      },
      "packet_address"_a, "header_count"_a, "Where the xreq words follow the headers.");
  define(
      m, "tile_to_host_coordinator_instructions",
      [](std::uint32_t xreq_address) {
        return unwrap(nx::tile_to_host_coordinator_instructions(xreq_address));
      },
      "xreq_address"_a, "The coordinator instruction sequence.");
  define(
      m, "assemble_tile_to_host_program",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
        return unwrap(nx::assemble_tile_to_host_program(physical_tile, tile_address, host_offset,
                                                        bytes, packet_address, dummy_tile_address));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a, "packet_address"_a,
      "dummy_tile_address"_a, "The complete program of a tile-to-host transfer.");
  // The coordinator half knows nothing of tile, host offset or size; it takes the same two values
  // as tile_to_host_xreq_address. They have to describe the packet words the coordinator's own
  // tile memory holds, otherwise its instructions refer to the wrong words.
  define(
      m, "assemble_tile_to_host_coordinator_program",
      [](std::uint32_t packet_address, std::uint64_t header_count) {
        return unwrap(nx::assemble_tile_to_host_coordinator_program(packet_address, header_count));
      },
      "packet_address"_a, "header_count"_a,
      "The coordinator half of a split tile-to-host transfer.");
  define(
      m, "assemble_tile_to_host_source_program",
      [](std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
         std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t dummy_tile_address) {
        return unwrap(nx::assemble_tile_to_host_source_program(
            physical_tile, tile_address, host_offset, bytes, packet_address, dummy_tile_address));
      },
      "physical_tile"_a, "tile_address"_a, "host_offset"_a, "bytes"_a, "packet_address"_a,
      "dummy_tile_address"_a, "The source half of a split tile-to-host transfer.");
  // The order differs from the other assemblers: packet_address comes first and host_offset last.
  // All three are 32-bit integers, so swapped arguments are not caught by their types; calling
  // with keywords avoids that. There is no size argument, because the transfer is always the
  // command word.
  define(
      m, "assemble_host_command_read_program",
      [](std::uint32_t packet_address, std::uint32_t destination_address,
         std::uint32_t host_offset) {
        return unwrap(nx::assemble_host_command_read_program(packet_address, destination_address,
                                                             host_offset));
      },
      "packet_address"_a, "destination_address"_a, "host_offset"_a,
      "The program by which a tile reads the host's command word.");
}

// Binds the way back from words to meaning: one record for each kind of instruction, the fields of
// a packet header, and the listing of a whole program. Decoding an instruction cannot fail, since
// a word that matches nothing becomes an UnknownInstruction that keeps the word. Decoding a header
// can fail and raises.
void add_decoder(py::module_& m) {
  Record<nx::SansInstruction>(m, "SansInstruction", "A decoded sans instruction.")
      .field("selector", &nx::SansInstruction::selector, "8-bit selector");
  Record<nx::SetziMInstruction>(m, "SetziMInstruction", "A decoded setzi instruction.")
      .field("reg", &nx::SetziMInstruction::reg, "M register, 0..15")
      .field("immediate", &nx::SetziMInstruction::immediate, "20-bit immediate", Show::Hex);
  Record<nx::PutSpecialFromM8Instruction>(m, "PutSpecialFromM8Instruction",
                                          "A decoded copy of M8 into a special register.")
      .field("reg", &nx::PutSpecialFromM8Instruction::reg, "the special register", Show::Hex);
  Record<nx::DelayInstruction>(m, "DelayInstruction", "A decoded delay instruction.")
      .field("cycles", &nx::DelayInstruction::cycles, "cycles, 0..2**19-1");
  // The base word counts in 4-byte words and not in bytes: a send that starts at byte address
  // 0x50000 has base_word 0x14000. Likewise the count is stored less one, so a send of two words,
  // the length of a header, has count_minus_one 1.
  Record<nx::SendInstruction>(m, "SendInstruction", "A decoded send instruction.")
      .field("count_minus_one", &nx::SendInstruction::count_minus_one, "words sent, minus one")
      .field("direction", &nx::SendInstruction::direction, "send direction")
      .field("base_word", &nx::SendInstruction::base_word, "first word (byte address / 4)",
             Show::Hex);
  // The final `true` marks a record that is meant as a result and not to be built in Python. The
  // same flag is set on DecodedHostPacketHeader, ListingLine, LayoutLocation, VerifyFinding and
  // VerifyReport; the other instruction records leave it out.
  Record<nx::FixedInstruction>(
      m, "FixedInstruction", "A decoded fixed instruction word with its name (results only).", true)
      .field("word", &nx::FixedInstruction::word, "the word", Show::Hex)
      .field("name", &nx::FixedInstruction::name, "its name");
  Record<nx::UnknownInstruction>(m, "UnknownInstruction", "A word no encoder makes.")
      .field("word", &nx::UnknownInstruction::word, "the word", Show::Hex);

  // Python receives the class of the instruction found, so callers tell the kinds apart with
  // isinstance. Every kind the library can return needs its record above: without one pybind11 has
  // no Python class for the value, and the call fails with a TypeError as soon as such a word
  // turns up.
  define(m, "decode_instruction", &nx::decode_instruction, "word"_a,
         "The instruction a word encodes (one of the *Instruction classes).");
  define(
      m, "encode_instruction",
      [](const nx::DecodedInstruction& instruction) {
        return unwrap(nx::encode_instruction(instruction));
      },
      "instruction"_a, "The word of a decoded instruction: the inverse of decode_instruction.");
  define(m, "instruction_text", &nx::instruction_text, "word"_a, "A word as assembler text.");

  py::enum_<nx::HostPacketKind>(m, "HostPacketKind", "What a host packet header introduces.")
      .value("HostToTile", nx::HostPacketKind::HostToTile)
      .value("TileToHost", nx::HostPacketKind::TileToHost)
      .value("ZeroByteRead", nx::HostPacketKind::ZeroByteRead);
  Record<nx::DecodedHostPacketHeader>(m, "DecodedHostPacketHeader",
                                      "The fields of a host packet header.", true)
      .field("kind", &nx::DecodedHostPacketHeader::kind, "the packet's kind")
      .field("size", &nx::DecodedHostPacketHeader::size, "Short or Long")
      .field("physical_tile", &nx::DecodedHostPacketHeader::physical_tile, "the tile")
      .field("tile_address", &nx::DecodedHostPacketHeader::tile_address, "tile address", Show::Hex)
      .field("host_offset", &nx::DecodedHostPacketHeader::host_offset, "host offset", Show::Hex)
      .field("bytes", &nx::DecodedHostPacketHeader::bytes, "bytes carried");
  define(
      m, "decode_host_packet_header",
      [](nx::HostPacketHeader header) {
        // The error of this decoder is a text and not an ExchangeError, so it does not go through
        // unwrap but is raised as a ValueError with that text. raise() must not return, because
        // the dereference below it is undefined for a result that holds an error.
        auto decoded = nx::decode_host_packet_header(header);
        if (!decoded) norra_python::raise(PyExc_ValueError, decoded.error());
        return *decoded;
      },
      "header"_a,
      "The fields of a host packet header; raises ValueError, saying why, for words no header "
      "maker makes.");

  // The record is kept in a variable because the registration goes in steps: the class must exist
  // before Section can be nested in it through cls(), and Section is registered before the field
  // that uses it is added. In Python the enum is reached as ListingLine.Section.
  Record<nx::ListingLine> line(m, "ListingLine", "One line of a program's disassembly.", true);
  py::enum_<nx::ListingLine::Section>(line.cls(), "Section", "Instruction or packet word.")
      .value("Instruction", nx::ListingLine::Section::Instruction)
      .value("PacketWord", nx::ListingLine::Section::PacketWord);
  // The index starts again at 0 in each of the two vectors, so an index alone does not identify a
  // line. Index 0 of the instructions and index 0 of the packet words are told apart by section.
  line.field("section", &nx::ListingLine::section, "which vector the word is in")
      .field("index", &nx::ListingLine::index, "position in its vector")
      .field("address", &nx::ListingLine::address, "tile byte address (packet words)", Show::Hex)
      .field("word", &nx::ListingLine::word, "the word", Show::Hex)
      .field("text", &nx::ListingLine::text, "the decoded instruction or packet word");
  define(m, "disassemble_program", &nx::disassemble_program, "program"_a, "packet_address"_a,
         "Every word of a program, decoded, with the packet words' tile addresses.");
}

// Binds the records of a package, inner ones first: slices before bindings, pages and host slices
// before calls, and calls before the exchange that holds them all. A RegionSlice places bytes of a
// binding in tile memory, while a HostSlice places bytes of a call in host pages; the file_offset
// of each counts in the data of its own owner.
void add_package_records(py::module_& m) {
  Record<np::RegionSlice>(m, "RegionSlice", "One tile's piece of a binding.")
      .field("tile", &np::RegionSlice::tile, "physical tile")
      .field("tile_address", &np::RegionSlice::tile_address, "tile address", Show::Hex)
      .field("file_offset", &np::RegionSlice::file_offset, "offset within the binding")
      .field("size", &np::RegionSlice::size, "bytes");
  Record<np::Binding>(m, "Binding", "A named tensor the host writes or reads.")
      .field("name", &np::Binding::name, "its name")
      .field("dtype", &np::Binding::dtype, "element type")
      .field("shape", &np::Binding::shape, "dimensions")
      .field("slices", &np::Binding::slices, "its region slices (a list of RegionSlice)");
  Record<np::HostPage>(m, "HostPage", "One page of the host exchange window.")
      .field("index", &np::HostPage::index, "page index")
      .field("size", &np::HostPage::size, "bytes");
  // A call whose data does not fit one page needs several of these. For example, 6000 bytes laid
  // from the start of two 4 KiB pages give one slice with file_offset 0 and size 4096, and a
  // second with file_offset 4096, page_offset 0 and size 1904. The sizes add up to the call's
  // data, and file_offset tells where each run belongs.
  Record<np::HostSlice>(m, "HostSlice", "A run of a call's bytes inside one page.")
      .field("page", &np::HostSlice::page, "page index")
      .field("page_offset", &np::HostSlice::page_offset, "offset within the page")
      .field("file_offset", &np::HostSlice::file_offset, "offset within the call's data")
      .field("size", &np::HostSlice::size, "bytes");
  Record<np::HostCall>(m, "HostCall", "A host call and where its bytes lie in the pages.")
      .field("name", &np::HostCall::name, "the call's name")
      .field("command", &np::HostCall::command, "command word")
      .field("phases", &np::HostCall::phases, "phase count")
      .field("inputs", &np::HostCall::inputs, "input host slices")
      .field("outputs", &np::HostCall::outputs, "output host slices");
  // The command word is located by two fields together: command_offset counts from the start of
  // command_page and not from the start of the window. pages and attach_order are separate lists,
  // so code that adds or removes a page has to keep both in step.
  Record<np::HostExchange>(m, "HostExchange", "The host exchange protocol of an application.",
                           false, norra_python::Given::Optional)
      .field("startup_mark", &np::HostExchange::startup_mark, "startup mark")
      .field("command_page", &np::HostExchange::command_page, "page of the command word")
      .field("command_offset", &np::HostExchange::command_offset, "its offset in that page")
      .field("pages", &np::HostExchange::pages, "the pages")
      .field("attach_order", &np::HostExchange::attach_order, "the order pages are attached in")
      .field("calls", &np::HostExchange::calls, "the host calls");
}

// Binds the compiled schedule from its ids up to the Schedule record. Two of its types, Phase and
// AllocationKind, hold one of several alternatives; each is bound as an outer class with the
// alternatives nested in it and a single field `value` that holds the one in use.
void add_schedule_records(py::module_& m) {
  // Both ids wrap a single number but are separate classes, so an operation's id passed where a
  // tensor's id is expected is refused by its type even when the numbers are equal.
  Record<nc::TensorId>(m, "TensorId", "A tensor's id.").field("value", &nc::TensorId::value, "id");
  Record<nc::OpId>(m, "OpId", "An operation's id.").field("value", &nc::OpId::value, "id");
  py::enum_<nc::Sharding>(m, "Sharding", "How a tensor is spread over its tiles.")
      .value("Replicated", nc::Sharding::Replicated)
      .value("Rows", nc::Sharding::Rows)
      .value("Columns", nc::Sharding::Columns)
      .value("Heads", nc::Sharding::Heads);
  Record<nc::Layout>(m, "Layout", "A tensor's tile layout.")
      .field("tensor", &nc::Layout::tensor, "the tensor")
      .field("tiles", &nc::Layout::tiles, "its tiles")
      .field("sharding", &nc::Layout::sharding, "its sharding")
      .field("alignment", &nc::Layout::alignment, "alignment in bytes");
  Record<nc::Transfer>(m, "Transfer", "A tile-to-tile transfer of an exchange phase.")
      .field("source_tile", &nc::Transfer::source_tile, "sender")
      .field("destination_tile", &nc::Transfer::destination_tile, "receiver")
      .field("tensor", &nc::Transfer::tensor, "the tensor")
      .field("bytes", &nc::Transfer::bytes, "bytes");
  Record<nc::SpecializationKey>(m, "SpecializationKey", "Which kernel variant a command runs.")
      .field("operation", &nc::SpecializationKey::operation, "operation")
      .field("shape", &nc::SpecializationKey::shape, "shape")
      .field("worker_count", &nc::SpecializationKey::worker_count, "workers")
      .field("role", &nc::SpecializationKey::role, "role")
      .field("alignment", &nc::SpecializationKey::alignment, "alignment");
  Record<nc::KernelCommand>(m, "KernelCommand", "A kernel run on one tile.")
      .field("tile", &nc::KernelCommand::tile, "the tile")
      .field("output", &nc::KernelCommand::output, "output tensor")
      .field("inputs", &nc::KernelCommand::inputs, "input tensors")
      .field("specialization", &nc::KernelCommand::specialization, "kernel variant");

  // The field `value` is added only after both alternatives are registered, since its type names
  // them and they in turn need the outer class as their scope. A phase is therefore inspected with
  // isinstance(phase.value, Phase.Exchange) and not by its own class.
  Record<nc::Phase> phase(m, "Phase",
                          "One phase of the schedule: Phase.Exchange or Phase.Compute.");
  Record<nc::Phase::Exchange>(phase.cls(), "Exchange", "An exchange phase.")
      .field("transfers", &nc::Phase::Exchange::transfers, "its transfers");
  Record<nc::Phase::Compute>(phase.cls(), "Compute", "A compute phase.")
      .field("op", &nc::Phase::Compute::op, "the operation")
      .field("commands", &nc::Phase::Compute::commands, "its kernel commands");
  phase.field("value", &nc::Phase::value, "Phase.Exchange or Phase.Compute");

  Record<nc::AllocationKind> kind(m, "AllocationKind",
                                  "AllocationKind.Home or AllocationKind.ExchangeStaging.");
  // Home carries no data, so no field calls follow and constructing the Record is all there is to
  // do. The object is a named local only for that reason, and the attribute keeps the compiler
  // from warning that it is not used again.
  [[maybe_unused]] const Record<nc::AllocationKind::Home> home(kind.cls(), "Home",
                                                               "A tensor's home allocation.");
  Record<nc::AllocationKind::ExchangeStaging>(kind.cls(), "ExchangeStaging",
                                              "Staging space of one exchange phase.")
      .field("phase", &nc::AllocationKind::ExchangeStaging::phase, "the phase");
  kind.field("value", &nc::AllocationKind::value, "Home or ExchangeStaging");

  Record<nc::Allocation>(m, "Allocation", "A tensor's tile memory.")
      .field("tensor", &nc::Allocation::tensor, "the tensor")
      .field("tile", &nc::Allocation::tile, "the tile")
      .field("address", &nc::Allocation::address, "tile address", Show::Hex)
      .field("size", &nc::Allocation::size, "bytes")
      .field("live_from", &nc::Allocation::live_from, "first phase")
      .field("live_until", &nc::Allocation::live_until, "last phase")
      .field("kind", &nc::Allocation::kind, "what the space is for");
  Record<nc::Schedule>(m, "Schedule", "The compiled schedule the runtime carries.")
      .field("layouts", &nc::Schedule::layouts, "tensor layouts")
      .field("phases", &nc::Schedule::phases, "phases")
      .field("allocations", &nc::Schedule::allocations, "allocations")
      .field("tile_count", &nc::Schedule::tile_count, "tiles used")
      .field("peak_sram", &nc::Schedule::peak_sram, "peak tile memory by tile (dict)");
}

// Binds the step from a graph to programs. build_host_layout turns an ExecutableGraph into a
// HostLayout of transfers, and assemble_host_program makes the tile program for one of those
// transfers in a chosen role. The records here hold types from add_package_records and
// add_schedule_records, such as the schedule in the graph and the protocol in the layout.
void add_runtime(py::module_& m) {
  Record<nr::InitialBuffer>(m, "InitialBuffer", "Words placed in tile memory before a run.")
      .field("tile", &nr::InitialBuffer::tile, "the tile")
      .field("address", &nr::InitialBuffer::address, "tile address", Show::Hex)
      .field("words", &nr::InitialBuffer::words, "the words");
  Record<nr::ExecutableGraph>(m, "ExecutableGraph",
                              "The schedule and the host bindings the runtime lays out.")
      .field("schedule", &nr::ExecutableGraph::schedule, "the schedule")
      .field("initial_buffers", &nr::ExecutableGraph::initial_buffers, "initial buffers")
      .field("outputs", &nr::ExecutableGraph::outputs, "device outputs (not laid out)")
      .field("host_inputs", &nr::ExecutableGraph::host_inputs, "bytes the host sends")
      .field("host_outputs", &nr::ExecutableGraph::host_outputs, "bytes the host receives");
  py::enum_<nr::HostDirection>(m, "HostDirection", "Which way a host transfer goes.")
      .value("CommandRead", nr::HostDirection::CommandRead)
      .value("ToTile", nr::HostDirection::ToTile)
      .value("ToHost", nr::HostDirection::ToHost);
  Record<nr::HostTransfer>(m, "HostTransfer", "One host transfer of a layout.")
      .field("direction", &nr::HostTransfer::direction, "its direction")
      .field("physical_tile", &nr::HostTransfer::physical_tile, "the tile")
      .field("tile_address", &nr::HostTransfer::tile_address, "tile address", Show::Hex)
      .field("host_offset", &nr::HostTransfer::host_offset, "host offset", Show::Hex)
      .field("bytes", &nr::HostTransfer::bytes, "bytes");
  Record<nr::HostLayout>(m, "HostLayout", "A graph's host layout.")
      .field("inputs", &nr::HostLayout::inputs, "input transfers")
      .field("outputs", &nr::HostLayout::outputs, "output transfers")
      .field("protocol", &nr::HostLayout::protocol, "the host exchange protocol");
  py::enum_<nr::HostSide>(m, "HostSide", "The host inputs or the host outputs of a graph.")
      .value("Input", nr::HostSide::Input)
      .value("Output", nr::HostSide::Output);
  // binding is an index within one side, so it has meaning only together with side: input 0 and
  // output 0 are different bindings. The last two fields complement each other: a refusal by the
  // planner leaves detail empty and gives the transfer in planned, whereas other refusals are
  // described in detail.
  Record<nr::LayoutLocation>(
      m, "LayoutLocation", "Where build_host_layout refused a graph (norra.RuntimeError.location).",
      true)
      .field("side", &nr::LayoutLocation::side, "HostSide.Input or HostSide.Output")
      .field("binding", &nr::LayoutLocation::binding, "index in the side's bindings")
      .field("binding_name", &nr::LayoutLocation::binding_name, "the binding's name")
      .field("slice", &nr::LayoutLocation::slice,
             "region slice index, or None when the binding as a whole was refused")
      .field("detail", &nr::LayoutLocation::detail,
             "what was wrong, with its values; empty where planning refused the slice")
      .field("planned", &nr::LayoutLocation::planned,
             "the HostTransfer the planner was asked for when it refused, else None");
  py::enum_<nr::HostProgramRole>(m, "HostProgramRole", "Which program of a transfer to build.")
      .value("Complete", nr::HostProgramRole::Complete)
      .value("Coordinator", nr::HostProgramRole::Coordinator)
      .value("Source", nr::HostProgramRole::Source);

  // GraphIn accepts both forms of a graph, so the lambda needs no test of its own. It borrows the
  // graph with get() and does not copy it with own(), because the reference is used only during
  // this call and the GraphIn argument, which keeps the graph alive, lasts at least that long.
  define(
      m, "build_host_layout",
      [](const norra_python::GraphIn& graph) { return unwrap(nr::build_host_layout(graph.get())); },
      "graph"_a,
      "Lays a graph's host bindings out in pages and plans every transfer; raises\n"
      "norra.RuntimeError. The graph is an ExecutableGraph or a dict in its JSON form (read as\n"
      "the tool reads a graph file: ValueError for a malformed one).");
  // The three default addresses are the constants that add_constants also exports, so a caller
  // that loads programs by hand can read where the words are expected. A caller that overrides one
  // has to place the packet words accordingly, since the addresses are built into the program.
  define(
      m, "assemble_host_program",
      [](nr::HostTransfer transfer, nr::HostProgramRole role, std::uint32_t packet_address,
         std::uint32_t command_address, std::uint32_t zero_read_address) {
        return unwrap(nr::assemble_host_program(transfer, role, packet_address, command_address,
                                                zero_read_address));
      },
      "transfer"_a, "role"_a, "packet_address"_a = nr::DEFAULT_PACKET_ADDRESS,
      "command_address"_a = nr::DEFAULT_COMMAND_ADDRESS,
      "zero_read_address"_a = nr::DEFAULT_ZERO_READ_ADDRESS,
      "The program for one transfer and role; raises norra.RuntimeError.");
  // The second form of host_packet_size, for a HostTransfer. It goes through unwrap as well,
  // because the size comes from the transfer's program and a transfer for which none can be made
  // has no size to report.
  define(
      m, "host_packet_size",
      [](const nr::HostTransfer& transfer) { return unwrap(nr::host_packet_size(transfer)); },
      "transfer"_a, "With a HostTransfer: the bytes of its complete program's packet words.");
}

// Binds the check of a layout. verify_layout reports what it finds as data and does not raise for
// a layout that is wrong; exceptions are left for arguments that cannot be read. The verdict comes
// from passing the report to verify_passed.
void add_model(py::module_& m) {
  Record<nm::VerifyFinding>(m, "VerifyFinding", "One thing verify found wrong, and where.", true)
      .field("where", &nm::VerifyFinding::where, "where it was found")
      .field("what", &nm::VerifyFinding::what, "what is wrong");
  // An empty findings list is not the whole answer. If the page budget ran out, unfinished says so
  // and part of the bytes was never compared, and unlisted_findings counts those beyond the list.
  // Code that needs a yes or no should ask verify_passed and not look at one field.
  Record<nm::VerifyReport>(m, "VerifyReport", "What verify_layout ran and found.", true)
      .field("bindings", &nm::VerifyReport::bindings, "bindings")
      .field("region_slices", &nm::VerifyReport::region_slices, "region slices")
      .field("transfers", &nm::VerifyReport::transfers, "transfers of the layout")
      .field("programs_run", &nm::VerifyReport::programs_run, "programs run")
      .field("packets_executed", &nm::VerifyReport::packets_executed, "packets executed")
      .field("bytes_checked", &nm::VerifyReport::bytes_checked, "bytes checked")
      .field("stored_programs", &nm::VerifyReport::stored_programs,
             "stored programs of the layout found equal to the ones run")
      .field("warnings", &nm::VerifyReport::warnings, "warnings")
      .field("notes", &nm::VerifyReport::notes, "route choices of the model")
      .field("findings", &nm::VerifyReport::findings, "what is wrong; empty: the layout holds")
      .field("unlisted_findings", &nm::VerifyReport::unlisted_findings,
             "findings beyond those listed")
      .field("unfinished", &nm::VerifyReport::unfinished,
             "not empty: the model's page budget ran out before every byte was checked");
  // A stored program has either its words or an error, as a document can record that no program
  // could be made. Like the binding index of a LayoutLocation, the transfer index counts within
  // one side, so side and transfer are needed together to find the transfer meant.
  Record<nm::StoredProgram>(m, "StoredProgram",
                            "A program a layout document stores for one of its transfers, as the "
                            "document says it.")
      .field("side", &nm::StoredProgram::side, R"("input" or "output")")
      .field("transfer", &nm::StoredProgram::transfer, "index in the side's transfers")
      .field("role", &nm::StoredProgram::role, R"("complete", "coordinator" or "source")")
      .field("packet_address", &nm::StoredProgram::packet_address,
             "tile address of the packet words", Show::Hex)
      .field("command_address", &nm::StoredProgram::command_address,
             "tile address of the command word (command reads only)", Show::Hex)
      .field("instructions", &nm::StoredProgram::instructions, "instruction words")
      .field("packet_words", &nm::StoredProgram::packet_words, "packet words")
      .field("error", &nm::StoredProgram::error, "the refusal stored in place of the words");
  define(
      m, "verify_layout",
      [](const norra_python::GraphIn& graph, py::handle layout, std::uint64_t page_budget,
         const py::object& stored_programs) {
        // The options hold plain pointers to the stored programs and the placement, and own
        // neither. What they point to must live until nm::verify_layout returns, which holds
        // because `programs` and `document` are locals of this call and the report is returned by
        // value.
        nm::VerifyOptions options;
        options.page_budget = page_budget;
        const std::string what = "verify_layout: stored_programs";
        // The conversion comes before the look at layout, so a malformed list is reported whatever
        // the layout is. None gives an empty optional, but an empty list gives a present one with
        // no elements: [] counts as programs given, and is refused together with a layout document
        // just as a filled list is.
        auto programs = norra_python::to_value<std::optional<std::vector<nm::StoredProgram>>>(
            stored_programs, what);
        // Only a dict, or an instance of a dict subclass, is taken as a layout document.
        // Everything else, other mapping types included, goes to the HostLayout conversion below.
        if (PyDict_Check(layout.ptr())) {
          // A layout document: its layout, and what it stores beside it, checked as
          // `norra-host verify GRAPH --layout FILE` checks them.
          if (programs) {
            norra_python::raise(PyExc_TypeError,
                                what + ": a layout document brings its own programs; pass None");
          }
          norra_io::LayoutDocument document =
              norra_python::layout_document_in(layout, "verify_layout: layout");
          // A document need not store programs, and then the option keeps its default and only the
          // layout and the placement are checked. The pointer refers into `document`, so the
          // document must not be moved or reduced to its layout before the call below.
          if (document.programs) options.stored_programs = &*document.programs;
          options.stored_placement = &document.placement;
          return nm::verify_layout(graph.get(), document.layout, options);
        }
        // The layout is held as a C++ value of this call, separate from the Python object. On this
        // path stored_placement is not set, because a bare HostLayout comes without a bindings
        // table to compare.
        const auto host_layout =
            norra_python::to_value<nr::HostLayout>(layout, "verify_layout: layout");
        if (programs) options.stored_programs = &*programs;
        return nm::verify_layout(graph.get(), host_layout, options);
      },
      "graph"_a, "layout"_a, "page_budget"_a = nm::DEFAULT_PAGE_BUDGET,
      "stored_programs"_a = py::none(),
      "Runs every program of the layout on the byte-level model and checks every byte. With\n"
      "stored_programs (from layout_document_from_dict), also checks that each is, word for word\n"
      "and at the same addresses, the program run for its transfer and role. `graph` is an\n"
      "ExecutableGraph or a graph dict; `layout` a HostLayout, or a layout document dict (what\n"
      "`norra-host layout --json` writes), whose programs and bindings table are then checked\n"
      "too, as `norra-host verify GRAPH --layout FILE` checks them.");
  define(m, "verify_passed", &nm::verify_passed, "report"_a, "Whether a verify report passed.");
}

}  // namespace

// The extension norra._norra, whose names the package norra (its __init__.py) gives. Classes,
// functions and errors are named after the package (norra.Binding), where users reach them.
PYBIND11_MODULE(_norra, m) {
  // This has to come before any registration. pybind11 reads __name__ from the module at the
  // moment a class or function is added and stores it as __module__, so whatever is registered
  // earlier would keep the name norra._norra in its repr and in tracebacks.
  m.attr("__name__") = "norra";
  m.doc() =
      "The norra host exchange: lays host bindings out in 4 KiB pages, cuts host<->tile\n"
      "transfers into hardware packets and assembles bit-exact tile programs.";
  // Errors and word sequences are set up ahead of the functions that raise the ones and return the
  // others.
  norra_python::register_errors(m);
  norra_python::register_words(m);
  // The order follows the use of types: headers before the planning that stores them in chunks,
  // package and schedule records before the graph and layout built from them, and the runtime
  // before the model that verifies its layouts. pybind11 looks up a type's Python name when it
  // writes a signature, so a class registered too late can show up in the help text under its C++
  // name.
  add_constants(m);
  add_encoders(m);
  add_headers(m);
  add_planning(m);
  add_programs(m);
  add_decoder(m);
  add_package_records(m);
  add_schedule_records(m);
  add_runtime(m);
  add_model(m);
  // These registrations live in other sources and come last, when the records and enums bound
  // above already exist and can be named in their signatures.
  norra_python::register_staging(m);
  norra_python::register_reasons(m);
  norra_python::register_documents(m);
  norra_python::register_analysis(m);
}
