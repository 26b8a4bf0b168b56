// Typed JSON reading with exact failure texts.
//
// Reads a plain struct from JSON text (a file, an HTTP body) or from an already parsed
// nlohmann::json value (command arguments), and on failure says why in the program's fixed
// wording: "missing field `email`", "duplicate field `email`", "invalid type: string \"a\",
// expected a boolean", "invalid value: integer `-1`, expected u64", "invalid length 1,
// expected struct DialogFilter with 2 elements", "EOF while parsing a value", "expected value",
// "trailing characters", "key must be a string", "expected `,` or `}`", ... Reading text adds
// " at line L column C": the line counted from 1, the column the number of bytes read on that
// line when reading stopped (an empty text fails with "EOF while parsing a value at line 1
// column 0"). Reading a parsed value has no positions and adds nothing.
//
// The text is read front to back and the first failure ends the reading, so a wrong member
// type is reported even when the text is broken further on, and a key given twice is refused
// when its second occurrence is read. Describe a record once, next to its struct:
//
//   struct Preferences { bool crash_reports = true; };
//   const json::Record<Preferences>& json_record(json::Tag<Preferences>) {   // same namespace
//     static const json::Record<Preferences> record{"Preferences", {
//         json::field("crash_reports", &Preferences::crash_reports, json::or_default(true)),
//     }};
//     return record;
//   }
//
//   auto prefs = json::read_text<Preferences>(file_text);   // Result<Preferences, ReadError>
//   if (!prefs) std::cerr << prefs.error().message() << "\n";
//   auto flag = json::read_value<bool>(args["on"]);          // "invalid type: null, expected a boolean"
//
// A record reads from an object (members by name, byte for byte; unknown members skipped
// whatever they hold; required members checked in table order when the object ends) or from
// an array of its member values in table order ("invalid length N, expected struct X with M
// elements" when it ends before a required member; an extra element is "trailing characters" in text and "invalid
// length N, expected fewer elements in array" in a parsed value).
//
// Member kinds, chosen by `field`:
//   - required: any member type but std::optional; missing → "missing field `x`";
//   - optional: std::optional<T>; missing or null → none (also at the end of the array form);
//   - defaulted: `or_default(v)`; missing → v (also at the end of the array form). Null is still
//     a type failure unless the member is a std::optional.
// Member types: std::string, bool, integers (i8..u64, named "i64", "u64", ...), double,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, any type with a `json_record`,
// or a reader of your own (`field_with`) written against `Deserializer`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform::json {

// Why reading failed. `line` 0 means no position (reading a parsed value).
struct ReadError {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;

  // The display text: the reason, then " at line L column C" when there is a position.
  std::string message() const;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// A number as the reader found it: unsigned when written without sign, fraction or exponent,
// signed when negative without fraction or exponent, else floating point.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The failure texts, for readers of your own.
ReadError invalid_type(std::string_view unexpected, std::string_view expected);
ReadError invalid_value(std::string_view unexpected, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
ReadError custom(std::string reason);
// How a found value is named in "invalid type: {}": "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

// A text in its quoted debug form: between double quotes; `"`, `\`, tab, carriage return, line
// feed and NUL written \", \\, \t, \r, \n, \0; written \u{hex} every character that is not
// printable (controls, format characters, private use, unassigned, separators other than the
// space: \u{1b}, \u{a0}, \u{2066}) or that extends the character before it (combining marks,
// variation selectors: \u{301}, \u{fe0f}). A byte that is not UTF-8 is shown as U+FFFD.
std::string debug_quoted(std::string_view s);

// The shortest digits that read back as the same double, in plain decimal: no exponent and no
// ".0" for whole numbers ("3600", "-0", "1.5", "0.0000001", "18446744073709552000").
std::string format_float(double value);

class Deserializer;

// Members of an object, one by one.
class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next key, or none when the object ends.
  virtual ReadResult<std::optional<std::string>> next_key() = 0;
  // Reads the value that belongs to the key just taken.
  virtual ReadResult<void> next_value(const std::function<ReadResult<void>(Deserializer&)>& read) = 0;
};

// Elements of an array, one by one.
class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Reads the next element; false (and `read` not called) when the array ends.
  virtual ReadResult<bool> next_element(const std::function<ReadResult<void>(Deserializer&)>& read) = 0;
};

// Gets the content of an object or an array. A failure it returns without position is placed
// where the object or array ended.
class CompoundVisitor {
 public:
  virtual ~CompoundVisitor() = default;
  virtual ReadResult<void> visit_map(MapAccess& map);
  virtual ReadResult<void> visit_seq(SeqAccess& seq);
};

// One JSON value to be read as a given shape. `expected` is the wanted shape as the failure
// texts name it ("a string", "u64", "struct TokenResponse").
class Deserializer {
 public:
  virtual ~Deserializer() = default;
  virtual ReadResult<std::string> read_string(std::string_view expected) = 0;
  virtual ReadResult<bool> read_bool(std::string_view expected) = 0;
  virtual ReadResult<Number> read_number(std::string_view expected) = 0;
  // True when a value follows; false when it is null (which is then consumed).
  virtual ReadResult<bool> read_option() = 0;
  enum class Accept { Map, Seq, MapOrSeq };
  virtual ReadResult<void> read_compound(std::string_view expected, Accept accept, CompoundVisitor& visitor) = 0;
  // Skips one value of any shape (text is still checked for syntax).
  virtual ReadResult<void> skip() = 0;
  // Places a failure without position where reading stands now (text only).
  virtual ReadError place(ReadError error) const = 0;
};

// Reads JSON text. After the value, `end` refuses anything but white space.
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text) : text_(text) {}
  ReadResult<std::string> read_string(std::string_view expected) override;
  ReadResult<bool> read_bool(std::string_view expected) override;
  ReadResult<Number> read_number(std::string_view expected) override;
  ReadResult<bool> read_option() override;
  ReadResult<void> read_compound(std::string_view expected, Accept accept, CompoundVisitor& visitor) override;
  ReadResult<void> skip() override;
  ReadError place(ReadError error) const override;
  ReadResult<void> end();

 private:
  friend class TextMapAccess;
  friend class TextSeqAccess;
  int peek_whitespace();  // skips white space; the next byte, or -1 at the end
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  ReadError error(std::string reason) const;       // at the current position
  ReadError peek_error(std::string reason) const;  // including the byte looked at
  ReadError peek_invalid_type(std::string_view expected);
  ReadResult<void> parse_ident(std::string_view rest);
  ReadResult<Number> parse_integer(bool positive, std::size_t start);
  ReadResult<void> parse_exponent(bool zero_significand);
  ReadResult<double> parse_float_token(std::size_t start);
  ReadResult<std::string> parse_str();
  ReadResult<void> parse_escape(std::string& out);
  ReadResult<std::uint16_t> hex_escape();
  ReadResult<void> skip_str();
  ReadResult<void> skip_number();
  ReadResult<void> end_map();
  ReadResult<void> end_seq();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
};

// Reads an already parsed value, plain or with its keys in insertion order. No positions.
template <class J>
class BasicValueDeserializer final : public Deserializer {
 public:
  explicit BasicValueDeserializer(const J& value) : value_(value) {}
  ReadResult<std::string> read_string(std::string_view expected) override;
  ReadResult<bool> read_bool(std::string_view expected) override;
  ReadResult<Number> read_number(std::string_view expected) override;
  ReadResult<bool> read_option() override;
  ReadResult<void> read_compound(std::string_view expected, Accept accept, CompoundVisitor& visitor) override;
  ReadResult<void> skip() override { return {}; }
  ReadError place(ReadError error) const override { return error; }

 private:
  ReadError wrong_type(std::string_view expected) const;
  const J& value_;
};
using ValueDeserializer = BasicValueDeserializer<nlohmann::json>;
extern template class BasicValueDeserializer<nlohmann::json>;
extern template class BasicValueDeserializer<nlohmann::ordered_json>;

template <class J>
concept ParsedJson = std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>;

// How a parsed value is named in "invalid type: {}": the same words as `describe_number` and
// `describe_string` ("floating point `0.0000001`", "string \"a\\u{1b}\""), "null", "boolean `true`",
// "sequence", "map".
std::string describe_value(const nlohmann::json& value);
std::string describe_value(const nlohmann::ordered_json& value);

// ---- typed reading -----------------------------------------------------------------------

template <class T>
struct Tag {};

template <class T>
struct Field {
  enum class Kind { Required, Optional, Defaulted };
  std::string_view name;
  Kind kind = Kind::Required;
  std::function<ReadResult<void>(Deserializer&, T&)> read;
  std::function<void(T&)> set_default;  // Defaulted only
};

template <class T>
struct Record {
  std::string_view name;  // "TokenResponse": failures name it "struct TokenResponse"
  std::vector<Field<T>> fields;
};

template <class V>
struct DefaultValue {
  V value;
};
template <class V>
DefaultValue<std::decay_t<V>> or_default(V&& value) {
  return {std::forward<V>(value)};
}

template <class T, class Enable = void>
struct Reader;  // static ReadResult<void> read(Deserializer&, T& out)

template <class T>
concept Described = requires { json_record(Tag<T>{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T, class M>
Field<T> field(std::string_view name, M T::*member) {
  Field<T> f{name, IsOptional<M>::value ? Field<T>::Kind::Optional : Field<T>::Kind::Required, {}, {}};
  f.read = [member](Deserializer& d, T& out) { return Reader<M>::read(d, out.*member); };
  return f;
}

template <class T, class M, class V>
Field<T> field(std::string_view name, M T::*member, DefaultValue<V> fallback) {
  Field<T> f = field(name, member);
  f.kind = Field<T>::Kind::Defaulted;
  f.set_default = [member, v = std::move(fallback.value)](T& out) { out.*member = v; };
  return f;
}

// A member read by a function of your own; `kind` says what a missing member means.
template <class T>
Field<T> field_with(std::string_view name, typename Field<T>::Kind kind,
                    std::function<ReadResult<void>(Deserializer&, T&)> read,
                    std::function<void(T&)> set_default = {}) {
  return Field<T>{name, kind, std::move(read), std::move(set_default)};
}

// Reads one record in either form; used by Reader<T> for described types.
template <class T>
class RecordVisitor final : public CompoundVisitor {
 public:
  RecordVisitor(const Record<T>& record, T& out) : record_(record), out_(out) {}

  ReadResult<void> visit_map(MapAccess& map) override {
    std::vector<bool> seen(record_.fields.size(), false);
    while (true) {
      std::optional<std::string> key = TRY(map.next_key());
      if (!key) break;
      std::size_t index = find(*key);
      if (index == record_.fields.size()) {
        TRY(map.next_value([](Deserializer& d) { return d.skip(); }));
        continue;
      }
      if (seen[index]) return fail(duplicate_field(record_.fields[index].name));
      seen[index] = true;
      TRY(map.next_value([&](Deserializer& d) { return record_.fields[index].read(d, out_); }));
    }
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      if (seen[i]) continue;
      const Field<T>& f = record_.fields[i];
      if (f.kind == Field<T>::Kind::Required) return fail(missing_field(f.name));
      if (f.kind == Field<T>::Kind::Defaulted) f.set_default(out_);
    }
    return {};
  }

  ReadResult<void> visit_seq(SeqAccess& seq) override {
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      const Field<T>& f = record_.fields[i];
      bool present = TRY(seq.next_element([&](Deserializer& d) { return f.read(d, out_); }));
      if (present) continue;
      // The array ended: the members left take what a missing member takes in an object.
      if (f.kind == Field<T>::Kind::Required) return fail(invalid_length(i, with_count()));
      if (f.kind == Field<T>::Kind::Defaulted) f.set_default(out_);
    }
    return {};
  }

 private:
  std::size_t find(std::string_view key) const {
    std::size_t i = 0;
    while (i < record_.fields.size() && record_.fields[i].name != key) ++i;
    return i;
  }
  std::string with_count() const {
    std::size_t n = record_.fields.size();
    return "struct " + std::string(record_.name) + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
  }
  const Record<T>& record_;
  T& out_;
};

template <Described T>
struct Reader<T> {
  static ReadResult<void> read(Deserializer& d, T& out) {
    const Record<T>& record = json_record(Tag<T>{});
    RecordVisitor<T> visitor(record, out);
    return d.read_compound("struct " + std::string(record.name), Deserializer::Accept::MapOrSeq, visitor);
  }
};

template <>
struct Reader<std::string> {
  static ReadResult<void> read(Deserializer& d, std::string& out) {
    out = TRY(d.read_string("a string"));
    return {};
  }
};

template <>
struct Reader<bool> {
  static ReadResult<void> read(Deserializer& d, bool& out) {
    out = TRY(d.read_bool("a boolean"));
    return {};
  }
};

// "i64", "u16", ...
template <class I>
std::string integer_name() {
  return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
}

template <class I>
struct Reader<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static ReadResult<void> read(Deserializer& d, I& out) {
    const std::string name = integer_name<I>();
    Number n = TRY(d.read_number(name));
    using Lim = std::numeric_limits<I>;
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > static_cast<std::uint64_t>(Lim::max()))
          return fail(d.place(invalid_value(describe_number(n), name)));
        out = static_cast<I>(n.u);
        return {};
      case Number::Kind::Signed:
        if (n.i < static_cast<std::int64_t>(Lim::min()) ||
            (n.i >= 0 && static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(Lim::max())))
          return fail(d.place(invalid_value(describe_number(n), name)));
        out = static_cast<I>(n.i);
        return {};
      case Number::Kind::Float:
        break;
    }
    return fail(d.place(invalid_type(describe_number(n), name)));
  }
};

template <>
struct Reader<double> {
  static ReadResult<void> read(Deserializer& d, double& out) {
    Number n = TRY(d.read_number("f64"));
    out = n.kind == Number::Kind::Float      ? n.f
          : n.kind == Number::Kind::Unsigned ? static_cast<double>(n.u)
                                             : static_cast<double>(n.i);
    return {};
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static ReadResult<void> read(Deserializer& d, std::optional<T>& out) {
    if (!TRY(d.read_option())) {
      out.reset();
      return {};
    }
    T value{};
    TRY(Reader<T>::read(d, value));
    out = std::move(value);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  struct Visitor final : CompoundVisitor {
    std::vector<T>& out;
    explicit Visitor(std::vector<T>& o) : out(o) {}
    ReadResult<void> visit_seq(SeqAccess& seq) override {
      while (true) {
        T item{};
        bool present = TRY(seq.next_element([&](Deserializer& d) { return Reader<T>::read(d, item); }));
        if (!present) return {};
        out.push_back(std::move(item));
      }
    }
  };
  static ReadResult<void> read(Deserializer& d, std::vector<T>& out) {
    out.clear();
    Visitor v(out);
    return d.read_compound("a sequence", Deserializer::Accept::Seq, v);
  }
};

// Keys given twice: the last one wins.
template <class T>
struct Reader<std::map<std::string, T>> {
  struct Visitor final : CompoundVisitor {
    std::map<std::string, T>& out;
    explicit Visitor(std::map<std::string, T>& o) : out(o) {}
    ReadResult<void> visit_map(MapAccess& map) override {
      while (true) {
        std::optional<std::string> key = TRY(map.next_key());
        if (!key) return {};
        T item{};
        TRY(map.next_value([&](Deserializer& d) { return Reader<T>::read(d, item); }));
        out[*key] = std::move(item);
      }
    }
  };
  static ReadResult<void> read(Deserializer& d, std::map<std::string, T>& out) {
    out.clear();
    Visitor v(out);
    return d.read_compound("a map", Deserializer::Accept::Map, v);
  }
};

// The whole text must be one value of type T with nothing but white space around it.
template <class T>
ReadResult<T> read_text(std::string_view text) {
  TextDeserializer d(text);
  T out{};
  auto read = Reader<T>::read(d, out);
  if (!read) return fail(d.place(std::move(read).error()));
  TRY(d.end());
  return out;
}

template <class T, ParsedJson J>
ReadResult<T> read_value(const J& value) {
  BasicValueDeserializer<J> d(value);
  T out{};
  TRY(Reader<T>::read(d, out));
  return out;
}

}  // namespace platform::json
