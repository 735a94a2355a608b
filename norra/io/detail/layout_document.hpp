// The checks of a layout document against itself (internal): the reader asks them of each
// transfer as it reads it, and of the whole layout once it is read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norra/io/fields.hpp"
#include "norra/io/json.hpp"

namespace norra_io::detail {

// A value of a transfer that disagrees with the library: its key, and why.
struct DocumentFault {
  std::string_view key;
  std::string message;
};

// What a layout document says beside a transfer must be what the library says of that transfer:
// its pages and packet count, and an origin exactly when it is not a command read.
[[nodiscard]] std::optional<DocumentFault> document_transfer_fault(
    const fields::DocumentTransfer& row);

// The layout a document holds, after the checks of its bindings table against its transfers and
// host slices; what it says of its bindings goes to `placement` when one is given.
[[nodiscard]] std::expected<norra_runtime::HostLayout, InputError> document_layout(
    fields::DocumentLayout& read, std::string_view source, norra_model::StoredPlacement* placement);

// A layout document with its programs, from the form read.
[[nodiscard]] std::expected<LayoutDocument, InputError> layout_document_of(
    std::expected<fields::LayoutDocumentProgramsForm, InputError> document,
    std::string_view source);

}  // namespace norra_io::detail
