/*
 * Builds a record's build description from texts fixed at compile time and merges a binding's
 * features and ABI tag into it.
 */
#include "core/diagnostics.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"

// Texts the build system fixes (cmake/build_info.cmake); an empty text leaves
// its field absent.
#ifndef LUNOR_GIT_SHA
#define LUNOR_GIT_SHA ""
#endif
#ifndef LUNOR_COMPILER_VERSION
#define LUNOR_COMPILER_VERSION ""
#endif
#ifndef LUNOR_TARGET_TRIPLE
#define LUNOR_TARGET_TRIPLE ""
#endif
#ifndef LUNOR_PROFILE
#define LUNOR_PROFILE ""
#endif

namespace lunor {
namespace {

// Empty or white-space-only text leaves the field absent.
std::optional<std::string> build_text(std::string_view text) {
  if (unicode::is_blank(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

BuildInfo BuildInfo::from_compile_time_env() {
  BuildInfo b;
  b.git_sha = build_text(LUNOR_GIT_SHA);
  // No build text supplies this flag, so it is always false here.
  b.git_dirty = false;
  b.compiler_version = build_text(LUNOR_COMPILER_VERSION);
  b.target_triple = build_text(LUNOR_TARGET_TRIPLE);
  b.profile = build_text(LUNOR_PROFILE);
  return b;
}

bool BuildInfo::all_absent() const noexcept {
  return !git_sha && !git_dirty && !compiler_version && !target_triple && !profile && !features && !abi;
}

void enrich_diagnostics_build(Diagnostics& diagnostics, std::optional<std::vector<std::string>> features,
                              std::optional<std::string> abi) {
  // The existing build is moved out and the field cleared; it is set again only if some field
  // remains present.
  BuildInfo build = diagnostics.build ? std::move(*diagnostics.build) : BuildInfo::from_compile_time_env();
  diagnostics.build.reset();
  if (features) {
    std::vector<std::string> kept;
    for (auto& f : *features) {
      if (!unicode::is_blank(f)) kept.push_back(std::move(f));
    }
    // std::string orders by unsigned byte value.
    std::sort(kept.begin(), kept.end());
    // unique drops only adjacent repeats, hence the sort first: {"b", " ", "a", "b"} becomes {"a",
    // "b"}.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // If every entry was blank, the build keeps the features it had.
    if (!kept.empty()) build.features = std::move(kept);
  }
  if (abi && !unicode::is_blank(*abi)) build.abi = std::move(*abi);
  if (!build.all_absent()) diagnostics.build = std::move(build);
}

}  // namespace lunor
