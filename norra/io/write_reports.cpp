// The reports: a verify_layout report, a layout's statistics and the differences of two layouts,
// each a document of one key.
#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "norra/io/detail/record_writer.hpp"
#include "norra/io/json.hpp"
#include "norra/model/verify.hpp"
#include "norra/runtime/layout_diff.hpp"
#include "norra/runtime/layout_statistics.hpp"

namespace norra_io {

using namespace detail;

namespace {

// A document of one key: {"key": what body writes}, ending in a newline.
template <typename Key, typename Body>
[[nodiscard]] std::expected<void, WriteError> write_keyed_document(std::ostream& out, int indent,
                                                                   const Key& key,
                                                                   const Body& body) {
  // write_failed takes its reason from errno, so a value left by an earlier call must not pass for
  // this write's.
  errno = 0;
  TextWriter w(out, indent);
  w.open('{');
  w.key(key);
  body(w);
  w.close('}');
  w.raw("\n");
  // body returns nothing, so a write that failed while it ran is reported only here, after the
  // whole document has been produced.
  if (!w.flush(true)) return write_failed();
  return {};
}

}  // namespace

std::expected<void, WriteError> write_verify_report(std::ostream& out,
                                                    const norra_model::VerifyReport& report,
                                                    int indent) {
  // The lambda may capture the report by reference because body runs before write_keyed_document
  // returns.
  return write_keyed_document(out, indent, VERIFY_DOCUMENT_KEY, [&](TextWriter& w) {
    w.open('{');
    w.key(VERIFY_PASSED_KEY);
    // The verdict is computed from the report and put ahead of its members, which write_members
    // adds to the object opened above.
    w.boolean(norra_model::verify_passed(report));
    write_members(w, report);
    w.close('}');
  });
}

std::expected<void, WriteError> write_layout_statistics(
    std::ostream& out, const norra_runtime::LayoutStatistics& statistics, int indent) {
  // No computed key is added here, so write_value writes the whole record as the key's value and
  // the lambda opens no object itself.
  return write_keyed_document(out, indent, STATISTICS_DOCUMENT_KEY,
                              [&](TextWriter& w) { write_value(w, statistics); });
}

std::expected<void, WriteError> write_layout_diff(std::ostream& out,
                                                  const norra_runtime::LayoutDiff& diff,
                                                  int indent) {
  return write_keyed_document(out, indent, DIFF_DOCUMENT_KEY, [&](TextWriter& w) {
    w.open('{');
    w.key(DIFF_SAME_KEY);
    // This flag and the summary after it are both derived from the diff whose members follow, so a
    // caller passes only the diff.
    w.boolean(norra_runtime::layouts_same(diff));
    w.key(DIFF_SUMMARY_KEY);
    w.string(norra_runtime::layout_diff_summary(diff));
    write_members(w, diff);
    w.close('}');
  });
}

}  // namespace norra_io
