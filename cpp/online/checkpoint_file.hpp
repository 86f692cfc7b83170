// Checkpoint files: exactly the bytes of one encoded envelope, written
// atomically (a new temporary file beside the target, flushed, renamed over
// the target, then the directory flushed) so that a reader sees the old
// complete file or the new one, never a mixture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "online/checkpoint.hpp"

namespace lunor {

// A checkpoint path split into the directory its temporary file goes to and
// the file name; no file name for "", a root, ".", or a path ending in "..".
struct CheckpointPath {
  std::string directory;
  std::optional<std::string> file_name;
};
CheckpointPath split_checkpoint_path(std::string_view path);

// ResourceLimit "{context} '{path}': {system text}".
LunorError io_resource_error(std::string_view context, std::string_view path, std::string_view system_text);
// The platform's text for an errno value, with " (os error N)".
std::string os_error_text(int error);

// Opens the directory read-only, flushes it to the device, closes it.
Status sync_parent_directory(const std::string& directory);

// The steps of an atomic write, for tests that make one of them fail.
enum class CheckpointWriteStep { CreateTemp, Write, FsyncTemp, Rename, OpenDirectory, FsyncDirectory };
struct CheckpointWriteFaults {
  // The step that fails, with this errno.
  std::optional<CheckpointWriteStep> fail_at;
  int error = 5;  // EIO
  // Each write call hands over at most this many bytes (0: all at once).
  std::size_t max_write_chunk = 0;
  // This many write calls are interrupted (EINTR) before any succeeds.
  int interrupted_writes = 0;
};

// Writes `bytes` to `target` atomically. The temporary file is removed on
// every failure before the rename; a failure to flush the directory is
// reported although the new file is already in place.
Status write_checkpoint_file_atomic(std::string_view target, std::span<const std::uint8_t> bytes);
Status write_checkpoint_file_atomic(std::string_view target, std::span<const std::uint8_t> bytes,
                                    const CheckpointWriteFaults& faults);

// Temporary files are named ".tmp" + six random letters and digits + "." +
// the writer's process id + "." + the target's tag: the target's file name,
// or, when that would make the name too long for the file system, its first
// 224 bytes + "~" + eight hexadecimal digits of a hash of the whole name.
std::string checkpoint_temp_tag(std::string_view file_name);
// The writer's process id when `name` is a temporary file name of the
// target with this tag, else none.
std::optional<long> checkpoint_temp_writer(std::string_view name, std::string_view tag);
// Removes the temporary files of the target with this tag in `directory`
// whose writer process no longer exists (a writer killed before its rename);
// never those of this process or of a live one. Failures are ignored.
void remove_stale_checkpoint_temps(const std::string& directory, std::string_view tag);

// The largest checkpoint file a detector accepts, fixed by what its state
// can hold (run lengths up to max_run_length + 1 for BOCPD, pending events
// up to the late-data buffer) at the widest form of every value, in either
// payload codec, with room for the envelope's texts and JSON white space.
struct CheckpointFileLimit {
  std::string_view detector_id;
  std::uint64_t max_bytes = 0;
};
CheckpointFileLimit checkpoint_file_limit(const BocpdDetector& detector);
CheckpointFileLimit checkpoint_file_limit(const CusumDetector& detector);
CheckpointFileLimit checkpoint_file_limit(const PageHinkleyDetector& detector);

// The whole file, read once. Only a regular file is read (a FIFO or device
// is refused without blocking or reading it), and one larger than the limit
// is refused before it is read.
Result<std::string> read_checkpoint_file_bytes(std::string_view path, const CheckpointFileLimit& limit);
// The whole file, read once and decoded into a checked envelope; load it
// with the load_*_checkpoint functions so checks and load see the same read.
Result<CheckpointEnvelope> read_checkpoint_file(std::string_view path, const CheckpointFileLimit& limit);

// Save: the envelope as the matching save_*_checkpoint makes it, encoded and
// written atomically; the envelope written is returned.
Result<CheckpointEnvelope> save_bocpd_checkpoint_file(const BocpdDetector& detector, std::string_view path,
                                                      PayloadCodec codec);
Result<CheckpointEnvelope> save_cusum_checkpoint_file(const CusumDetector& detector, std::string_view path,
                                                      PayloadCodec codec);
Result<CheckpointEnvelope> save_page_hinkley_checkpoint_file(const PageHinkleyDetector& detector,
                                                             std::string_view path, PayloadCodec codec);

// Load: read, decode, then the matching load_*_checkpoint with all its checks.
Status load_bocpd_checkpoint_file(BocpdDetector& detector, std::string_view path);
Status load_cusum_checkpoint_file(CusumDetector& detector, std::string_view path);
Status load_page_hinkley_checkpoint_file(PageHinkleyDetector& detector, std::string_view path);

// The BOCPD state a file holds, decoded but neither validated nor loaded;
// the file may be as large as `detector` accepts.
Result<BocpdState> load_state_from_checkpoint_file(const BocpdDetector& detector, std::string_view path,
                                                   std::string_view expected_detector_id);

}  // namespace lunor
