// The chain's writing end; see audit_chain_writer.hpp.
#include "corvane/audit/audit_chain_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/logging/logging.hpp"
#include "corvane/call/principal.hpp"
#include "corvane/files/secure_files.hpp"
#include "corvane/logging/standing_notices.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {

// How many batches a turn writes past its own entry while more are queued.
constexpr int EXTRA_BATCHES = 8;

std::shared_ptr<spdlog::logger> logger() { return get_logger("corvane.audit_log"); }

[[noreturn]] void throw_append_failure(const fs::path& path, int error) {
  throw RuntimeError(fmt::format("Could not append to the audit log {}: {}.", path.string(),
                                 std::error_code(error, std::generic_category()).message()));
}

}  // namespace

// The week file being appended to, kept open between entries: opening,
// checking the last byte and closing for every entry cost more than the
// entry itself.
class AuditChainWriter::OpenWeekFile {
 public:
  // Appends whole lines to `path`; `line_ends` are the offsets in `lines`
  // where each line ends. `written` counts the bytes of `lines` that
  // reached the file, also when it throws: a write cut short (a full disk)
  // is cut back to the last whole line, so no torn line stays behind.
  void append(const fs::path& path, std::string_view lines, const std::vector<std::size_t>& line_ends,
              std::size_t& written) {
    written = 0;
    if (file_.get() >= 0 && !still_names_open_file(path)) file_.reset();
    if (file_.get() < 0) open(path);
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) fail(path, errno);
    // Where the lines begin: one writer appends, so the end is known.
    off_t at = st.st_size;
    if (needs_line_feed_) {
      std::size_t feed = 0;
      // On failure the line before stays torn, as it was, and nothing of
      // this batch is in; the next open checks the last byte again.
      if (const int error = write_all("\n", feed); error != 0) fail(path, error);
      needs_line_feed_ = false;
      ++at;
    }
    if (const int error = write_all(lines, written); error != 0) {
      std::size_t whole = 0;
      for (const std::size_t end : line_ends) {
        if (end <= written) whole = end;
      }
      if (whole != written) {
        if (::ftruncate(file_.get(), at + static_cast<off_t>(whole)) == 0) {
          written = whole;
        } else {
          // Not cut back: reopening checks the last byte and starts the
          // next entry on a line of its own.
          file_.reset();
        }
      }
      fail(path, error);
    }
  }

 private:
  [[noreturn]] static void fail(const fs::path& path, int error) { throw_append_failure(path, error); }

  // False when the file was renamed, removed or replaced since it was
  // opened: appending to the old one would lose the entries.
  bool still_names_open_file(const fs::path& path) const {
    if (path.native() != path_.native()) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }

  // 0, or the errno of the write that failed; `written` counts what went in.
  int write_all(std::string_view data, std::size_t& written) {
    while (written < data.size()) {
      const ssize_t n = ::write(file_.get(), data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      written += static_cast<std::size_t>(n);
    }
    return 0;
  }

  void open(const fs::path& path) {
    // The owner's alone, like its folder; one an older version left
    // readable by others is tightened as it opens.
    FileHandle file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) throw_append_failure(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw_append_failure(path, errno);
    if ((st.st_mode & 0077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(file.get(), 0600);
    bool needs_line_feed = false;
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(file.get(), &last, 1, st.st_size - 1) != 1) throw_append_failure(path, errno);
      needs_line_feed = last != '\n';
    }
    file_.reset(file.release());
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    needs_line_feed_ = needs_line_feed;
  }

  FileHandle file_;
  fs::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool needs_line_feed_ = false;
};

// One entry handed to the writer: serialised, waiting for its chain hashes.
struct AuditChainWriter::Append {
  enum State : int { QUEUED, WRITTEN, LEADING };

  Append(const fs::path& target, const AuditChainForm& form, AuditEntry& entry)
      : target(target), form(form), entry(entry) {}

  // Waits until the entry is written (or failed), or the writer's turn is
  // handed to it. Spins a little first: a batch takes microseconds, and a
  // sleep and wake-up cost more than that, most of all on a busy machine.
  State await() const {
    for (int spin = 0; spin < AWAIT_SPINS; ++spin) {
      if (const int now = state.load(std::memory_order_acquire); now != QUEUED) return static_cast<State>(now);
      std::this_thread::yield();
    }
    state.wait(QUEUED, std::memory_order_acquire);
    return static_cast<State>(state.load(std::memory_order_acquire));
  }

  void set(State next) {
    state.store(next, std::memory_order_release);
    state.notify_one();
  }

  static constexpr int AWAIT_SPINS = 64;

  const fs::path& target;
  const AuditChainForm& form;
  AuditEntry& entry;
  std::exception_ptr error;  // set by the writer before WRITTEN
  std::atomic<int> state{QUEUED};
};

AuditChainWriter::AuditChainWriter(std::string key, std::string last_hash, fs::path state_path,
                                   std::shared_ptr<AuditSummary> summary, std::shared_ptr<const Clock> clock,
                                   bool state_stale)
    : key_(std::move(key)),
      state_path_(std::move(state_path)),
      summary_(std::move(summary)),
      clock_(std::move(clock)),
      notice_key_("audit-log:" + state_path_.parent_path().string()),
      principal_id_(current_principal().id),
      last_hash_(std::move(last_hash)),
      week_file_(std::make_unique<OpenWeekFile>()),
      state_written_at_(clock_->monotonic()) {
  if (state_stale) persist_chain_state();
}

AuditChainWriter::~AuditChainWriter() {
  // Nothing records any more: no turn can be under way.
  if (state_dirty_) persist_chain_state();
}

void AuditChainWriter::append(const fs::path& target, const AuditChainForm& form, AuditEntry& entry) {
  // Shared with the writer, which may still signal it after this thread saw
  // its entry written and moved on.
  const auto append = std::make_shared<Append>(target, form, entry);
  bool leading = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(append);
    leading = !writing_;
    writing_ = true;
  }
  if (leading || append->await() == Append::LEADING) write_turn(*append);
  if (append->error) std::rethrow_exception(append->error);
}

void AuditChainWriter::write_turn(Append& own) {
  // The turn goes on for a few batches past this thread's own entry while
  // more are queued: this thread is running, and waking the next one costs
  // more than a batch, most of all on a busy machine.
  int batches_after_own = 0;
  for (;;) {
    std::vector<std::shared_ptr<Append>> batch;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || batches_after_own == EXTRA_BATCHES) break;
      batch.swap(queue_);
    }
    if (own.state.load(std::memory_order_relaxed) == Append::WRITTEN) ++batches_after_own;
    try {
      write_batch(batch);
    } catch (...) {
      // Only the HMAC or memory can fail here; the turn must still pass on.
      const auto error = std::current_exception();
      for (const auto& failed : batch) {
        if (!failed->error) failed->error = error;
      }
    }
    for (const auto& written : batch) written->set(Append::WRITTEN);
  }
  std::shared_ptr<Append> next;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      next = queue_.front();
    } else {
      // A close that came during this turn left the state to it.
      if (closed_ && state_dirty_) persist_chain_state();
      writing_ = false;
    }
  }
  if (next) next->set(Append::LEADING);
}

void AuditChainWriter::write_batch(const std::vector<std::shared_ptr<Append>>& batch) {
  std::size_t first = 0;
  while (first < batch.size()) {
    // A run of entries for one week file: chained in queue order, written at once.
    const fs::path& target = batch[first]->target;
    std::string lines;
    std::vector<std::size_t> line_ends;
    std::string chained = last_hash_;
    std::size_t end = first;
    for (; end < batch.size() && batch[end]->target.native() == target.native(); ++end) {
      AuditEntry& entry = batch[end]->entry;
      entry.prev_hash = chained;
      entry.entry_hash = hmac_sha256_hex(key_, batch[end]->form.canonical_text(chained));
      lines += batch[end]->form.line(entry.prev_hash, entry.entry_hash);
      line_ends.push_back(lines.size());
      chained = entry.entry_hash;
    }
    std::size_t written = 0;
    std::exception_ptr error;
    std::string reason;
    try {
      week_file_->append(target, lines, line_ends, written);
    } catch (const std::exception& e) {
      error = std::current_exception();
      reason = e.what();
    } catch (...) {
      error = std::current_exception();
    }
    // The chain advances over every line that reached the file whole, and
    // only over those.
    std::size_t lost = 0;
    for (std::size_t i = first; i < end; ++i) {
      if (line_ends[i - first] > written) {
        batch[i]->error = error;
        if (lost++ == 0 && !lost_since_) lost_since_ = batch[i]->entry.timestamp;
        continue;
      }
      last_hash_ = batch[i]->entry.entry_hash;
      summary_->add(batch[i]->entry);
      state_dirty_ = true;
    }
    note_losses(lost, written > 0 || !error, reason);
    first = end;
  }
  if (state_dirty_ && (closed_ || clock_->monotonic() - state_written_at_ >= CHAIN_STATE_INTERVAL_SECONDS)) {
    persist_chain_state();
  }
}

void AuditChainWriter::note_losses(std::size_t lost, bool wrote, const std::string& reason) {
  if (lost == 0) {
    // Written again: the person is told the gap has ended, in the log.
    if (wrote && lost_entries_ > 0) {
      logger()->warn("The audit log takes entries again; {} entr{} since {} are missing from it.", lost_entries_,
                     lost_entries_ == 1 ? "y" : "ies", *lost_since_);
      lost_entries_ = 0;
      lost_since_.reset();
      clear_notice(notice_key_);
    }
    return;
  }
  lost_entries_ += lost;
  std::string reason_text = reason.empty() ? std::string("the append failed") : reason;
  while (!reason_text.empty() && reason_text.back() == '.') reason_text.pop_back();
  raise_notice(notice_key_,
               fmt::format("The audit log has not been written since {} ({}): {} entr{} missing from it, while "
                           "the calls they record were served. Free some space on its disk (or make it writable); "
                           "this notice goes once an entry is written again.",
                           *lost_since_, reason_text, lost_entries_,
                           lost_entries_ == 1 ? "y is" : "ies are"),
               principal_id_);
}

void AuditChainWriter::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // With a turn under way, its writer writes the state when the turn ends.
  if (!writing_ && state_dirty_) persist_chain_state();
}

void AuditChainWriter::persist_chain_state() {
  // Cleared even when the write fails: the next try comes with the next
  // interval, not with every entry.
  state_dirty_ = false;
  state_written_at_ = clock_->monotonic();
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["last_hash"] = last_hash_;
  try {
    // Not forced to disk, like the week file's append: after a power cut the
    // week file is what the next start goes by.
    atomic_write_text(state_path_, dump_json(state), DEFAULT_FILE_MODE, DEFAULT_DIR_MODE,
                      Durability::Unsynced);
  } catch (const std::exception& error) {
    logger()->warn("Could not persist audit chain state at {}: {}", state_path_.string(), error.what());
  }
}

}  // namespace corvane
