#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint_support.hpp"
#include "core/text.hpp"

namespace lunor {
namespace {

using namespace lunor::testing;

// A fresh directory, removed with its contents afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/lunor-checkpoint-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    for (const auto& name : entries()) {
      const std::string p = path_ + "/" + name;
      if (::unlink(p.c_str()) != 0) ::rmdir(p.c_str());
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
  bool has_temp_file() const {
    for (const auto& n : entries()) {
      if (n.rfind(".tmp", 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string error_of(const Status& st) { return st.ok() ? std::string("ok") : st.error().message(); }

TEST(CheckpointPath, SplitsIntoDirectoryAndFileName) {
  struct Case {
    std::string path;
    std::string directory;
    std::optional<std::string> file_name;
  };
  const Case cases[] = {
      {"state/cusum.json", "state", "cusum.json"},
      {"cusum.json", ".", "cusum.json"},
      {"./cusum.json", ".", "cusum.json"},
      {"/cusum.json", "/", "cusum.json"},
      {"//cusum.json", "/", "cusum.json"},
      {"a//b/./c.json", "a//b", "c.json"},
      {"a/./b", "a", "b"},
      {"state/cusum.json/", "state", "cusum.json"},
      {"state/cusum.json/.", "state", "cusum.json"},
      {"/abs/dir/cp", "/abs/dir", "cp"},
      {"state/..", ".", std::nullopt},
      {"..", ".", std::nullopt},
      {".", ".", std::nullopt},
      {"./", ".", std::nullopt},
      {"/", ".", std::nullopt},
      {"", ".", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CheckpointPath split = split_checkpoint_path(c.path);
    EXPECT_EQ(split.file_name, c.file_name);
    if (c.file_name) {
      EXPECT_EQ(split.directory, c.directory);
    }
  }
}

template <class K>
class CheckpointFileRoundTrip : public ::testing::Test {};
using Kinds = ::testing::Types<BocpdKind, CusumKind, PageHinkleyKind>;
TYPED_TEST_SUITE(CheckpointFileRoundTrip, Kinds);

TYPED_TEST(CheckpointFileRoundTrip, SavedFileLoadsAndContinuesIdentically) {
  using K = TypeParam;
  const TempDir dir;
  const std::string path = dir / "cp.json";
  // An older file with looser permissions is replaced completely.
  put(path, std::string(5000, 'x'));
  ::chmod(path.c_str(), 0644);
  for (PayloadCodec codec : {PayloadCodec::Prax, PayloadCodec::Json}) {
    SCOPED_TRACE(std::string(payload_codec_name(codec)));
    auto original = K::make();
    feed(original, stream(300, 5));
    const auto envelope = K::save_file(original, path, codec);
    ASSERT_TRUE(envelope.ok()) << envelope.error().display();
    EXPECT_EQ(slurp(path), *encode_checkpoint_envelope(*envelope));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    EXPECT_FALSE(dir.has_temp_file());

    auto restored = K::make();
    const Status loaded = K::load_file(restored, path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    const auto rest = stream(100, 6, 300);
    EXPECT_EQ(feed(restored, rest), feed(original, rest));
  }
}

TEST(CheckpointFile, AFailureAtEachStepLeavesOldOrNewFileAndNoTemporary) {
  const TempDir dir;
  const std::string path = dir / "cp.json";
  const std::string old_text = "old checkpoint";
  const std::string new_text(20000, 'n');
  struct Case {
    CheckpointWriteStep step;
    std::string context;
    bool target_in_message;
    bool new_in_place;
  };
  const Case cases[] = {
      {CheckpointWriteStep::CreateTemp, "failed creating checkpoint temp file", false, false},
      {CheckpointWriteStep::Write, "failed writing checkpoint temp file", true, false},
      {CheckpointWriteStep::FsyncTemp, "failed fsync on checkpoint temp file", true, false},
      {CheckpointWriteStep::Rename, "failed renaming checkpoint temp file", true, false},
      {CheckpointWriteStep::OpenDirectory, "failed opening checkpoint parent directory", false, true},
      {CheckpointWriteStep::FsyncDirectory, "failed fsync on checkpoint parent directory", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    put(path, old_text);
    CheckpointWriteFaults faults;
    faults.fail_at = c.step;
    faults.error = EIO;
    const Status st = write_checkpoint_file_atomic(path, span_of(new_text), faults);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::ResourceLimit);
    const std::string shown = c.target_in_message ? path : dir.path();
    const std::string expected = c.context + " '" + shown + "': " + os_error_text(EIO);
    EXPECT_EQ(st.error().message().rfind(expected, 0), 0u) << st.error().message();
    EXPECT_EQ(slurp(path), c.new_in_place ? new_text : old_text);
    EXPECT_FALSE(dir.has_temp_file());
  }
  EXPECT_EQ(os_error_text(EIO), "Input/output error (os error 5)");
}

TEST(CheckpointFile, ShortAndInterruptedWritesStillWriteEverything) {
  const TempDir dir;
  const std::string path = dir / "cp.json";
  std::string text;
  for (int i = 0; i < 1000; ++i) text += std::to_string(i) + ",";
  CheckpointWriteFaults faults;
  faults.max_write_chunk = 7;
  faults.interrupted_writes = 3;
  ASSERT_TRUE(write_checkpoint_file_atomic(path, span_of(text), faults).ok());
  EXPECT_EQ(slurp(path), text);
  ASSERT_TRUE(write_checkpoint_file_atomic(path, span_of("")).ok());
  EXPECT_EQ(slurp(path), "");
  EXPECT_FALSE(dir.has_temp_file());
}

TEST(CheckpointFile, RefusedTargets) {
  const TempDir dir;
  const std::string missing_dir = dir / "absent";
  const std::string missing = missing_dir + "/cp.json";
  const Status no_dir = write_checkpoint_file_atomic(missing, span_of("x"));
  const std::string create_prefix =
      "failed creating checkpoint temp file '" + missing_dir + "': No such file or directory (os error 2) at path \"" +
      missing_dir + "/.tmp";
  EXPECT_EQ(error_of(no_dir).rfind(create_prefix, 0), 0u) << error_of(no_dir);
  EXPECT_TRUE(dir.entries().empty());

  const std::string subdir = dir / "sub";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  const std::string occupied = dir / "sub/inner";
  ASSERT_EQ(::mkdir(occupied.c_str(), 0700), 0);
  put(occupied + "/keep", "k");
  const Status onto_dir = write_checkpoint_file_atomic(occupied, span_of("x"));
  EXPECT_EQ(error_of(onto_dir).rfind("failed renaming checkpoint temp file '" + occupied + "': ", 0), 0u)
      << error_of(onto_dir);
  DIR* d = ::opendir(subdir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(".tmp", 0), 0u);
  ::closedir(d);
  ::unlink((occupied + "/keep").c_str());
  ::rmdir(occupied.c_str());

  const std::string dotdot = dir / "sub/..";
  EXPECT_EQ(error_of(write_checkpoint_file_atomic(dotdot, span_of("x"))),
            "checkpoint path '" + dotdot + "' must include a file name");
  EXPECT_EQ(error_of(write_checkpoint_file_atomic("", span_of("x"))), "checkpoint path '' must include a file name");

  // A NUL would cut the path short at the system call.
  const std::string with_nul = dir / std::string("cp\0.json", 8);
  const Status nul = write_checkpoint_file_atomic(with_nul, span_of("x"));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(nul.error().message(), "checkpoint path '" + dir.path() + "/cp\\0.json' must not contain a NUL character");
  EXPECT_FALSE(read_checkpoint_file(with_nul).ok());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
  ::rmdir(subdir.c_str());
}

TEST(CheckpointFile, BareFileNamesGoToTheCurrentDirectory) {
  const TempDir dir;
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const Status st = write_checkpoint_file_atomic("cp.json", span_of("bare"));
  const Status dotted = write_checkpoint_file_atomic("./cp2.json", span_of("dotted"));
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_TRUE(st.ok()) << error_of(st);
  EXPECT_TRUE(dotted.ok()) << error_of(dotted);
  EXPECT_EQ(slurp(dir / "cp.json"), "bare");
  EXPECT_EQ(slurp(dir / "cp2.json"), "dotted");
}

// A detector with some history, to show that failed file loads leave it be.
template <class K>
void expect_file_load_refused(const std::string& path, const std::string& error_prefix) {
  auto d = K::make();
  feed(d, stream(50, 1));
  const auto before = d.save_state();
  const Status st = K::load_file(d, path);
  EXPECT_EQ(error_of(st).rfind(error_prefix, 0), 0u) << error_of(st);
  EXPECT_EQ(d.save_state(), before);
}

TEST(CheckpointFile, RefusedFilesLeaveTheDetectorUnchanged) {
  const TempDir dir;
  expect_file_load_refused<CusumKind>(dir / "none.json",
                                      "failed reading checkpoint file '" + dir / "none.json" +
                                          "': No such file or directory (os error 2)");
  put(dir / "empty.json", "");
  expect_file_load_refused<CusumKind>(dir / "empty.json", "checkpoint envelope JSON parse failed: EOF while parsing");

  auto cusum = CusumKind::make();
  feed(cusum, stream(80, 2));
  ASSERT_TRUE(save_cusum_checkpoint_file(cusum, dir / "cusum.json", PayloadCodec::Prax).ok());
  expect_file_load_refused<PageHinkleyKind>(dir / "cusum.json",
                                            "checkpoint detector mismatch: expected='page_hinkley', found='cusum'");
  expect_file_load_refused<BocpdKind>(dir / "cusum.json",
                                      "checkpoint detector mismatch: expected='bocpd', found='cusum'");
  const auto state_only = load_state_from_checkpoint_file(dir / "cusum.json", "bocpd");
  ASSERT_FALSE(state_only.ok());
  EXPECT_EQ(state_only.error().message(), "checkpoint detector mismatch: expected='bocpd', found='cusum'");

  // A torn file (cut short) fails as a whole.
  const std::string text = slurp(dir / "cusum.json");
  put(dir / "torn.json", text.substr(0, text.size() / 2));
  expect_file_load_refused<CusumKind>(dir / "torn.json", "checkpoint envelope JSON parse failed: ");
}

TEST(CheckpointFile, LegacyFilesAndSingleReadLoads) {
  const TempDir dir;
  auto source = BocpdKind::make();
  feed(source, stream(120, 4));
  const Bytes payload = *encode_state_payload(source.save_state(), PayloadCodec::Json);
  char crc[16];
  std::snprintf(crc, sizeof crc, "0x%08x", payload_crc32(payload));
  put(dir / "legacy.json",
      text::format(R"({"schema_version":0,"detector_id":"bocpd","engine_version":"old","created_at_ns":1,)"
                   R"("payload_crc32":"{}","payload_codec":"json","payload":{}})",
                   crc, text_of(payload)));
  auto d = BocpdKind::make();
  ASSERT_TRUE(load_bocpd_checkpoint_file(d, dir / "legacy.json").ok());
  EXPECT_EQ(d.save_state(), source.save_state());

  // One read: the state checked by the caller is the state loaded.
  const auto envelope = read_checkpoint_file(dir / "legacy.json");
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->engine_fingerprint, "old");
  const auto state = load_state_from_checkpoint_envelope(*envelope, "bocpd");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, source.save_state());
  auto e = BocpdKind::make();
  ASSERT_TRUE(load_bocpd_checkpoint(e, *envelope).ok());
  EXPECT_EQ(e.save_state(), *state);
  EXPECT_EQ(*load_state_from_checkpoint_file(dir / "legacy.json", "bocpd"), *state);
}

}  // namespace
}  // namespace lunor
