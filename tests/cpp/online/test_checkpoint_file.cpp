/*
 * Tests for writing and reading detector checkpoint files: splitting a target path, atomic
 * replacement through a temporary file beside the target, failures injected at each write step,
 * removal of leftover temporaries whose writer has exited, and size limits on reads. TempDir gives
 * each test a private directory under /tmp and empties it afterwards, while slurp and put read and
 * write whole files. Typed suites repeat the round-trip and limit checks for the three detector
 * kinds in Kinds. Some tests change process state (umask, current directory, a forked child) and
 * restore it before their assertions.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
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
  // mkdtemp rewrites the six X characters in place and creates the directory with mode 0700. On
  // failure the test is recorded as failed and path_ falls back to /tmp, so a null pointer never
  // reaches the std::string.
  TempDir() {
    // This must be a writable array, not a string literal, because mkdtemp changes it.
    char pattern[] = "/tmp/lunor-checkpoint-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = made != nullptr ? made : "/tmp";
  }
  // Cleanup goes one level deep: each entry is first unlinked as a file and, if that fails,
  // removed as an empty directory. Tests that create nonempty subdirectories empty them themselves
  // before this runs.
  ~TempDir() {
    for (const auto& name : entries()) {
      const std::string p = path_ + "/" + name;
      if (::unlink(p.c_str()) != 0) ::rmdir(p.c_str());
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Names come in readdir order, which is unspecified, so comparisons with more than one expected
  // name sort the list first.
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
  // rfind with start position 0 checks only the prefix: ".tmpAb3dE9.4242.cp.json" counts as a
  // temporary, "cp.json.tmp" does not.
  bool has_temp_file() const {
    for (const auto& n : entries()) {
      if (n.rfind(".tmp", 0) == 0) return true;
    }
    return false;
  }

 private:
  std::string path_;
};

// Reads the file in binary mode. A file that cannot be opened yields an empty string, not an
// error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file. The temporary stream is flushed and closed at the end of the
// statement, so the content is on disk before the next line runs.
void put(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Views the characters as bytes without copying, so the span is valid only while the viewed string
// lives. String literals, as in span_of("x"), live for the whole program.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Mapping success to "ok" makes a prefix check against an expected error fail visibly instead of
// reading an error that is not there.
std::string error_of(const Status& st) { return st.ok() ? std::string("ok") : st.error().message(); }

// Trailing slashes and "." components are dropped, and a bare name gets "." as its directory.
// Repeated slashes inside the directory are kept as written, so "a//b/./c.json" gives "a//b".
// Paths ending in "..", paths that are only "." or "/", and the empty path give no file name.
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
    // The directory is compared only when there is a file name. Paths without one are refused by
    // the writer, as RefusedTargets shows.
    if (c.file_name) {
      EXPECT_EQ(split.directory, c.directory);
    }
  }
}

// An empty fixture, so each typed test runs once for every kind in Kinds.
template <class K>
class CheckpointFileRoundTrip : public ::testing::Test {};
using Kinds = ::testing::Types<BocpdKind, CusumKind, PageHinkleyKind>;
TYPED_TEST_SUITE(CheckpointFileRoundTrip, Kinds);

// The 5000-byte file with mode 0644 must be replaced outright. No old bytes may follow the new
// envelope, and the mode must be 0600 reduced by the umask, not the old mode.
TYPED_TEST(CheckpointFileRoundTrip, SavedFileLoadsAndContinuesIdentically) {
  using K = TypeParam;
  const TempDir dir;
  const std::string path = dir / "cp.json";
  // An older file with looser permissions is replaced completely.
  put(path, std::string(5000, 'x'));
  ::chmod(path.c_str(), 0644);
  // Both codecs write to the same path, so the Json pass overwrites the file the Prax pass left.
  for (PayloadCodec codec : {PayloadCodec::Prax, PayloadCodec::Json}) {
    SCOPED_TRACE(std::string(payload_codec_name(codec)));
    auto original = K::make();
    feed(original, stream(300, 5));
    const auto envelope = K::save_file(original, path, codec);
    ASSERT_TRUE(envelope.ok()) << envelope.error().display();
    // The file holds exactly the encoded envelope that the save returned, byte for byte.
    EXPECT_EQ(slurp(path), *encode_checkpoint_envelope(*envelope));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so the next line puts the old value back. With a
    // umask of 022, the expected mode is 0600 & ~022 = 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
    EXPECT_FALSE(dir.has_temp_file());

    auto restored = K::make();
    const Status loaded = K::load_file(restored, path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    // Both detectors receive the same further samples, so equal outputs show the restored state
    // behaves like the saved one.
    const auto rest = stream(100, 6, 300);
    EXPECT_EQ(feed(restored, rest), feed(original, rest));
  }
}

// Failures up to and including the rename leave the old file intact. Failures after it, when
// opening or fsyncing the parent directory, find the new file already in place. Messages quote the
// target for the write, fsync and rename steps, and the directory for temp creation and the
// directory steps. Every injected EIO is reported as ResourceLimit.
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
    // The old text is rewritten each round because the directory-step cases leave the new text
    // behind.
    put(path, old_text);
    CheckpointWriteFaults faults;
    faults.fail_at = c.step;
    faults.error = EIO;
    const Status st = write_checkpoint_file_atomic(path, span_of(new_text), faults);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), ErrorKind::ResourceLimit);
    const std::string shown = c.target_in_message ? path : dir.path();
    const std::string expected = c.context + " '" + shown + "': " + os_error_text(EIO);
    // Only the prefix is compared, since the message can go on; later tests read the temporary's
    // path from its tail.
    EXPECT_EQ(st.error().message().rfind(expected, 0), 0u) << st.error().message();
    EXPECT_EQ(slurp(path), c.new_in_place ? new_text : old_text);
    EXPECT_FALSE(dir.has_temp_file());
  }
  // Pins the text that the expected messages above are built from.
  EXPECT_EQ(os_error_text(EIO), "Input/output error (os error 5)");
}

// Each write moves at most 7 bytes, and the first writes are interrupted. The text "0,1,...,999,"
// is 20 + 270 + 3600 = 3890 bytes, so at least 556 writes are needed to finish it.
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
  // Without injected faults, an empty payload replaces the earlier content with an empty file, and
  // no temporary stays.
  ASSERT_TRUE(write_checkpoint_file_atomic(path, span_of("")).ok());
  EXPECT_EQ(slurp(path), "");
  EXPECT_FALSE(dir.has_temp_file());
}

// With the parent directory missing, creating the temporary fails with ENOENT. The message names
// the missing directory and then the attempted ".tmp" path inside it, and nothing is created in
// dir.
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
  // A directory holding a file stands at the target path, so creating and writing the temporary
  // succeed but the rename step fails.
  const std::string occupied = dir / "sub/inner";
  ASSERT_EQ(::mkdir(occupied.c_str(), 0700), 0);
  put(occupied + "/keep", "k");
  const Status onto_dir = write_checkpoint_file_atomic(occupied, span_of("x"));
  EXPECT_EQ(error_of(onto_dir).rfind("failed renaming checkpoint temp file '" + occupied + "': ", 0), 0u)
      << error_of(onto_dir);
  // After the failed rename, no entry beside the target may still start with ".tmp".
  DIR* d = ::opendir(subdir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(".tmp", 0), 0u);
  ::closedir(d);
  ::unlink((occupied + "/keep").c_str());
  ::rmdir(occupied.c_str());

  // "sub/.." has no file name, so the write is refused before touching the file system. The path
  // is quoted as given.
  const std::string dotdot = dir / "sub/..";
  EXPECT_EQ(error_of(write_checkpoint_file_atomic(dotdot, span_of("x"))),
            "checkpoint path '" + dotdot + "' must include a file name");
  EXPECT_EQ(error_of(write_checkpoint_file_atomic("", span_of("x"))), "checkpoint path '' must include a file name");

  // A NUL would cut the path short at the system call.
  const std::string with_nul = dir / std::string("cp\0.json", 8);
  // The string was built with an explicit length of 8, so the NUL stays inside it. The message
  // shows it as \0, and the kind is InvalidInput, unlike the ResourceLimit of I/O failures.
  // Reading is refused as well, and since only "sub" remains, neither call created anything.
  const Status nul = write_checkpoint_file_atomic(with_nul, span_of("x"));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(nul.error().message(), "checkpoint path '" + dir.path() + "/cp\\0.json' must not contain a NUL character");
  EXPECT_FALSE(read_checkpoint_file(with_nul, checkpoint_file_limit(CusumKind::make())).ok());
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"sub"});
  ::rmdir(subdir.c_str());
}

// The process moves into dir so that bare and "./" names resolve there. The previous directory is
// restored before any EXPECT, so a failing check cannot leave the process inside a directory that
// TempDir then deletes.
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
  // Fifty samples give the detector history. Comparing save_state before and after the call shows
  // that a refused load changed nothing.
  auto d = K::make();
  feed(d, stream(50, 1));
  const auto before = d.save_state();
  const Status st = K::load_file(d, path);
  EXPECT_EQ(error_of(st).rfind(error_prefix, 0), 0u) << error_of(st);
  EXPECT_EQ(d.save_state(), before);
}

// The refusals cover a missing file (an OS error), an empty file (JSON end of input), and a cusum
// checkpoint offered to other kinds (expected id first, found id second). A file cut to half its
// length fails to parse as a whole.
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
  // Loading only the state still checks the detector id, with the same message as a full load.
  const auto state_only = load_state_from_checkpoint_file(BocpdKind::make(), dir / "cusum.json", "bocpd");
  ASSERT_FALSE(state_only.ok());
  EXPECT_EQ(state_only.error().message(), "checkpoint detector mismatch: expected='bocpd', found='cusum'");

  // A torn file (cut short) fails as a whole.
  const std::string text = slurp(dir / "cusum.json");
  put(dir / "torn.json", text.substr(0, text.size() / 2));
  expect_file_load_refused<CusumKind>(dir / "torn.json", "checkpoint envelope JSON parse failed: ");
}

// A schema_version 0 envelope is written by hand. Its payload is the Json-coded state, placed in
// the document as raw JSON rather than quoted, with a CRC field that matches it.
TEST(CheckpointFile, LegacyFilesAndSingleReadLoads) {
  const TempDir dir;
  auto source = BocpdKind::make();
  feed(source, stream(120, 4));
  const Bytes payload = *encode_state_payload(source.save_state(), PayloadCodec::Json);
  char crc[16];
  // "0x%08x" always gives 10 characters, for example 0x00001a2b, which with the terminating NUL
  // fits in 16.
  std::snprintf(crc, sizeof crc, "0x%08x", payload_crc32(payload));
  put(dir / "legacy.json",
      text::format(R"({"schema_version":0,"detector_id":"bocpd","engine_version":"old","created_at_ns":1,)"
                   R"("payload_crc32":"{}","payload_codec":"json","payload":{}})",
                   crc, text_of(payload)));
  auto d = BocpdKind::make();
  ASSERT_TRUE(load_bocpd_checkpoint_file(d, dir / "legacy.json").ok());
  EXPECT_EQ(d.save_state(), source.save_state());

  // One read: the state checked by the caller is the state loaded.
  const auto envelope = read_checkpoint_file(dir / "legacy.json", checkpoint_file_limit(d));
  ASSERT_TRUE(envelope.ok());
  // The old engine_version field is read into engine_fingerprint.
  EXPECT_EQ(envelope->engine_fingerprint, "old");
  const auto state = load_state_from_checkpoint_envelope(*envelope, "bocpd");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, source.save_state());
  auto e = BocpdKind::make();
  // Loading from the envelope already read applies the very state the caller inspected, with no
  // second read of the file.
  ASSERT_TRUE(load_bocpd_checkpoint(e, *envelope).ok());
  EXPECT_EQ(e.save_state(), *state);
  // Reading the same file by path gives the same state as the envelope.
  EXPECT_EQ(*load_state_from_checkpoint_file(e, dir / "legacy.json", "bocpd"), *state);
}

// ---- temporary files ------------------------------------------------------------------

// The pid of a process that has exited and been reaped.
long dead_pid() {
  // The child exits at once with _exit, skipping exit handlers and test teardown. waitpid reaps
  // it, so the pid names no process unless the system reuses it.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<long>(pid);
}

// A temporary name is ".tmp", a six-character letter-and-digit field, ".", the writer's pid in
// decimal, ".", and then exactly the tag. The prefix is case-sensitive, and five characters or a
// '-' in the field are refused. The pid must be positive, without leading zeros, and at most
// 2147483647. Any extra component or suffix gives nullopt.
TEST(CheckpointTempNames, NameTheirTargetAndTheirWriter) {
  struct Case {
    std::string name;
    std::string tag;
    std::optional<long> writer;
  };
  const Case cases[] = {
      {".tmpAb3dE9.4242.cp.json", "cp.json", 4242},
      {".tmpzzzzzz.2147483647.cp.json", "cp.json", INT_MAX},
      {".tmpAb3dE9.4242.cp.json", "cp", std::nullopt},
      {".tmpAb3dE9.4242.cp", "cp.json", std::nullopt},
      {".tmpAb3dE9.4242.cp.json.bak", "cp.json", std::nullopt},
      {".tmpAb3dE9.4242.x.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE.4242.cp.json", "cp.json", std::nullopt},
      {".tmpAb3d-9.4242.cp.json", "cp.json", std::nullopt},
      {".TMPAb3dE9.4242.cp.json", "cp.json", std::nullopt},
      // 0 and negative numbers would address process groups.
      {".tmpAb3dE9.0.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9.-1.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9.04242.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9.2147483648.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9.12345678901.cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9..cp.json", "cp.json", std::nullopt},
      {".tmpAb3dE9", "cp.json", std::nullopt},
      {"cp.json", "cp.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.tag);
    EXPECT_EQ(checkpoint_temp_writer(c.name, c.tag), c.writer);
  }
}

// Names of up to 233 characters are kept. Longer ones become 224 leading characters, '~', and 8
// more characters that differ between different names and repeat for the same name. Then ".tmp"
// (4) + 6 + "." + a pid of up to 10 digits + "." is 22 characters, and 22 + 233 = 255.
TEST(CheckpointTempNames, LongTargetNamesGetAShortenedDistinctTag) {
  EXPECT_EQ(checkpoint_temp_tag("cp.json"), "cp.json");
  const std::string fits(233, 'a');
  EXPECT_EQ(checkpoint_temp_tag(fits), fits);
  const std::string a = std::string(250, 'a') + "-1";
  const std::string b = std::string(250, 'a') + "-2";
  const std::string tag_a = checkpoint_temp_tag(a);
  EXPECT_EQ(tag_a.size(), 233u);
  EXPECT_EQ(tag_a.substr(0, 224), a.substr(0, 224));
  EXPECT_EQ(tag_a[224], '~');
  EXPECT_NE(tag_a, checkpoint_temp_tag(b));
  EXPECT_EQ(tag_a, checkpoint_temp_tag(a));

  // The longest file name the file system takes is still a target.
  const TempDir dir;
  // A 255-character target still saves, because its temporary uses the shortened tag. Only the
  // target remains afterwards.
  const std::string longest(255, 'c');
  ASSERT_TRUE(write_checkpoint_file_atomic(dir / longest, span_of("long")).ok());
  EXPECT_EQ(slurp(dir / longest), "long");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{longest});
}

TEST(CheckpointFile, TemporariesCarryTheTargetAndTheWritersPid) {
  const TempDir dir;
  const std::string path = dir / "sub.cp";
  CheckpointWriteFaults faults;
  faults.fail_at = CheckpointWriteStep::Write;
  const Status st = write_checkpoint_file_atomic(path, span_of("x"), faults);
  ASSERT_FALSE(st.ok());
  // The failed write names its temporary file.
  const std::string& message = st.error().message();
  const std::size_t at = message.find("at path \"");
  ASSERT_NE(at, std::string::npos) << message;
  // The message ends with at path "<temp>". Adding 9 skips those nine characters, and the length
  // size - at - 10 also drops the closing quote.
  const std::string temp = message.substr(at + 9, message.size() - at - 10);
  ASSERT_EQ(temp.rfind(dir.path() + "/", 0), 0u) << temp;
  // The temporary's name, taken relative to dir, parses with the target's tag to this process's
  // own pid.
  EXPECT_EQ(checkpoint_temp_writer(temp.substr(dir.path().size() + 1), "sub.cp"), static_cast<long>(::getpid()));
}

// A save removes only regular files whose names are temporaries of exactly "cp.json" and whose pid
// has exited, here AAAAAA and BBBBBB. Live or own pids, other tags, a directory, a symbolic link,
// a name without a pid and unrelated files all stay.
TEST(CheckpointFile, ASaveRemovesOnlyTemporariesOfItsTargetWhoseWriterIsGone) {
  const TempDir dir;
  const long dead = dead_pid();
  // The parent process outlives this test, so its pid stands for a writer that is still running.
  const long live = static_cast<long>(::getppid());
  const long self = static_cast<long>(::getpid());
  const auto temp = [](std::string_view random, long pid, std::string_view tag) {
    return text::format(".tmp{}.{}.{}", random, pid, tag);
  };
  enum class Kind { File, Directory, Link };
  struct Entry {
    std::string name;
    Kind kind;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {temp("AAAAAA", dead, "cp.json"), Kind::File, false},
      {temp("BBBBBB", dead, "cp.json"), Kind::File, false},
      {temp("CCCCCC", live, "cp.json"), Kind::File, true},  // another writer, still running
      {temp("DDDDDD", self, "cp.json"), Kind::File, true},  // another thread of this process
      {temp("EEEEEE", dead, "other.json"), Kind::File, true},
      {temp("FFFFFF", dead, "cp.json.bak"), Kind::File, true},
      {temp("GGGGGG", dead, "cp.json"), Kind::Directory, true},
      {temp("HHHHHH", dead, "cp.json"), Kind::Link, true},
      {".tmpIIIIII", Kind::File, true},
      {text::format("cp.json.{}", dead), Kind::File, true},
      {"victim", Kind::File, true},
  };
  for (const Entry& e : entries) {
    const std::string p = dir / e.name;
    switch (e.kind) {
      case Kind::File:
        put(p, "left over");
        break;
      case Kind::Directory:
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        break;
      case Kind::Link:
        // The link points at victim; since victim's content must survive, the cleanup may neither
        // follow the link nor remove what it points to.
        ASSERT_EQ(::symlink((dir / "victim").c_str(), p.c_str()), 0);
        break;
    }
  }
  ASSERT_TRUE(write_checkpoint_file_atomic(dir / "cp.json", span_of("new")).ok());
  std::vector<std::string> expected = {"cp.json"};
  for (const Entry& e : entries) {
    if (e.stays) expected.push_back(e.name);
  }
  std::vector<std::string> found = dir.entries();
  // Both lists are sorted because readdir order is unspecified.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(slurp(dir / "victim"), "left over");
  EXPECT_EQ(slurp(dir / "cp.json"), "new");
  ::rmdir((dir / temp("GGGGGG", dead, "cp.json")).c_str());
}

// ---- reading ----------------------------------------------------------------------------

template <class K>
class CheckpointFileLimits : public ::testing::Test {};
TYPED_TEST_SUITE(CheckpointFileLimits, Kinds);

// Only regular files are read. A FIFO without a writer is refused without blocking, and a link to
// /dev/zero is judged by what it points to. A directory fails with EISDIR from the OS, and one
// byte over max_bytes is refused by its size. A file of exactly max_bytes is read and then fails
// as JSON.
TYPED_TEST(CheckpointFileLimits, OnlyRegularFilesWithinTheLimitAreRead) {
  using K = TypeParam;
  const TempDir dir;
  const CheckpointFileLimit limit = checkpoint_file_limit(K::make());
  ASSERT_EQ(limit.detector_id, K::id);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_link = dir / "zero";
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string over = dir / "over";
  const std::string at_limit = dir / "at_limit";
  put(over, "");
  put(at_limit, "");
  // Sparse: the sizes cost no disk space.
  ASSERT_EQ(::truncate(over.c_str(), static_cast<off_t>(limit.max_bytes + 1)), 0);
  // Both files hold only zero bytes, which is not valid envelope text.
  ASSERT_EQ(::truncate(at_limit.c_str(), static_cast<off_t>(limit.max_bytes)), 0);
  const auto reading = [](const std::string& p) { return "failed reading checkpoint file '" + p + "': "; };
  struct Case {
    std::string path;
    std::string error_prefix;
  };
  const Case cases[] = {
      // Opening a FIFO that has no writer must not wait for one.
      {fifo, reading(fifo) + "not a regular file (FIFO)"},
      {"/dev/zero", reading("/dev/zero") + "not a regular file (character device)"},
      {zero_link, reading(zero_link) + "not a regular file (character device)"},
      {sub, reading(sub) + "Is a directory (os error 21)"},
      {over, reading(over) + text::format("{} bytes exceeds the largest {} checkpoint this detector can load "
                                          "({} bytes)",
                                          limit.max_bytes + 1, K::id, limit.max_bytes)},
      // At the limit the file is read, and fails as the text it holds.
      {at_limit, "checkpoint envelope JSON parse failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expect_file_load_refused<K>(c.path, c.error_prefix);
    const auto bytes = read_checkpoint_file_bytes(c.path, limit);
    // Only the file at the limit yields bytes. Every other case fails with ResourceLimit and the
    // same prefix the full load gave.
    ASSERT_EQ(bytes.ok(), c.path == at_limit);
    if (!bytes.ok()) {
      EXPECT_EQ(bytes.error().kind(), ErrorKind::ResourceLimit);
      EXPECT_EQ(bytes.error().message().rfind(c.error_prefix, 0), 0u) << bytes.error().message();
    } else {
      EXPECT_EQ(bytes->size(), limit.max_bytes);
    }
  }
  ::unlink(fifo.c_str());
  ::rmdir(sub.c_str());
}

// The largest state the detector can hold, every value at a long text form:
// it saves within the limit in both codecs, so no checkpoint the detector
// writes is ever refused for its size.
template <class K>
void fill_to_capacity(typename K::Detector& d) {
  // big and long_double are used for every counter and double below, so each value takes a long
  // decimal form.
  constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 1;
  constexpr double long_double = -1.7976931348623157e+308;
  auto s = d.save_state();
  s.t = big;
  s.watermark_ns = std::numeric_limits<std::int64_t>::min() + 1;
  s.late_data = LateDataCounters{big, big, big, big, big, big};
  s.next_arrival_seq = big;
  s.alert_gate = AlertGateState{AlertPolicy{0.12345678901234567, 1.2345678901234567e-300, big, big}, false, big - 1};
  // The late-data buffer is filled to its configured maximum number of items.
  s.pending_events.assign(d.config().late_data.max_buffer_items,
                          PendingEvent{long_double, std::numeric_limits<std::int64_t>::min(), big});
  if constexpr (std::is_same_v<typename K::Detector, BocpdDetector>) {
    // Run data holds max_run_length + 1 entries; for example, a max_run_length of 10 gives 11
    // entries.
    const std::size_t runs = d.config().max_run_length + 1;
    s.log_run_probs.assign(runs, -2.2250738585072014e-308);
    s.run_stats.assign(runs, GaussianStats{big, long_double, 1.2345678901234567e-300});
  } else if constexpr (std::is_same_v<typename K::Detector, CusumDetector>) {
    s.score = long_double;
    s.steps_since_alert = big;
  } else {
    s.n = big;
    s.running_mean = long_double;
    s.cumulative_sum = -0.000012345678901234567;
    s.cumulative_min = long_double;
    s.steps_since_alert = big;
  }
  // The filled state is loaded back, so checkpoint_file_limit and the saves below see the detector
  // at this size.
  d.load_state(s);
}

// The full state is saved in each codec. The file's size must not exceed max_bytes, and the
// limited read must accept it.
TYPED_TEST(CheckpointFileLimits, TheLargestStateFitsInEitherCodec) {
  using K = TypeParam;
  const TempDir dir;
  auto d = K::make();
  fill_to_capacity<K>(d);
  const CheckpointFileLimit limit = checkpoint_file_limit(d);
  for (PayloadCodec codec : {PayloadCodec::Prax, PayloadCodec::Json}) {
    SCOPED_TRACE(std::string(payload_codec_name(codec)));
    const std::string path = dir / "full.json";
    ASSERT_TRUE(K::save_file(d, path, codec).ok());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), limit.max_bytes);
    EXPECT_TRUE(read_checkpoint_file(path, limit).ok());
  }
}

// The limit rises with what the configuration lets the detector hold. A max_run_length of 10 gives
// less than 1000, and adding a late-data buffer to the second raises it again.
TEST(CheckpointFileLimits, GrowWithWhatTheDetectorCanHold) {
  BocpdConfig small;
  small.max_run_length = 10;
  BocpdConfig large = small;
  large.max_run_length = 1000;
  BocpdConfig buffering_large = large;
  buffering_large.late_data = LateDataPolicy::buffer_within_window(10, 100, OverflowPolicy::Error);
  const std::uint64_t a = checkpoint_file_limit(make_detector<BocpdDetector>(small)).max_bytes;
  const std::uint64_t b = checkpoint_file_limit(make_detector<BocpdDetector>(large)).max_bytes;
  const std::uint64_t c = checkpoint_file_limit(make_detector<BocpdDetector>(buffering_large)).max_bytes;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  const auto cusum = [](LateDataPolicy policy) {
    return checkpoint_file_limit(make_detector<CusumDetector>(cusum_config(0.0, 4.0, 0.0, policy))).max_bytes;
  };
  // For cusum, a reorder buffer raises the limit above the reject policy, which holds no pending
  // events.
  EXPECT_LT(cusum(LateDataPolicy::reject()), cusum(LateDataPolicy::reorder_by_timestamp(10, 5, OverflowPolicy::Error)));
  // A buffer too large to count saturates instead of wrapping around.
  EXPECT_EQ(cusum(LateDataPolicy::reorder_by_timestamp(10, std::numeric_limits<std::size_t>::max(),
                                                       OverflowPolicy::Error)),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace lunor
