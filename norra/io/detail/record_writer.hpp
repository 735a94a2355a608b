// Records written through their field tables (norra/io/fields.hpp) with the TextWriter: each
// member under its table's key, in the table's order, a member's JSON form following from its
// C++ type. Records of single values in a list (the transfers of a layout, its program entries)
// are written in one step each, through the fixed text made once for the list.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "norra/io/detail/text_writer.hpp"
#include "norra/io/detail/type_traits.hpp"
#include "norra/io/fields.hpp"

namespace norra_io::detail {

using namespace norra_io::fields;

// Local to each file that writes, as they were when one file wrote every document: with internal
// linkage, GCC inlines each record's visit of its fields into the record's writer (a function
// called once), which writes a full-chip layout document in 40% of the time the same code takes
// with the visits left as shared functions.
namespace {

// The keys of R's table, quoted and followed by ": ".
template <typename R>
inline constexpr auto QUOTED_KEYS = [] {
  std::array<QuotedText, field_count<R>> out{};
  std::size_t i = 0;
  for_each_field<R>([&](const auto& field) { out[i++] = quoted(field.key, ": "); });
  return out;
}();

// The names of an enumeration's values, quoted, in the order of Names<Enum>::names.
template <typename Enum>
inline constexpr auto QUOTED_NAMES = [] {
  std::array<QuotedText, Names<Enum>::names.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = quoted(Names<Enum>::names[i].name, "");
  return out;
}();

// Whether Names<Enum> lists the values 0, 1, 2, ... in order, so that a value is its own index.
template <typename Enum>
inline constexpr bool NAMES_IN_ORDER = [] {
  for (std::size_t i = 0; i < Names<Enum>::names.size(); ++i) {
    if (static_cast<std::size_t>(Names<Enum>::names[i].value) != i) return false;
  }
  return true;
}();

// The index of `value` in Names<Enum>::names, or the count of names when it has none.
template <typename Enum>
[[nodiscard]] std::size_t name_index(Enum value) {
  const auto& names = Names<Enum>::names;
  if constexpr (NAMES_IN_ORDER<Enum>) {
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() ? index : names.size();
  } else {
    const auto* named =
        std::ranges::find_if(names, [&](const auto& entry) { return entry.value == value; });
    return static_cast<std::size_t>(named - names.begin());
  }
}

template <typename T>
struct IsNullable : std::false_type {};
template <typename E>
struct IsNullable<Nullable<E>> : std::true_type {};

template <typename T>
concept Number = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <typename T>
concept Identifier =
    std::is_same_v<T, norra_compiler::TensorId> || std::is_same_v<T, norra_compiler::OpId>;

// What a value of type T writes at most as part of its record's step (see put_value), or 0 when
// it is not a single value (a list, a record).
template <typename T>
[[nodiscard]] consteval std::size_t flat_bytes() {
  if constexpr (IsOptional<T>::value) {
    return flat_bytes<typename T::value_type>();
  } else if constexpr (IsNullable<T>::value) {
    constexpr std::size_t inner = flat_bytes<typename decltype(T::value)::value_type>();
    return inner == 0 ? 0 : std::max<std::size_t>(inner, 8);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return SHORT_STRING_BYTES;
  } else if constexpr (std::is_same_v<T, bool>) {
    return 8;
  } else if constexpr (Number<T> || Identifier<T>) {
    return 24;
  } else if constexpr (HasNames<T>) {
    return QuotedText{}.text.size();
  } else {
    return 0;
  }
}

// The most a record of R writes in one step (its pieces and values), or 0 when one of its members
// is not a single value.
template <typename R>
inline constexpr std::size_t FLAT_BYTES = [] {
  std::size_t bytes = (field_count<R> + 2) * LINE_RUN;
  bool flat = true;
  for_each_field<R>([&](const auto& f) {
    using Member = std::remove_cvref_t<decltype(std::declval<const R&>().*f.member)>;
    const std::size_t value = flat_bytes<Member>();
    flat = flat && value > 0;
    bytes += value;
  });
  return flat && bytes <= STEP_BYTES ? bytes : 0;
}();

template <typename T>
void write_value(TextWriter& w, const T& value);

// Whether a field is left out of its record: what the table says is not written, and an
// optional member without a value, key and all.
template <typename R, typename Field>
[[nodiscard]] bool left_out(const R& record, const Field& f) {
  if constexpr (requires { Table<R>::written(record, f.key); }) {
    if (!Table<R>::written(record, f.key)) return true;
  }
  if constexpr (IsOptional<std::remove_cvref_t<decltype(record.*f.member)>>::value) {
    return !(record.*f.member).has_value();
  }
  return false;
}

constexpr std::array<char, 4> NULL_TEXT{'n', 'u', 'l', 'l'};
constexpr std::array<char, 5> TRUE_TEXT{'t', 'r', 'u', 'e', ' '};  // copied as five bytes
constexpr std::array<char, 5> FALSE_TEXT{'f', 'a', 'l', 's', 'e'};

// A single value at `p`, inside a step the caller took with cursor(); returns its end. Text that
// does not fit the step (a long string) goes through the writer, and the step goes on after it.
template <typename T>
[[gnu::always_inline]] inline char* put_value(TextWriter& w, char* p, const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? put_value(w, p, *value) : p;  // left_out() has found the value
  } else if constexpr (IsNullable<T>::value) {
    if (value.value) return put_value(w, p, *value.value);
    std::memcpy(p, NULL_TEXT.data(), NULL_TEXT.size());
    return p + NULL_TEXT.size();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view text = value;
    if (text.size() <= SHORT_STRING) return short_string(p, text);
    w.advance_to(p);
    w.string(text);
    return w.cursor();
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto& text = value ? TRUE_TEXT : FALSE_TEXT;
    std::memcpy(p, text.data(), FALSE_TEXT.size());
    return p + (value ? TRUE_TEXT.size() - 1 : FALSE_TEXT.size());
  } else if constexpr (Number<T>) {
    if constexpr (sizeof(T) <= sizeof(std::uint32_t)) {
      return decimal(p, static_cast<std::uint32_t>(value));
    } else {
      return decimal(p, static_cast<std::uint64_t>(value));
    }
  } else if constexpr (Identifier<T>) {
    return decimal(p, static_cast<std::uint64_t>(value.value));
  } else {
    static_assert(HasNames<T>, "put_value takes single values only");
    const std::size_t index = name_index(value);
    if (index == Names<T>::names.size()) {
      w.advance_to(p);
      w.string(enum_name(value));  // "unknown"
      return w.cursor();
    }
    const QuotedText& name = QUOTED_NAMES<T>[index];
    std::memcpy(p, name.text.data(), name.text.size());
    return p + name.size;
  }
}

// A piece at `p`, COPY bytes copied from its `skip`th byte on; returns its end.
template <std::size_t COPY>
[[gnu::always_inline]] inline char* put_piece(char* p, const LinePiece& piece, std::size_t skip) {
  std::memcpy(p, piece.text.data() + skip, COPY);
  return p + piece.size - skip;
}

// The members of a record, inside an object the caller has opened.
template <typename R>
void write_members(TextWriter& w, const R& record) {
  std::size_t index = 0;
  for_each_field<R>([&](const auto& f) {
    const QuotedText& key = QUOTED_KEYS<R>[index++];
    if (left_out(record, f)) return;
    w.key(key);
    write_value(w, record.*f.member);
  });
}

template <typename R>
void write_fields(TextWriter& w, const R& record) {
  w.open('{');
  write_members(w, record);
  w.close('}');
}

// The pieces of R's records in the list just opened.
template <typename R>
[[nodiscard]] RecordLines<field_count<R>> lines_of(const TextWriter& w) {
  if (!w.in_list()) return {};
  return w.record_lines(QUOTED_KEYS<R>);
}

// A record of single values as the next element of the list just opened, in one step: each
// piece a copy of COPY bytes, each value written in place. Everything on its way is inlined,
// the visit of each field included: these records come by the hundred thousand. (The writers of
// nested records are not flattened: that inlines whole documents into each of them, minutes of
// compiling, for no speed.)
template <std::size_t COPY, typename R>
[[gnu::always_inline]] inline void write_flat_element(TextWriter& w, const R& record,
                                                      const RecordLines<field_count<R>>& lines) {
  const bool first_in_list = w.take_first();
  char* p = put_piece<COPY>(w.cursor(), lines.begin, first_in_list ? 1 : 0);
  bool none = true;  // no key written yet
  std::size_t index = 0;
  for_each_field<R>([&](const auto& f) __attribute__((always_inline)) {
    const std::size_t k = index++;
    if (left_out(record, f)) return;
    p = put_piece<COPY>(p, lines.keys[k], none ? 1 : 0);
    none = false;
    p = put_value(w, p, record.*f.member);
  });
  if (none) {
    *p++ = '}';
  } else {
    p = put_piece<COPY>(p, lines.end, 1);
  }
  w.advance_to(p);
}

// A record as the next element of the list just opened, through the pieces made for the list:
// the same text as element() and write_fields, one copy per key.
template <typename R>
void write_element(TextWriter& w, const R& record, const RecordLines<field_count<R>>& lines) {
  if (!lines.usable) {
    w.element();
    write_fields(w, record);
    return;
  }
  if constexpr (FLAT_BYTES<R> > 0) {
    if (lines.narrow) {
      write_flat_element<NARROW_RUN>(w, record, lines);
    } else {
      write_flat_element<LINE_RUN>(w, record, lines);
    }
  } else {
    w.begin_record(lines);
    bool first = true;
    std::size_t index = 0;
    for_each_field<R>([&](const auto& f) {
      const std::size_t k = index++;
      if (left_out(record, f)) return;
      w.record_key(lines, k, first);
      first = false;
      write_value(w, record.*f.member);
    });
    w.end_record(lines, first);
  }
}

// The numbers of a list just opened, each after the piece made for the list.
template <typename List>
void write_numbers(TextWriter& w, const List& numbers) {
  LinePiece piece;
  if (numbers.empty() || !w.in_list() || !w.element_piece(piece)) {
    for (const auto& number : numbers) {
      w.element();
      write_value(w, number);
    }
    return;
  }
  const auto write_all = [&]<std::size_t COPY>() {
    std::size_t skip = w.take_first() ? 1 : 0;
    for (const auto& number : numbers) {
      char* p = put_piece<COPY>(w.cursor(), piece, skip);
      w.advance_to(put_value(w, p, number));
      skip = 0;
    }
  };
  if (piece.size <= NARROW_RUN) {
    write_all.template operator()<NARROW_RUN>();
  } else {
    write_all.template operator()<LINE_RUN>();
  }
}

// A record with alternatives, through its flat form: the tag, then the keys of its alternative.
template <typename Form>
void write_alternative(TextWriter& w, const Form& form) {
  const auto& alternatives = Alternatives<Form>::alternatives;
  const auto* chosen =
      std::ranges::find_if(alternatives, [&](const Alternative& a) { return a.tag == form.type; });
  w.open('{');
  std::size_t index = 0;
  for_each_field<Form>([&](const auto& f) {
    const QuotedText& key = QUOTED_KEYS<Form>[index++];
    if (!chosen->allows(f.key)) return;
    w.key(key);
    write_value(w, form.*f.member);
  });
  w.close('}');
}

template <typename T>
void write_value(TextWriter& w, const T& value) {
  using norra_compiler::AllocationKind;
  using norra_compiler::Phase;
  if constexpr (IsOptional<T>::value) {
    if (value) write_value(w, *value);
  } else if constexpr (requires { value.value.has_value(); }) {  // Nullable
    if (value.value) {
      write_value(w, *value.value);
    } else {
      w.null();
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, norra_compiler::TensorId> ||
                       std::is_same_v<T, norra_compiler::OpId>) {
    w.number(value.value);
  } else if constexpr (HasNames<T>) {
    const std::size_t index = name_index(value);
    if (index == Names<T>::names.size()) {
      w.string(enum_name(value));  // "unknown"
    } else {
      w.name(QUOTED_NAMES<T>[index]);
    }
  } else if constexpr (IsSequence<T>::value) {
    using Item = std::remove_cvref_t<decltype(*value.begin())>;
    w.open('[');
    if constexpr (HasTable<Item>) {
      if (!value.empty()) {
        const auto lines = lines_of<Item>(w);
        for (const auto& item : value) write_element(w, item, lines);
      }
    } else if constexpr (Number<Item>) {
      write_numbers(w, value);
    } else {
      for (const auto& item : value) {
        w.element();
        write_value(w, item);
      }
    }
    w.close(']');
  } else if constexpr (std::is_same_v<T, std::map<std::uint16_t, std::uint32_t>>) {
    w.open('[');
    for (const auto& [tile, bytes] : value) {
      w.element();
      write_fields(w, PeakSram{tile, bytes});
    }
    w.close(']');
  } else if constexpr (std::is_same_v<T, Phase>) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&value.value)) {
      write_alternative(w, PhaseForm{"exchange", exchange->transfers, {}, {}});
    } else {
      const auto& compute = std::get<Phase::Compute>(value.value);
      write_alternative(w, PhaseForm{"compute", {}, compute.op, compute.commands});
    }
  } else if constexpr (std::is_same_v<T, AllocationKind>) {
    if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&value.value)) {
      write_alternative(w, AllocationKindForm{"exchange_staging", staging->phase});
    } else {
      write_alternative(w, AllocationKindForm{"home", 0});
    }
  } else {
    static_assert(HasTable<T>, "a record written as JSON needs a field table");
    write_fields(w, value);
  }
}

template <typename T>
[[nodiscard]] std::expected<void, WriteError> write_record(std::ostream& out, const T& value,
                                                           int indent) {
  errno = 0;
  TextWriter w(out, indent);
  write_value(w, value);
  if (!w.flush(true)) return write_failed();
  return {};
}

template <typename T>
[[nodiscard]] std::string text_of(const T& value, int indent) {
  std::ostringstream out;
  (void)write_record(out, value, indent);
  return std::move(out).str();
}

}  // namespace
}  // namespace norra_io::detail
