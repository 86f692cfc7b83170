/*
 * Checks a default Diagnostics record, the build description taken from compile-time macros, and
 * enrich_diagnostics_build, which merges a feature list and an ABI text into a record's build.
 * Feature entries and the ABI are judged blank with the Unicode white-space rules in unicode.hpp,
 * whose trimming is checked at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/unicode.hpp"

namespace lunor {
namespace {

using Texts = std::vector<std::string>;

// A fresh record carries schema 1, engine "0.1.0", Balanced mode and the compile-time build, with
// git_dirty set to false but no features or ABI. The last check expects every optional run
// measurement to be unset.
TEST(Diagnostics, DefaultRecord) {
  const Diagnostics d;
  EXPECT_EQ(d.n, 0u);
  EXPECT_EQ(d.d, 0u);
  EXPECT_EQ(d.schema_version, 1u);
  EXPECT_EQ(d.engine_version, std::optional<std::string>("0.1.0"));
  EXPECT_EQ(d.repro_mode, ReproMode::Balanced);
  EXPECT_TRUE(d.algorithm.empty());
  EXPECT_TRUE(d.cost_model.empty());
  EXPECT_TRUE(d.notes.empty());
  EXPECT_TRUE(d.warnings.empty());
  ASSERT_TRUE(d.build.has_value());
  EXPECT_EQ(d.build->git_dirty, std::optional<bool>(false));
  EXPECT_FALSE(d.build->features.has_value());
  EXPECT_FALSE(d.build->abi.has_value());
  EXPECT_EQ(*d.build, BuildInfo::from_compile_time_env());
  EXPECT_FALSE(d.runtime_ms || d.seed || d.thread_count || d.blas_backend || d.cpu_features || d.params_json ||
               d.pruning_stats || d.missing_policy_applied || d.missing_fraction || d.effective_sample_count);
}

// Compared with the macros the build defines. The git SHA is optional, and when present it must be
// 12 characters long.
TEST(Diagnostics, CompileTimeBuildDescribesThisBuild) {
  const BuildInfo b = BuildInfo::from_compile_time_env();
  ASSERT_TRUE(b.compiler_version.has_value());
  EXPECT_EQ(*b.compiler_version, LUNOR_COMPILER_VERSION);
  ASSERT_TRUE(b.target_triple.has_value());
  EXPECT_EQ(*b.target_triple, LUNOR_TARGET_TRIPLE);
  ASSERT_TRUE(b.profile.has_value());
  EXPECT_TRUE(*b.profile == "release" || *b.profile == "debug") << *b.profile;
  if (b.git_sha) {
    EXPECT_EQ(b.git_sha->size(), 12u);
  }
}

TEST(Diagnostics, EnrichmentOfFeaturesAndAbi) {
  struct Case {
    const char* name;
    std::optional<Texts> existing_features;
    std::optional<std::string> existing_abi;
    std::optional<Texts> features;
    std::optional<std::string> abi;
    std::optional<Texts> expected_features;
    std::optional<std::string> expected_abi;
  };
  // Feature rules: entries that are blank, including ones made only of Unicode white space, are
  // dropped, as are repeats; the rest are sorted by bytes, so "B" precedes "a" and the multi-byte
  // entry comes last. Entries are never trimmed. An empty or all-blank list leaves the existing
  // value, even an absent one, and any other list replaces it whole. A blank ABI keeps the
  // existing one; any other ABI is stored as given.
  const std::vector<Case> cases = {
      {"blank and repeated entries dropped, rest sorted", std::nullopt, std::nullopt,
       Texts{"preprocess", " ", "extension-module", "preprocess"}, std::nullopt,
       Texts{"extension-module", "preprocess"}, std::nullopt},
      {"the binding's features", std::nullopt, std::nullopt, Texts{"extension-module", "vexil", "preprocess"},
       std::string("mirel-abi3-py39"), Texts{"extension-module", "preprocess", "vexil"},
       std::string("mirel-abi3-py39")},
      {"byte-wise order", std::nullopt, std::nullopt, Texts{"b", "\xc3\xa9", "B", "a"}, std::nullopt,
       Texts{"B", "a", "b", "\xc3\xa9"}, std::nullopt},
      {"entries kept untrimmed", std::nullopt, std::nullopt, Texts{" x", "x"}, std::nullopt, Texts{" x", "x"},
       std::nullopt},
      {"empty list keeps existing", Texts{"old"}, std::nullopt, Texts{}, std::nullopt, Texts{"old"}, std::nullopt},
      {"blank-only list keeps existing", Texts{"old"}, std::nullopt, Texts{"  "}, std::nullopt, Texts{"old"},
       std::nullopt},
      {"blank-only list keeps absent", std::nullopt, std::nullopt, Texts{"  "}, std::nullopt, std::nullopt,
       std::nullopt},
      {"Unicode white space is blank", Texts{"old"}, std::nullopt,
       Texts{"\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8\x0b", "\xc2\x85"}, std::nullopt, Texts{"old"}, std::nullopt},
      {"new list replaces, not merges", Texts{"old", "z"}, std::nullopt, Texts{"new"}, std::nullopt, Texts{"new"},
       std::nullopt},
      {"blank ABI keeps existing", std::nullopt, std::string("abi-old"), std::nullopt, std::string("   "),
       std::nullopt, std::string("abi-old")},
      {"non-breaking space ABI keeps existing", std::nullopt, std::string("abi-old"), std::nullopt,
       std::string("\xc2\xa0"), std::nullopt, std::string("abi-old")},
      {"ABI stored untrimmed", std::nullopt, std::nullopt, std::nullopt, std::string(" abi "), std::nullopt,
       std::string(" abi ")},
      {"zero-width space is not white space", std::nullopt, std::nullopt, Texts{"\xe2\x80\x8b"}, std::nullopt,
       Texts{"\xe2\x80\x8b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Diagnostics d;
    d.build->features = c.existing_features;
    d.build->abi = c.existing_abi;
    enrich_diagnostics_build(d, c.features, c.abi);
    ASSERT_TRUE(d.build.has_value()) << c.name;
    EXPECT_EQ(d.build->features, c.expected_features) << c.name;
    EXPECT_EQ(d.build->abi, c.expected_abi) << c.name;
    // Enrichment must leave the compiler version exactly as the compile-time build gave it.
    EXPECT_EQ(d.build->compiler_version, BuildInfo::from_compile_time_env().compiler_version) << c.name;
  }
}

// An absent build is filled in from compile time. A build left with no fields set is dropped to
// absent. An empty build that gains features keeps only them, and git_dirty is not filled back in.
TEST(Diagnostics, EnrichmentAddsOrDropsTheBuild) {
  Diagnostics absent;
  absent.build.reset();
  enrich_diagnostics_build(absent, std::nullopt, std::nullopt);
  ASSERT_TRUE(absent.build.has_value());
  EXPECT_EQ(*absent.build, BuildInfo::from_compile_time_env());

  Diagnostics empty;
  empty.build = BuildInfo{};
  enrich_diagnostics_build(empty, std::nullopt, std::nullopt);
  EXPECT_FALSE(empty.build.has_value());

  Diagnostics filled;
  filled.build = BuildInfo{};
  enrich_diagnostics_build(filled, Texts{"f"}, std::nullopt);
  ASSERT_TRUE(filled.build.has_value());
  EXPECT_EQ(filled.build->features, Texts{"f"});
  EXPECT_FALSE(filled.build->git_dirty.has_value());
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // White space at either end is removed, multi-byte forms included, while spaces inside are kept.
  // Bytes that do not decode, alone or as a cut-off sequence, count as content and stop the trim.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\x0b\x0c\r", ""},
      {"\xc2\x85" "a" "\xe2\x80\x80", "a"},
      {"\xe1\x9a\x80 a b \xe2\x80\x8a", "a b"},
      {"\xe2\x80\xaf\xe2\x81\x9f" "x" "\xe3\x80\x80", "x"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},  // zero-width space has no White_Space
      {"\xff ", "\xff"},                 // invalid bytes are content
      {" \xe3\x80", "\xe3\x80"},         // a truncated sequence is content
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::trim_white_space(c.in), c.out) << c.in;
  // is_blank holds only when every character is white space, so one dot makes the text non-blank.
  EXPECT_TRUE(unicode::is_blank("\xc2\xa0\xe2\x80\xa9"));
  EXPECT_FALSE(unicode::is_blank("\xc2\xa0."));
}

}  // namespace
}  // namespace lunor
