/*
 * Checks the JSON codec from both sides: generic parsing into `json::Value`, typed reading and
 * writing of records and enums, error messages with their line and column, and reading from
 * buffered content, where errors carry no position. The records local to this file are made known
 * to the codec by `Record` specializations, which list their fields in order. That order sets the
 * element order of the positional array form, the order in which members are written, and which
 * missing field is reported first. `Codec<Stats>` adds an externally tagged enum on top of
 * `read_enum`. Each case compares the `display()` text of an error, so a changed wording or
 * position shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/mutate.hpp"

namespace lunor {
namespace {

// A record with every kind of field the codec offers.
struct Policy {
  // In the positional form the four fields follow the order given in `Record<Policy>`, so "[0.5,
  // 0, 3, 4]" reads as threshold 0.5, hysteresis 0, cooldown_steps 3 and min_run_length 4.
  double threshold = 0.0;
  double hysteresis = 0.0;
  std::uint64_t cooldown_steps = 0;
  std::uint64_t min_run_length = 0;
  // The defaulted equality lets `EXPECT_EQ` compare a whole record after reading it.
  friend bool operator==(const Policy&, const Policy&) = default;
};

struct Gate {
  Policy policy;
  bool armed = false;
  // In the object form this optional may be left out or given as null, but the positional form
  // still needs an element for it: two elements for `Gate` are a length error.
  std::optional<std::uint64_t> last_alert_t;
  friend bool operator==(const Gate&, const Gate&) = default;
};

struct State {
  std::uint64_t t = 0;
  // A signed 64-bit field, so 9223372036854775808 is accepted as an integer by the parser but
  // rejected as out of range for i64.
  std::optional<std::int64_t> watermark_ns;
  // `Record<State>` gives this field a default of 7, which is used when the field is absent.
  std::uint64_t counter = 0;
  std::vector<double> probs;
  // Also defaulted in `Record<State>`, to an armed gate with threshold 0.5 and no last alert.
  Gate gate;
  friend bool operator==(const State&, const State&) = default;
};

struct Gaussian {
  std::uint64_t n = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
  friend bool operator==(const Gaussian&, const Gaussian&) = default;
};
struct Poisson {
  std::uint64_t n = 0;
  std::uint64_t sum = 0;
  friend bool operator==(const Poisson&, const Poisson&) = default;
};
using Stats = std::variant<Gaussian, Poisson>;

// Members read from a buffer: an enum and records nested in a sequence.
struct Holder {
  // Read through `Codec<Stats>`, so in the object form it is a bare variant name or an object with
  // a single key.
  Stats stats;
  std::vector<Policy> policies;
  friend bool operator==(const Holder&, const Holder&) = default;
};

}  // namespace
}  // namespace lunor

namespace lunor::json {

template <>
struct Record<Policy> {
  // `expecting` is the type name that appears in errors, as in "expected struct AlertPolicy with 4
  // elements".
  static constexpr std::string_view expecting = "struct AlertPolicy";
  // The object form takes members in any order, skips unknown keys and rejects a repeated one; a
  // missing field is reported by the first one absent in this tuple's order, e.g. threshold before
  // cooldown_steps.
  static constexpr auto fields = std::make_tuple(
      field("threshold", &Policy::threshold), field("hysteresis", &Policy::hysteresis),
      field("cooldown_steps", &Policy::cooldown_steps), field("min_run_length", &Policy::min_run_length));
};
template <>
struct Record<Gate> {
  static constexpr std::string_view expecting = "struct AlertGateState";
  static constexpr auto fields = std::make_tuple(field("policy", &Gate::policy), field("armed", &Gate::armed),
                                                 field("last_alert_t", &Gate::last_alert_t));
};
template <>
struct Record<State> {
  static constexpr std::string_view expecting = "struct State";
  // A third argument to `field` is a default factory. Defaults fill a missing member in the object
  // form, and in the positional form they fill fields after the last element; watermark_ns, being
  // optional, behaves as if defaulted.
  static constexpr auto fields = std::make_tuple(
      field("t", &State::t), field("watermark_ns", &State::watermark_ns),
      field("counter", &State::counter, +[] { return std::uint64_t{7}; }), field("probs", &State::probs),
      field("gate", &State::gate, +[] { return Gate{Policy{0.5, 0.0, 0, 0}, true, std::nullopt}; }));
};
template <>
struct Record<Gaussian> {
  static constexpr std::string_view expecting = "struct variant ObservationStats::Gaussian";
  // The name `expecting` carries the enum and variant name, so body errors read "expected struct
  // variant ObservationStats::Gaussian".
  static constexpr auto fields = std::make_tuple(field("n", &Gaussian::n), field("sum", &Gaussian::sum),
                                                 field("sum_sq", &Gaussian::sum_sq));
};
template <>
struct Record<Poisson> {
  static constexpr std::string_view expecting = "struct variant ObservationStats::Poisson";
  static constexpr auto fields = std::make_tuple(field("n", &Poisson::n), field("sum", &Poisson::sum));
};

template <>
struct Record<Holder> {
  static constexpr std::string_view expecting = "struct Holder";
  // A record that holds an enum and a sequence of records, so buffered reading is checked for both
  // below the top level.
  static constexpr auto fields =
      std::make_tuple(field("stats", &Holder::stats), field("policies", &Holder::policies));
};

// An externally tagged enum of struct variants, built on read_enum.
template <>
struct Codec<Stats> {
  // The index of the matched name is passed to the variant callback: 0 for Gaussian, anything else
  // for Poisson.
  static constexpr std::string_view kNames[] = {"Gaussian", "Poisson"};
  template <class R>
  static Parsed<Stats> read(R& r) {
    // `read_enum` matches the name and hands the callback a reader for the variant body. Because
    // both variants are read with `record`, a bare name such as "Gaussian" is rejected as a unit
    // variant where a struct variant is expected.
    return r.read_enum(kNames, [](std::size_t index, auto& variant) -> Parsed<Stats> {
      if (index == 0) {
        // An error from reading the body becomes the enum's own result, as the "variant body too
        // short" case shows.
        LUNOR_ASSIGN(Gaussian g, variant.template record<Gaussian>());
        return Stats(g);
      }
      LUNOR_ASSIGN(Poisson p, variant.template record<Poisson>());
      return Stats(p);
    });
  }
  // Writing always uses the tagged object form with an object body: Poisson{3,7} is written as
  // {"Poisson":{"n":3,"sum":7}}, even when it was read from [3,7].
  static void write(Writer& w, const Stats& s) {
    w.begin_object();
    if (const auto* g = std::get_if<Gaussian>(&s)) {
      w.key("Gaussian");
      Codec<Gaussian>::write(w, *g);
    } else {
      w.key("Poisson");
      Codec<Poisson>::write(w, std::get<Poisson>(s));
    }
    w.end_object();
  }
};

}  // namespace lunor::json

namespace lunor {
namespace {

// Returns "<ok>" on success, so a case that wrongly parses shows up as a readable mismatch instead
// of an access to a missing error.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (r.ok()) return "<ok>";
  return r.error().display();
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string expected;
};

// Syntax errors, read as a generic value. The positions are the byte where
// reading stopped: the offending character when it was only looked at, the
// last character read when it was consumed.
TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
  // The depth case uses 129 brackets against a limit of 128 (128 parse in `NestingLimitHolds`), so
  // the error falls on the 129th bracket, at column 129.
  const std::vector<ErrorCase> cases = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "   ", "EOF while parsing a value at line 1 column 3"},
      {"stray character", "x", "expected value at line 1 column 1"},
      {"closing bracket on line 3", "\n\n  ]", "expected value at line 3 column 3"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma on a new line", "[\n1,\n]", "trailing comma at line 3 column 1"},
      {"missing comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"leading comma in object", "{,}", "key must be a string at line 1 column 2"},
      {"text after the value", "[1] x", "trailing characters at line 1 column 5"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"truncated literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal", "trux", "expected ident at line 1 column 4"},
      {"misspelt null", "nul1", "expected ident at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"point without digits at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point without digits", "1.x", "invalid number at line 1 column 3"},
      {"point then exponent", "1.e5", "invalid number at line 1 column 3"},
      {"exponent without digits at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent letter", "1ex", "invalid number at line 1 column 3"},
      {"number too large", "1e400", "number out of range at line 1 column 5"},
      {"negative number too large", "[-1.5e309]", "number out of range at line 1 column 9"},
      {"exponent beyond 32 bits", "1e99999999999", "number out of range at line 1 column 12"},
      {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"bad escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
      {"bad hex escape", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"short hex escape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"leading surrogate alone", "\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then letter", "\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"trailing surrogate alone", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"surrogate pair broken", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"control character in string", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid UTF-8 in string", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"object ends after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"lone brace", "{", "EOF while parsing an object at line 1 column 1"},
      {"unclosed array", "[1", "EOF while parsing a list at line 1 column 2"},
      {"array ends after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"nesting too deep", std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
  };
  // `ASSERT_FALSE` ends the loop at the first text that parses, since such a result has no error
  // to display.
  for (const auto& c : cases) {
    auto r = json::parse_value(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.expected) << c.name;
  }
}

// Errors of typed readers: a scalar of the wrong type is reported after it
// was read, a container before it; record-level errors after the record.
TEST(JsonReader, TypedErrorsCarryMessageAndPosition) {
  // The duplicate key is reported after the key and any blanks that follow it: column 28 without
  // blanks, column 30 with two. Integer literals outside the u64 range, and literals with a
  // fraction, an exponent or a minus zero, become floating point and are reported as such.
  const std::vector<ErrorCase> cases = {
      {"missing field", R"({"threshold":0.5})", "missing field `hysteresis` at line 1 column 17"},
      {"first missing in field order", R"({"min_run_length":1,"cooldown_steps":1})",
       "missing field `threshold` at line 1 column 39"},
      {"duplicate field", R"({"threshold":0.5,"threshold":1})", "duplicate field `threshold` at line 1 column 28"},
      {"duplicate field before blanks", R"({"threshold":0.5,"threshold"  :1})",
       "duplicate field `threshold` at line 1 column 30"},
      {"string for a double", R"({"threshold":"x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 16"},
      {"array for a double", R"({"threshold":[1]})", "invalid type: sequence, expected f64 at line 1 column 13"},
      {"object for a double", R"({"threshold": {}})", "invalid type: map, expected f64 at line 1 column 14"},
      {"null for a double", R"({"threshold":null})", "invalid type: null, expected f64 at line 1 column 17"},
      {"boolean for a double", R"({"threshold":true})",
       "invalid type: boolean `true`, expected f64 at line 1 column 17"},
      {"negative count", R"({"cooldown_steps":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"fractional count", R"({"cooldown_steps":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {"count with exponent", R"({"cooldown_steps":1e2})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 21"},
      {"count above 64 bits", R"({"cooldown_steps":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
      {"negative zero count", R"({"cooldown_steps":-0})",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 20"},
      {"escaped string in message", R"({"threshold":"a\"b\n"})",
       "invalid type: string \"a\\\"b\\n\", expected f64 at line 1 column 21"},
      {"positional form too short", "[0.5,0]",
       "invalid length 2, expected struct AlertPolicy with 4 elements at line 1 column 7"},
      {"positional form empty", "[ ]",
       "invalid length 0, expected struct AlertPolicy with 4 elements at line 1 column 3"},
      {"positional form too long", "[0.5,0,0,0,9]", "trailing characters at line 1 column 12"},
      {"integer for a record", "5", "invalid type: integer `5`, expected struct AlertPolicy at line 1 column 1"},
      {"string for a record", "\"x\"", "invalid type: string \"x\", expected struct AlertPolicy at line 1 column 3"},
      {"null for a record", "null", "invalid type: null, expected struct AlertPolicy at line 1 column 4"},
      {"syntax error inside a skipped member", R"({"other":[1,],"threshold":1})",
       "expected value at line 1 column 13"},
      {"unclosed skipped member", R"({"other":{"a":1)", "EOF while parsing an object at line 1 column 15"},
  };
  // Every case here is read as `Policy`, so messages name f64, u64 or struct AlertPolicy.
  for (const auto& c : cases) EXPECT_EQ(read_error<Policy>(c.text), c.expected) << c.name;

  const std::vector<ErrorCase> nested = {
      {"error inside a nested record", R"({"policy":{"threshold":"x"}})",
       "invalid type: string \"x\", expected f64 at line 1 column 26"},
      {"missing field of a nested record", R"({"policy":{"threshold":1},"armed":true})",
       "missing field `hysteresis` at line 1 column 25"},
      {"missing required after optional", R"({"policy":[1,0,0,0]})", "missing field `armed` at line 1 column 20"},
      {"optional must be present positionally", R"([[1,0,0,0],true])",
       "invalid length 2, expected struct AlertGateState with 3 elements at line 1 column 16"},
      {"negative optional", R"({"policy":[1,0,0,0],"armed":true,"last_alert_t":-3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 50"},
  };
  // Errors inside `policy` keep the position within the nested object, and a missing required
  // field after a nested record is reported once the outer record ends.
  for (const auto& c : nested) EXPECT_EQ(read_error<Gate>(c.text), c.expected) << c.name;

  // Defaults fill fields after the end of a positional form; the length error
  // names the first required field that is missing.
  EXPECT_EQ(read_error<State>("[]"), "invalid length 0, expected struct State with 5 elements at line 1 column 2");
  // The reported length is the index of the first required field that is absent: t and
  // watermark_ns are given, counter is defaulted, probs at index 3 is missing, so the message says
  // 3 even though only two elements were given.
  EXPECT_EQ(read_error<State>("[1,null]"),
            "invalid length 3, expected struct State with 5 elements at line 1 column 8");
  EXPECT_EQ(read_error<State>("[1,null,2]"),
            "invalid length 3, expected struct State with 5 elements at line 1 column 10");
  // This value fits in u64, so it is reported as an integer with an invalid value; one more below
  // the i64 minimum is read as a float instead (see `IntegerRangesPerWidth`).
  EXPECT_EQ(read_error<State>(R"({"t":1,"watermark_ns":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41");
}

TEST(JsonReader, EnumErrorsCarryMessageAndPosition) {
  // The text reader checks syntax before the enum: a number, an array or an empty object gets
  // "expected value", whereas the buffered reader reports an invalid type for the same input.
  const std::vector<ErrorCase> cases = {
      {"unknown bare name", "\"Normal\"",
       "unknown variant `Normal`, expected `Gaussian` or `Poisson` at line 1 column 8"},
      {"unknown tagged name", R"({"Normal":{}})",
       "unknown variant `Normal`, expected `Gaussian` or `Poisson` at line 1 column 9"},
      {"bare name of a struct variant", "\"Gaussian\"",
       "invalid type: unit variant, expected struct variant at line 1 column 10"},
      {"second member", R"({"Poisson":{"n":1,"sum":2},"x":1})", "expected value at line 1 column 26"},
      {"number", "5", "expected value at line 1 column 1"},
      {"array", "[1]", "expected value at line 1 column 1"},
      {"empty object", "{}", "expected value at line 1 column 2"},
      {"variant body of the wrong type", R"({"Poisson":5})",
       "invalid type: integer `5`, expected struct variant ObservationStats::Poisson at line 1 column 12"},
      {"variant body too short", R"({"Gaussian":[1,2]})",
       "invalid length 2, expected struct variant ObservationStats::Gaussian with 3 elements at line 1 column 17"},
      {"float for an unsigned variant field", R"({"Poisson":{"n":1,"sum":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {"missing variant field", R"({"Gaussian":{"n":1,"sum":2}})",
       "missing field `sum_sq` at line 1 column 27"},
  };
  // Each case is read as `Stats` through `read_enum`.
  for (const auto& c : cases) EXPECT_EQ(read_error<Stats>(c.text), c.expected) << c.name;

  // Inside a list the enum's own error is placed by the list, after it has
  // looked for the list's end (past the comma and the blank).
  EXPECT_EQ(read_error<std::vector<Stats>>(R"(["Gaussian", {"Poisson":[3,7]}])"),
            "invalid type: unit variant, expected struct variant at line 1 column 13");
}

TEST(JsonReader, RecordsReadFromObjectAndPositionalForms) {
  const Policy p{0.5, 0.0, 3, 4};
  // The unknown member "extra" is skipped along with all its nested content, and the other members
  // come in an order unlike the field order.
  auto a = json::read_text<Policy>(R"( {"min_run_length":4,"extra":{"deep":[1,{"x":null}]},"cooldown_steps":3,
      "hysteresis":0,"threshold":0.5} )");
  ASSERT_TRUE(a.ok()) << a.error().display();
  EXPECT_EQ(*a, p);
  // The same record in positional form, with elements in field order.
  auto b = json::read_text<Policy>("[0.5, 0, 3, 4]");
  ASSERT_TRUE(b.ok()) << b.error().display();
  EXPECT_EQ(*b, p);

  // Optional fields may be missing or null in the object form.
  auto g = json::read_text<Gate>(R"({"armed":false,"policy":[0.5,0,3,4]})");
  ASSERT_TRUE(g.ok()) << g.error().display();
  EXPECT_EQ(*g, (Gate{p, false, std::nullopt}));
  auto g2 = json::read_text<Gate>(R"({"armed":true,"policy":[0.5,0,3,4],"last_alert_t":12})");
  ASSERT_TRUE(g2.ok());
  EXPECT_EQ(g2->last_alert_t, std::optional<std::uint64_t>(12));

  // Defaults: in the object form when a member is missing; in the positional
  // form for the fields after the last element.
  auto s = json::read_text<State>(R"({"probs":[0.0],"t":3})");
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->counter, 7u);
  EXPECT_EQ(s->gate.policy.threshold, 0.5);
  EXPECT_FALSE(s->watermark_ns.has_value());
  // The positional form stops after probs, so only gate takes its default, which is armed.
  auto s2 = json::read_text<State>("[3,-5,1,[0.0]]");
  ASSERT_TRUE(s2.ok()) << s2.error().display();
  EXPECT_EQ(s2->watermark_ns, std::optional<std::int64_t>(-5));
  EXPECT_EQ(s2->counter, 1u);
  EXPECT_TRUE(s2->gate.armed);

  // Written back: every member in field order, absent optionals as null.
  EXPECT_EQ(json::write_text(*s2),
            R"({"t":3,"watermark_ns":-5,"counter":1,"probs":[0.0],"gate":{"policy":{"threshold":0.5,)"
            R"("hysteresis":0.0,"cooldown_steps":0,"min_run_length":0},"armed":true,"last_alert_t":null}})");
}

TEST(JsonReader, EnumsReadFromTaggedForms) {
  // Both enum body forms are used in one list: an object body for Gaussian and a positional body
  // for Poisson.
  auto v = json::read_text<std::vector<Stats>>(R"([{"Gaussian":{"n":2,"sum":1,"sum_sq":0.5}},{"Poisson":[3,7]}])");
  ASSERT_TRUE(v.ok()) << v.error().display();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ(std::get<Gaussian>((*v)[0]), (Gaussian{2, 1.0, 0.5}));
  EXPECT_EQ(std::get<Poisson>((*v)[1]), (Poisson{3, 7}));
  // Written back, the integer 1 read into the double field `sum` becomes 1.0, and the Poisson body
  // is written as an object.
  EXPECT_EQ(json::write_text(*v), R"([{"Gaussian":{"n":2,"sum":1.0,"sum_sq":0.5}},{"Poisson":{"n":3,"sum":7}}])");
}

TEST(JsonReader, ContentReaderFollowsTheSameRulesWithoutPositions) {
  // Buffered members are read later; their errors get the position of the
  // enclosing object when they reach the text reader.
  auto content = json::read_text<json::Value>(R"({"a":1})");
  ASSERT_TRUE(content.ok());
  // `read_content` buffers the whole object without any type, and the typed read happens
  // afterwards from the buffer, which keeps no positions.
  json::Reader r(R"({"policy":{"threshold":1,"hysteresis":0,"cooldown_steps":2.5,"min_run_length":0}})");
  auto c = r.read_content();
  ASSERT_TRUE(c.ok());
  json::FlatMembers members;
  // The buffered members are copied into `FlatMembers`, the input that `read_flattened` takes.
  for (auto& [k, v] : std::get<json::Content::Members>(c->v)) members.emplace_back(std::in_place, k, v);
  auto gate = json::read_flattened<Gate>(members);
  ASSERT_FALSE(gate.ok());
  // The same type rule as the text reader, with 2.5 rejected for a u64, but the message has no "at
  // line ... column" suffix.
  EXPECT_EQ(gate.error().display(), "invalid type: floating point `2.5`, expected u64");

  // The unknown key "x" does not cause the failure; the five-element policy does.
  json::Reader r2(R"({"policy":[1,0,0,0,5],"armed":true,"x":[1]})");
  auto c2 = r2.read_content();
  ASSERT_TRUE(c2.ok());
  json::FlatMembers m2;
  for (auto& [k, v] : std::get<json::Content::Members>(c2->v)) m2.emplace_back(std::in_place, k, v);
  auto g2 = json::read_flattened<Gate>(m2);
  ASSERT_FALSE(g2.ok());
  // A buffered positional form with extra elements is a length error.
  EXPECT_EQ(g2.error().display(), "invalid length 5, expected 4 elements in sequence");
}

TEST(JsonReader, BufferedRulesHoldAtEveryDepth) {
  // Buffers an object and reads it as `Holder`, so every error below comes from buffered content
  // at some depth.
  const auto read_buffered = [](std::string_view text) {
    json::Reader r(text);
    auto c = r.read_content();
    EXPECT_TRUE(c.ok());
    json::FlatMembers members;
    for (auto& [k, v] : std::get<json::Content::Members>(c->v)) members.emplace_back(std::in_place, k, v);
    return json::read_flattened<Holder>(members);
  };
  // Mixes an unknown key, a positional enum body and a list of policies in both forms.
  auto ok = read_buffered(R"({"x":1,"stats":{"Poisson":[3,7]},"policies":[{"threshold":1,"hysteresis":0,)"
                          R"("cooldown_steps":2,"min_run_length":0},[0.5,0,1,1]]})");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(*ok, (Holder{Poisson{3, 7}, {Policy{1.0, 0.0, 2, 0}, Policy{0.5, 0.0, 1, 1}}}));

  // Each buffered error carries the same wording as the text reader where one exists, and its own
  // wording where the text reader fails on syntax first, e.g. an integer or a two-key map for
  // `stats`.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"policies":[[1,0,0,0,5]]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"policies":[{"threshold":"a"}]})", "invalid type: string \"a\", expected f64"},
      {R"({"stats":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"stats":{"Poisson":[1,2],"Gaussian":[1,2,3]}})", "invalid value: map, expected map with a single key"},
      {R"({"stats":{"Poisson":5}})", "invalid type: integer `5`, expected struct variant"},
      {R"({"stats":"Poisson"})", "invalid type: unit variant, expected struct variant"},
  };
  for (const auto& c : cases) {
    auto h = read_buffered(c.text);
    ASSERT_FALSE(h.ok()) << c.text;
    // Checks that no position is attached at any depth, including inside list elements and enum
    // bodies.
    EXPECT_FALSE(h.error().has_position()) << c.text;
    EXPECT_EQ(h.error().display(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingLimitHolds) {
  // 128 levels are the most that parse.
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse_value(ok).ok());
  // Each level adds the five characters of {"a":, so the 129th opening brace sits at column 128 ×
  // 5 + 1 = 641, where the limit is hit.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < 200; ++i) s += "}";
    return s;
  }();
  EXPECT_EQ(json::parse_value(deep_object).error().display(), "recursion limit exceeded at line 1 column 641");
  // Skipped members count towards the same limit.
  EXPECT_EQ(read_error<Policy>("{\"x\":" + std::string(200, '[')), "recursion limit exceeded at line 1 column 133");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(json::parse_value(std::string(1'000'000, '[')).error().display(),
            "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, GenericValueKeepsNumberKindsAndSortsMembers) {
  // Integers without fraction or exponent become U64 when non-negative and I64 when negative; 2.0,
  // 1e2 and -0 become F64, with -0 keeping its sign bit. The key "a" appears twice.
  auto v = json::parse_value(R"({"b":[1,-2,2.0,-0,1e2,18446744073709551615,-9223372036854775808],"a":{"y":1,"x":2},"a":true})");
  ASSERT_TRUE(v.ok()) << v.error().display();
  const auto& obj = v->as_object();
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj.begin()->first, "a");
  EXPECT_EQ(obj.at("a"), json::Value::boolean(true));  // the last of repeated keys wins
  const auto& arr = obj.at("b").as_array();
  EXPECT_EQ(arr[0].kind(), json::Kind::U64);
  EXPECT_EQ(arr[1].kind(), json::Kind::I64);
  EXPECT_EQ(arr[2].kind(), json::Kind::F64);
  EXPECT_EQ(arr[3].kind(), json::Kind::F64);
  EXPECT_TRUE(std::signbit(arr[3].as_f64()));
  EXPECT_EQ(arr[4].kind(), json::Kind::F64);
  EXPECT_EQ(arr[5].as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(arr[6].as_i64(), std::numeric_limits<std::int64_t>::min());
  // Members come out sorted by key, and the floats are written with a fractional digit, e.g. 1e2
  // becomes 100.0.
  EXPECT_EQ(json::write_value(*v),
            R"({"a":true,"b":[1,-2,2.0,-0.0,100.0,18446744073709551615,-9223372036854775808]})");

  // Keys sort by byte value, so UTF-8 keys come after ASCII ones.
  auto u = json::parse_value("{\"\xc3\xa9\":1,\"z\":2,\"Z\":3}");
  ASSERT_TRUE(u.ok());
  // Sorting by byte value puts "Z" before "z", and the key starting with a byte above 0x7F comes
  // last.
  EXPECT_EQ(json::write_value(*u), "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}");
}

TEST(JsonReader, StringsDecodeEscapesAndWriteBackEscaped) {
  // Every escape form is decoded into UTF-8 bytes, including a surrogate pair joined into one
  // four-byte sequence.
  auto v = json::parse_value(R"("a\"\\\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\x01\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(json::write_value(*v), "\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\xc3\xa9\xf0\x9f\x98\x80\"");
}

TEST(JsonReader, RawValueAndUnderflow) {
  json::Reader r(R"(  {"a": [1, 2]}  )");
  // `read_raw` returns the exact source slice of one value, without the blanks around it and
  // without normalizing the inner spacing.
  auto raw = r.read_raw();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"a": [1, 2]})");
  // `finish` accepts the trailing blanks once the value is consumed.
  EXPECT_TRUE(r.finish().ok());

  // Underflow gives a signed zero instead of an error, and a zero mantissa with a huge exponent is
  // zero, unlike 1e400, which is out of range.
  auto tiny = json::parse_value("[1e-400,-1e-400,0e999999999999]");
  ASSERT_TRUE(tiny.ok()) << tiny.error().display();
  EXPECT_EQ(json::write_value(*tiny), "[0.0,-0.0,0.0]");
}

// The double layouts of the writer: positional with at least one fractional
// digit when the decimal exponent of the first digit is in [-5, 15],
// otherwise mantissa and signed exponent; every value reads back bit for bit.
TEST(JsonWriter, NumberLayouts) {
  struct Case {
    double v;
    const char* text;
  };
  // The boundaries are on both sides: 1e-5 and 1e15 are still positional, while 1e-6 and 1e16
  // switch to the exponent layout, which shows "+" on positive exponents. Non-finite values are
  // written as null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {2.5e300, "2.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.f64(c.v);
    EXPECT_EQ(w.text(), c.text) << c.v;
    // null does not read back as a double, so non-finite cases skip the round trip.
    if (std::isfinite(c.v)) {
      auto back = json::read_text<double>(w.text());
      ASSERT_TRUE(back.ok()) << c.text;
      // Comparing bit patterns tells -0.0 from 0.0 and would catch any last-digit change.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(c.v)) << c.text;
    }
  }
  json::Writer w;
  w.begin_array();
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.i64(0);
  w.end_array();
  // The integer writers give the extreme values exactly, with no fractional digit.
  EXPECT_EQ(w.text(), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(JsonReader, IntegerRangesPerWidth) {
  EXPECT_EQ(*json::read_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::read_text<std::uint32_t>("4294967295"), 4294967295u);
  // One above the u32 maximum is a value error, since it is still a valid integer.
  EXPECT_EQ(read_error<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(*json::read_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // One below the i64 minimum no longer fits an integer kind, so it is read as a float and
  // reported as a type error with the float's text.
  EXPECT_EQ(read_error<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  EXPECT_EQ(*json::read_text<double>("7"), 7.0);
  EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // Container types are checked before anything is consumed, so the position is column 0.
  EXPECT_EQ(read_error<std::string>("[]"), "invalid type: sequence, expected a string at line 1 column 0");
  EXPECT_EQ(read_error<std::vector<double>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

// Deterministic pseudo-random mutations of valid texts: whatever the reader
// is given, it answers with a value or a positioned error, and never reads
// outside the text (the sanitizer build checks that).
TEST(JsonReader, MutatedInputsNeverCrash) {
  const std::vector<std::string> seeds = {
      R"({"t":3,"watermark_ns":-5,"counter":1,"probs":[0.0,-1.5e-7,1e+16],"gate":{"policy":{"threshold":0.5,)"
      R"("hysteresis":0.0,"cooldown_steps":0,"min_run_length":0},"armed":true,"last_alert_t":null}})",
      R"([{"Gaussian":{"n":2,"sum":1,"sum_sq":0.5}},{"Poisson":[3,7]},"Gaussian"])",
      R"({"a":"x\u00e9\ud83d\ude00\n","b":[true,false,null,{"c":[[[]]]}],"d":-0.0e-3})",
  };
  // A fixed seed makes the mutations, and so any failure, the same on every run.
  testing::Mutator mutator(0x9e3779b97f4a7c15ULL);
  int successes = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    // `next()` chooses which seed text to mutate on each iteration.
    const std::string s = mutator.mutate(seeds[mutator.next() % seeds.size()]);
    // Each failure must carry a position inside the text: a line no greater than the count of
    // newlines plus one, and a column no greater than the text's length.
    auto check = [&](const auto& r) {
      if (r.ok()) {
        ++successes;
        return;
      }
      EXPECT_TRUE(r.error().has_position()) << s;
      EXPECT_LE(r.error().line(), 1 + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'))) << s;
      EXPECT_LE(r.error().column(), s.size()) << s;
    };
    auto value = json::parse_value(s);
    check(value);
    if (value.ok()) {
      // Written and read again, a generic value is unchanged.
      auto again = json::parse_value(json::write_value(*value));
      ASSERT_TRUE(again.ok()) << s;
      EXPECT_EQ(json::write_value(*again), json::write_value(*value)) << s;
    }
    // The typed readers for records and for enum lists go through the same input, and so does
    // `skip_value`, whose errors must also carry a position.
    check(json::read_text<State>(s));
    check(json::read_text<std::vector<Stats>>(s));
    json::Reader skipper(s);
    auto skipped = skipper.skip_value();
    if (!skipped.ok()) {
      EXPECT_TRUE(skipped.error().has_position()) << s;
    }
  }
  // At least one mutated text has to parse, so a reader that rejects everything cannot pass.
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace lunor
