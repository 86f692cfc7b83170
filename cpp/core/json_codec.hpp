// Typed JSON codecs: `Codec<T>` reads T through the reader interface and
// writes it with the writer.
//
//   - primitives: bool, std::string, unsigned integers (u8/u16/u32/u64),
//     std::int64_t, double, Value, std::optional<T>, std::vector<T>;
//   - records: specialise `Record<T>` with an `expecting` text and a tuple of
//     `field(...)` entries, and `Codec<T>` reads the object form (members in
//     any order, unknown members skipped, repeats refused) and the positional
//     array form, and writes the object form:
//
//       template <> struct json::Record<PendingEvent> {
//         static constexpr std::string_view expecting = "struct PendingEvent";
//         static constexpr auto fields = std::make_tuple(
//             json::field("x", &PendingEvent::x),
//             json::field("t_ns", &PendingEvent::t_ns),
//             json::field("arrival_seq", &PendingEvent::arrival_seq));
//       };
//       json::Parsed<PendingEvent> e = json::read_text<PendingEvent>(text);
//       std::string out = json::write_text(event);
//
//   - anything else: specialise `Codec<T>` with `template <class R> static
//     Parsed<T> read(R&)` and `static void write(Writer&, const T&)`, written
//     against the reader interface (R is `Reader`).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"

namespace lunor::json {

template <class T>
struct Codec;

// Describes a record for Codec: specialise with
//   static constexpr std::string_view expecting = "struct Name";
//   static constexpr auto fields = std::make_tuple(json::field(...), ...);
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::expecting;
  Record<T>::fields;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One field of a record. When its member is missing from the object form (or
// from the end of the positional form), a field with `make_default` takes that
// value; otherwise an optional field is absent in the object form and every
// other field is an error ("missing field", "invalid length").
template <class Owner, class M>
struct Field {
  std::string_view name;
  M Owner::*member;
  M (*make_default)() = nullptr;
  // Writing: leave the member out when the optional value is absent
  // (instead of writing null).
  bool omit_when_absent = false;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{name, member, nullptr, false};
}
template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member, M (*make_default)()) {
  return Field<Owner, M>{name, member, make_default, false};
}
template <class Owner, class M>
  requires IsOptional<M>::value
constexpr Field<Owner, M> field_omitted_when_absent(std::string_view name, M Owner::*member) {
  return Field<Owner, M>{name, member, nullptr, true};
}

// The scalars, each read and written by the reader's and writer's own call.
template <class T>
concept IsScalar = std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, std::uint64_t> ||
                   std::same_as<T, std::uint32_t> || std::same_as<T, std::uint16_t> ||
                   std::same_as<T, std::uint8_t> || std::same_as<T, std::int64_t> || std::same_as<T, double> ||
                   std::same_as<T, Value>;

template <class T>
  requires IsScalar<T>
struct Codec<T> {
  template <class R>
  static Parsed<T> read(R& r) {
    if constexpr (std::same_as<T, bool>) return r.read_bool();
    else if constexpr (std::same_as<T, std::string>) return r.read_string();
    else if constexpr (std::same_as<T, std::uint64_t>) return r.read_u64();
    else if constexpr (std::same_as<T, std::uint32_t>) return r.read_u32();
    else if constexpr (std::same_as<T, std::uint16_t>) return r.read_u16();
    else if constexpr (std::same_as<T, std::uint8_t>) return r.read_u8();
    else if constexpr (std::same_as<T, std::int64_t>) return r.read_i64();
    else if constexpr (std::same_as<T, double>) return r.read_f64();
    else return r.read_value();
  }
  static void write(Writer& w, const T& v) {
    if constexpr (std::same_as<T, bool>) w.boolean(v);
    else if constexpr (std::same_as<T, std::string>) w.string(v);
    else if constexpr (std::same_as<T, std::int64_t>) w.i64(v);
    else if constexpr (std::same_as<T, double>) w.f64(v);
    else if constexpr (std::same_as<T, Value>) w.value(v);
    else w.u64(v);  // the unsigned integers
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class R>
  static Parsed<std::optional<T>> read(R& r) {
    LUNOR_ASSIGN(bool is_null, r.read_null());
    if (is_null) return std::optional<T>();
    LUNOR_ASSIGN(T v, Codec<T>::read(r));
    return std::optional<T>(std::move(v));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class R>
  static Parsed<std::vector<T>> read(R& r) {
    return r.read_seq("a sequence", [](auto& seq) -> Parsed<std::vector<T>> {
      std::vector<T> out;
      while (true) {
        LUNOR_ASSIGN(bool more, seq.has_next());
        if (!more) break;
        LUNOR_ASSIGN(T v, Codec<T>::read(seq.element()));
        out.push_back(std::move(v));
      }
      return out;
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// The record codec behind Codec<T> for every T with a Record<T>.
template <class T>
struct RecordCodec {
  using Desc = Record<T>;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Desc::fields)>>;

  template <class R>
  static Parsed<T> read(R& r) {
    return r.read_struct(
        Desc::expecting, [](auto& seq) { return visit_seq(seq); }, [](auto& map) { return visit_map(map); });
  }

  // The positional form: field values in field order.
  template <class Seq>
  static Parsed<T> visit_seq(Seq& seq) {
    T out{};
    std::optional<Error> err;
    std::size_t index = 0;
    for_each_field([&](const auto& f) {
      if (err) return;
      auto more = seq.has_next();
      if (!more.ok()) {
        err = std::move(more).error();
        return;
      }
      if (*more) {
        err = read_member(out.*(f.member), seq.element());
      } else if (f.make_default != nullptr) {
        out.*(f.member) = f.make_default();
      } else {
        err = Error::invalid_length(index, detail::with_elements(Desc::expecting, kFieldCount));
      }
      ++index;
    });
    if (err) return std::move(*err);
    return out;
  }

  // The object form: members in any order, unknown members skipped, a field
  // named twice refused; afterwards the first missing required field in field
  // order is reported.
  template <class Map>
  static Parsed<T> visit_map(Map& map) {
    T out{};
    std::array<bool, kFieldCount> seen{};
    std::string key;
    while (true) {
      LUNOR_ASSIGN(bool more, map.next_key(key));
      if (!more) break;
      const std::size_t idx = field_index(key);
      if (idx == kFieldCount) {
        LUNOR_TRY(map.skip_value());
        continue;
      }
      if (seen[idx]) return Error::duplicate_field(key);
      LUNOR_TRY(map.begin_value());
      std::optional<Error> err;
      std::size_t i = 0;
      for_each_field([&](const auto& f) {
        if (i++ == idx) err = read_member(out.*(f.member), map.value());
      });
      if (err) return std::move(*err);
      seen[idx] = true;
    }
    std::optional<Error> err;
    std::size_t i = 0;
    for_each_field([&](const auto& f) {
      const std::size_t idx = i++;
      if (err || seen[idx]) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (f.make_default != nullptr) {
        out.*(f.member) = f.make_default();
      } else if constexpr (IsOptional<M>::value) {
        out.*(f.member) = std::nullopt;
      } else {
        err = Error::missing_field(f.name);
      }
    });
    if (err) return std::move(*err);
    return out;
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The members alone, for writing them into an enclosing object.
  static void write_members(Writer& w, const T& v) {
    for_each_field([&](const auto& f) {
      using M = std::remove_cvref_t<decltype(v.*(f.member))>;
      if constexpr (IsOptional<M>::value) {
        if (f.omit_when_absent && !(v.*(f.member)).has_value()) return;
      }
      w.key(f.name);
      Codec<M>::write(w, v.*(f.member));
    });
  }

  // The field names in field order.
  static std::span<const std::string_view> names() {
    static const auto table = [] {
      std::array<std::string_view, kFieldCount> a{};
      std::size_t i = 0;
      for_each_field([&](const auto& f) { a[i++] = f.name; });
      return a;
    }();
    return table;
  }

 private:
  // Reads one member's value into `member`; the error, if any.
  template <class M, class R>
  static std::optional<Error> read_member(M& member, R& r) {
    auto v = Codec<M>::read(r);
    if (!v.ok()) return std::move(v).error();
    member = std::move(v).value();
    return std::nullopt;
  }
  template <class F>
  static void for_each_field(F&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, Desc::fields);
  }
  static std::size_t field_index(std::string_view key) {
    const auto n = names();
    for (std::size_t i = 0; i < n.size(); ++i) {
      if (n[i] == key) return i;
    }
    return kFieldCount;
  }
};

template <class T>
  requires IsRecord<T>
struct Codec<T> : RecordCodec<T> {};

// Reads record T from the members of `members` that name its fields (taking
// them out), as the object form does.
template <class T>
Parsed<T> read_flattened(FlatMembers& members) {
  FlatStructAccess access(members, RecordCodec<T>::names());
  return RecordCodec<T>::visit_map(access);
}

// Reads a whole text as T: one value, white space around it, nothing else.
// Every error carries its position.
template <class T>
Parsed<T> read_text(std::string_view text) {
  Reader r(text);
  auto v = Codec<T>::read(r);
  if (!v.ok()) return r.place(std::move(v).error());
  LUNOR_TRY(r.finish());
  return v;
}

template <class T>
std::string write_text(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

}  // namespace lunor::json
