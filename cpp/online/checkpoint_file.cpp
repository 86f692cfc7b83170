#include "online/checkpoint_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "core/checked.hpp"
#include "core/text.hpp"

namespace lunor {

namespace {

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;
constexpr std::string_view kTempChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Longest file name the file systems take (NAME_MAX), and the longest tag
// that leaves room for ".tmp", the six characters and ".{pid}." (a pid has
// at most ten digits).
constexpr std::size_t kMaxFileName = 255;
constexpr std::size_t kMaxTempTag = kMaxFileName - (4 + 6 + 1 + 10 + 1);

// A NUL would silently cut the path short at the system call.
Status check_no_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  std::string shown;
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return LunorError::invalid_input(text::format("checkpoint path '{}' must not contain a NUL character", shown));
}

class WriteSteps {
 public:
  explicit WriteSteps(const CheckpointWriteFaults& faults) : faults_(faults) {}

  // -1 with errno set when the step is to fail.
  bool injected(CheckpointWriteStep step) const {
    if (faults_.fail_at != step) return false;
    errno = faults_.error;
    return true;
  }

  // Creates ".tmp" + six random letters and digits + ".{pid}.{tag}" in
  // `directory` exclusively with mode 0600, drawing a new name while the
  // name is taken.
  int create_temp(const std::string& directory, std::string_view tag, std::string& temp_path) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
    const std::string suffix = text::format(".{}.{}", static_cast<long>(::getpid()), tag);
    for (int attempt = 0; attempt < 1024; ++attempt) {
      std::string name(kTempPrefix);
      for (std::size_t i = 0; i < kTempRandomChars; ++i) name += kTempChars[pick(rng)];
      name += suffix;
      temp_path = directory == "/" ? "/" + name : directory + "/" + name;
      if (injected(CheckpointWriteStep::CreateTemp)) return -1;
      const int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
  }

  // Writes everything, resuming after short writes and interruptions.
  bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (injected(CheckpointWriteStep::Write)) return false;
      std::size_t chunk = bytes.size() - done;
      if (faults_.max_write_chunk != 0 && chunk > faults_.max_write_chunk) chunk = faults_.max_write_chunk;
      ssize_t n = 0;
      if (interrupted_ < faults_.interrupted_writes) {
        ++interrupted_;
        errno = EINTR;
        n = -1;
      } else {
        n = ::write(fd, bytes.data() + done, chunk);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        errno = EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    // An empty payload still passes through the write step.
    return !(bytes.empty() && injected(CheckpointWriteStep::Write));
  }

  bool fsync_file(int fd) const { return !injected(CheckpointWriteStep::FsyncTemp) && ::fsync(fd) == 0; }
  bool rename_over(const std::string& from, const std::string& to) const {
    return !injected(CheckpointWriteStep::Rename) && ::rename(from.c_str(), to.c_str()) == 0;
  }
  Status sync_directory(const std::string& directory) const {
    if (injected(CheckpointWriteStep::OpenDirectory)) {
      return io_resource_error("failed opening checkpoint parent directory", directory, os_error_text(errno));
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_resource_error("failed opening checkpoint parent directory", directory, os_error_text(errno));
    if (injected(CheckpointWriteStep::FsyncDirectory) || ::fsync(fd) != 0) {
      const int error = errno;
      ::close(fd);
      return io_resource_error("failed fsync on checkpoint parent directory", directory, os_error_text(error));
    }
    ::close(fd);
    return {};
  }

 private:
  const CheckpointWriteFaults& faults_;
  int interrupted_ = 0;
};

std::string_view file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// 32-bit FNV-1a: a stable short stand-in for a long file name.
std::uint32_t name_hash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (const char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

bool is_temp_char(char c) { return kTempChars.find(c) != std::string_view::npos; }

// ---- the largest checkpoint file ------------------------------------------------------

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// The longest JSON form of a double: a sign, seventeen significant digits
// and a three-digit exponent (24 characters).
constexpr double kWidestDouble = -2.2250738585072014e-308;
// The envelope writes each payload byte as up to three digits and a comma.
constexpr std::uint64_t kEnvelopeCharsPerPayloadByte = 4;
// JSON allows white space between any two tokens; a file formatted by a
// tool or by hand (legacy envelopes carry a JSON payload as raw JSON text)
// may take this many times the compact size.
constexpr std::uint64_t kWhiteSpaceFactor = 4;
// The envelope's own members: the detector id, the fingerprint (free text
// of another engine build) and members a reader skips.
constexpr std::uint64_t kEnvelopeAllowance = 64 * 1024;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return checked::mul(a, b).value_or(kU64Max); }

// Every field at its widest: counters and times at their extremes, an
// unarmed gate with a last alert, doubles at their longest text.
template <class State>
State widest_state(State s) {
  s.t = kU64Max;
  s.watermark_ns = kI64Min;
  s.late_data = LateDataCounters{kU64Max, kU64Max, kU64Max, kU64Max, kU64Max, kU64Max};
  s.next_arrival_seq = kU64Max;
  s.alert_gate = AlertGateState{AlertPolicy{kWidestDouble, kWidestDouble, kU64Max, kU64Max}, false, kU64Max};
  return s;
}

constexpr PendingEvent kWidestPending{kWidestDouble, kI64Min, kU64Max};

template <class State>
std::uint64_t encoded_size(const State& s, PayloadCodec codec) {
  const Result<Bytes> bytes = encode_state_payload(s, codec);
  if (!bytes.ok()) invariant_failure("the widest checkpoint state must encode: " + bytes.error().display());
  return bytes->size();
}

// A payload's size as base + runs * per_run + pending * per_pending bytes,
// an upper bound for every state of the detector kind in one codec.
struct PayloadGrowth {
  std::uint64_t base = 0;
  std::uint64_t per_run = 0;
  std::uint64_t per_pending = 0;

  std::uint64_t bound(std::uint64_t runs, std::uint64_t pending) const {
    return checked::saturating_add(checked::saturating_add(base, saturating_mul(runs, per_run)),
                                   saturating_mul(pending, per_pending));
  }
};

// Measured from the encoders themselves: the empty lists, then the growth
// from one element to two (which includes the separator).
template <class State, class AddRun>
PayloadGrowth measure_growth(const State& widest, PayloadCodec codec, AddRun add_run) {
  PayloadGrowth g;
  g.base = encoded_size(widest, codec);
  State one = widest;
  State two = widest;
  add_run(one);
  add_run(two);
  add_run(two);
  g.per_run = encoded_size(two, codec) - encoded_size(one, codec);
  one = widest;
  two = widest;
  one.pending_events.assign(1, kWidestPending);
  two.pending_events.assign(2, kWidestPending);
  g.per_pending = encoded_size(two, codec) - encoded_size(one, codec);
  return g;
}

template <class State, class AddRun>
std::uint64_t file_bound(const State& widest, AddRun add_run, std::uint64_t runs, std::uint64_t pending) {
  std::uint64_t payload = 0;
  for (const PayloadCodec codec : {PayloadCodec::Json, PayloadCodec::Prax}) {
    payload = std::max(payload, measure_growth(widest, codec, add_run).bound(runs, pending));
  }
  const std::uint64_t text = saturating_mul(saturating_mul(payload, kEnvelopeCharsPerPayloadByte), kWhiteSpaceFactor);
  return checked::saturating_add(text, kEnvelopeAllowance);
}

std::uint64_t pending_capacity(const LateDataPolicy& policy) {
  return policy.buffers() ? static_cast<std::uint64_t>(policy.max_buffer_items) : 0;
}

constexpr auto kNoRuns = [](auto&) {};

std::string at_path(int error, const std::string& temp_path) {
  return text::format("{} at path \"{}\"", os_error_text(error), temp_path);
}

template <class Detector, class Save>
Result<CheckpointEnvelope> save_file(const Detector& detector, std::string_view path, PayloadCodec codec, Save save) {
  LUNOR_TRY(validate_checkpoint_state_schema_version(kCheckpointStateSchemaVersion));
  LUNOR_ASSIGN(CheckpointEnvelope envelope, save(detector, codec));
  LUNOR_ASSIGN(const std::string text, encode_checkpoint_envelope(envelope));
  LUNOR_TRY(write_checkpoint_file_atomic(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return envelope;
}

template <class Detector, class Load>
Status load_file(Detector& detector, std::string_view path, Load load) {
  LUNOR_ASSIGN(const CheckpointEnvelope envelope, read_checkpoint_file(path, checkpoint_file_limit(detector)));
  return load(detector, envelope);
}

}  // namespace

CheckpointPath split_checkpoint_path(std::string_view path) {
  CheckpointPath out{".", std::nullopt};
  std::string_view rest = path;
  // Drop trailing separators and "." components (a leading "." of a
  // relative path is a component of its own and stays).
  while (true) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.") {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  if (rest.empty() || rest == "/" || rest == ".") return out;
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last == "..") return out;
  out.file_name = std::string(last);
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash + 1);
  while (true) {
    if (parent.size() > 1 && parent.back() == '/') {
      parent.remove_suffix(1);
    } else if (parent.size() >= 2 && parent.substr(parent.size() - 2) == "/.") {
      parent.remove_suffix(1);
    } else {
      break;
    }
  }
  if (!parent.empty()) out.directory = std::string(parent);
  return out;
}

std::string os_error_text(int error) {
  return text::format("{} (os error {})", std::strerror(error), error);
}

LunorError io_resource_error(std::string_view context, std::string_view path, std::string_view system_text) {
  return LunorError::resource_limit(text::format("{} '{}': {}", context, path, system_text));
}

std::string checkpoint_temp_tag(std::string_view file_name) {
  if (file_name.size() <= kMaxTempTag) return std::string(file_name);
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", name_hash(file_name));
  return text::format("{}~{}", file_name.substr(0, kMaxTempTag - 9), std::string_view(hash, 8));
}

std::optional<long> checkpoint_temp_writer(std::string_view name, std::string_view tag) {
  if (!name.starts_with(kTempPrefix)) return std::nullopt;
  name.remove_prefix(kTempPrefix.size());
  if (name.size() < kTempRandomChars + 1) return std::nullopt;
  if (!std::all_of(name.begin(), name.begin() + kTempRandomChars, is_temp_char)) return std::nullopt;
  name.remove_prefix(kTempRandomChars);
  if (name.front() != '.') return std::nullopt;
  name.remove_prefix(1);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.substr(dot + 1) != tag) return std::nullopt;
  const std::string_view digits = name.substr(0, dot);
  // A positive pid without leading zeros: 0 and negative values would make
  // kill() address process groups.
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid > INT_MAX) return std::nullopt;
  return pid;
}

void remove_stale_checkpoint_temps(const std::string& directory, std::string_view tag) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  const long self = static_cast<long>(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<long> writer = checkpoint_temp_writer(entry->d_name, tag);
    // Another thread of this process may be writing the same target.
    if (!writer || *writer == self) continue;
    if (::kill(static_cast<pid_t>(*writer), 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

CheckpointFileLimit checkpoint_file_limit(const BocpdDetector& detector) {
  const BocpdConfig& config = detector.config();
  BocpdState widest = widest_state(BocpdState{});
  const auto add_run = [](BocpdState& s) {
    s.log_run_probs.push_back(kWidestDouble);
    s.run_stats.emplace_back(GaussianStats{kU64Max, kWidestDouble, kWidestDouble});
  };
  const std::uint64_t runs = checked::saturating_add<std::uint64_t>(config.max_run_length, 1);
  return {kBocpdCheckpointId, file_bound(widest, add_run, runs, pending_capacity(config.late_data))};
}

CheckpointFileLimit checkpoint_file_limit(const CusumDetector& detector) {
  CusumState widest = widest_state(CusumState{});
  widest.score = kWidestDouble;
  widest.steps_since_alert = kU64Max;
  return {kCusumCheckpointId, file_bound(widest, kNoRuns, 0, pending_capacity(detector.config().late_data))};
}

CheckpointFileLimit checkpoint_file_limit(const PageHinkleyDetector& detector) {
  PageHinkleyState widest = widest_state(PageHinkleyState{});
  widest.n = kU64Max;
  widest.running_mean = kWidestDouble;
  widest.cumulative_sum = kWidestDouble;
  widest.cumulative_min = kWidestDouble;
  widest.steps_since_alert = kU64Max;
  return {kPageHinkleyCheckpointId, file_bound(widest, kNoRuns, 0, pending_capacity(detector.config().late_data))};
}

Status sync_parent_directory(const std::string& directory) {
  static const CheckpointWriteFaults none;
  return WriteSteps(none).sync_directory(directory);
}

Status write_checkpoint_file_atomic(std::string_view target, std::span<const std::uint8_t> bytes) {
  return write_checkpoint_file_atomic(target, bytes, CheckpointWriteFaults{});
}

Status write_checkpoint_file_atomic(std::string_view target, std::span<const std::uint8_t> bytes,
                                    const CheckpointWriteFaults& faults) {
  LUNOR_TRY(check_no_nul(target));
  const CheckpointPath split = split_checkpoint_path(target);
  if (!split.file_name) {
    return LunorError::invalid_input(text::format("checkpoint path '{}' must include a file name", target));
  }
  const std::string target_path(target);
  const std::string tag = checkpoint_temp_tag(*split.file_name);
  // Temporaries of writers killed before their rename would otherwise stay
  // for good; clear them first, before this write needs the space.
  remove_stale_checkpoint_temps(split.directory, tag);
  WriteSteps steps(faults);
  std::string temp_path;
  const int fd = steps.create_temp(split.directory, tag, temp_path);
  if (fd < 0) {
    return io_resource_error("failed creating checkpoint temp file", split.directory, at_path(errno, temp_path));
  }
  // Until the rename the temporary file is ours to remove.
  const auto abandon = [&](LunorError error) -> Status {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return error;
  };
  if (!steps.write_all(fd, bytes)) {
    return abandon(io_resource_error("failed writing checkpoint temp file", target_path, at_path(errno, temp_path)));
  }
  if (!steps.fsync_file(fd)) {
    return abandon(io_resource_error("failed fsync on checkpoint temp file", target_path, os_error_text(errno)));
  }
  if (!steps.rename_over(temp_path, target_path)) {
    return abandon(io_resource_error("failed renaming checkpoint temp file", target_path, os_error_text(errno)));
  }
  ::close(fd);
  return steps.sync_directory(split.directory);
}

Result<std::string> read_checkpoint_file_bytes(std::string_view path, const CheckpointFileLimit& limit) {
  LUNOR_TRY(check_no_nul(path));
  const std::string p(path);
  const auto refuse = [&](std::string_view why) { return io_resource_error("failed reading checkpoint file", p, why); };
  const auto fail = [&](int error) { return refuse(os_error_text(error)); };
  const auto too_large = [&](std::string_view size) {
    return refuse(text::format("{} bytes exceeds the largest {} checkpoint this detector can load ({} bytes)", size,
                               limit.detector_id, limit.max_bytes));
  };
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // the type is then taken from the opened descriptor itself.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(text::format("not a regular file ({})", file_type_name(st.st_mode)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit.max_bytes) return too_large(text::format("{}", size));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  // A file that grows after the size check is still read only up to the
  // limit: one byte past it is enough to refuse it.
  const std::uint64_t cap = limit.max_bytes == std::numeric_limits<std::uint64_t>::max() ? limit.max_bytes
                                                                                          : limit.max_bytes + 1;
  char buf[1 << 16];
  while (out.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit.max_bytes) return too_large(text::format("more than {}", limit.max_bytes));
  return out;
}

Result<CheckpointEnvelope> read_checkpoint_file(std::string_view path, const CheckpointFileLimit& limit) {
  LUNOR_ASSIGN(const std::string bytes, read_checkpoint_file_bytes(path, limit));
  return decode_checkpoint_envelope(bytes);
}

Result<CheckpointEnvelope> save_bocpd_checkpoint_file(const BocpdDetector& detector, std::string_view path,
                                                      PayloadCodec codec) {
  return save_file(detector, path, codec, &save_bocpd_checkpoint);
}
Result<CheckpointEnvelope> save_cusum_checkpoint_file(const CusumDetector& detector, std::string_view path,
                                                      PayloadCodec codec) {
  return save_file(detector, path, codec, &save_cusum_checkpoint);
}
Result<CheckpointEnvelope> save_page_hinkley_checkpoint_file(const PageHinkleyDetector& detector,
                                                             std::string_view path, PayloadCodec codec) {
  return save_file(detector, path, codec, &save_page_hinkley_checkpoint);
}

Status load_bocpd_checkpoint_file(BocpdDetector& detector, std::string_view path) {
  return load_file(detector, path, &load_bocpd_checkpoint);
}
Status load_cusum_checkpoint_file(CusumDetector& detector, std::string_view path) {
  return load_file(detector, path, &load_cusum_checkpoint);
}
Status load_page_hinkley_checkpoint_file(PageHinkleyDetector& detector, std::string_view path) {
  return load_file(detector, path, &load_page_hinkley_checkpoint);
}

Result<BocpdState> load_state_from_checkpoint_file(const BocpdDetector& detector, std::string_view path,
                                                   std::string_view expected_detector_id) {
  LUNOR_ASSIGN(const CheckpointEnvelope envelope, read_checkpoint_file(path, checkpoint_file_limit(detector)));
  return load_state_from_checkpoint_envelope(envelope, expected_detector_id);
}

}  // namespace lunor
