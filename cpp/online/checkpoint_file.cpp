#include "online/checkpoint_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/text.hpp"

namespace lunor {

namespace {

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

  // Creates ".tmp" + six random letters and digits in `directory`
  // exclusively with mode 0600, drawing a new name while the name is taken.
  int create_temp(const std::string& directory, std::string& temp_path) {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    for (int attempt = 0; attempt < 1024; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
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
  LUNOR_ASSIGN(const CheckpointEnvelope envelope, read_checkpoint_file(path));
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
  WriteSteps steps(faults);
  std::string temp_path;
  const int fd = steps.create_temp(split.directory, temp_path);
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

Result<std::string> read_checkpoint_file_bytes(std::string_view path) {
  LUNOR_TRY(check_no_nul(path));
  const std::string p(path);
  const auto fail = [&](int error) { return io_resource_error("failed reading checkpoint file", p, os_error_text(error)); };
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<CheckpointEnvelope> read_checkpoint_file(std::string_view path) {
  LUNOR_ASSIGN(const std::string bytes, read_checkpoint_file_bytes(path));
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

Result<BocpdState> load_state_from_checkpoint_file(std::string_view path, std::string_view expected_detector_id) {
  LUNOR_ASSIGN(const CheckpointEnvelope envelope, read_checkpoint_file(path));
  return load_state_from_checkpoint_envelope(envelope, expected_detector_id);
}

}  // namespace lunor
