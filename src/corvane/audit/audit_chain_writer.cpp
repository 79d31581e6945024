// The chain's writing end; see audit_chain_writer.hpp.
#include "corvane/audit/audit_chain_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "corvane/text/canonical_json.hpp"
#include "corvane/crypto_util.hpp"
#include "corvane/errors.hpp"
#include "corvane/files/file_handle.hpp"
#include "corvane/files/file_io_thread.hpp"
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

// The chain's end, the week file and the file thread that owns them:
// shared with the thread, so that a batch given up on can still land, and
// be accounted for, after the writer went.
struct AuditChainWriter::Chain {
  Chain(std::string last_hash, fs::path state_path, std::shared_ptr<AuditSummary> summary,
        std::shared_ptr<const Clock> clock)
      : state_path(std::move(state_path)),
        summary(std::move(summary)),
        clock(std::move(clock)),
        notice_key("audit-log:" + this->state_path.parent_path().string()),
        principal_id(current_principal().id),
        last_hash(std::move(last_hash)),
        state_written_at(this->clock->monotonic()) {}

  const fs::path state_path;
  const std::shared_ptr<AuditSummary> summary;
  const std::shared_ptr<const Clock> clock;
  const std::string notice_key;
  const std::string principal_id;  // whose log: the notice is theirs

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by the mutex.
  std::string last_hash;
  bool held = false;  // a batch or state given up on is still with the file thread
  bool state_held = false;  // that one is a replace of the state
  bool state_dirty = false;         // entries written since the state was
  bool state_queued = false;        // a replace of the state is queued
  double state_written_at = 0.0;    // clock's monotonic seconds
  std::size_t lost_entries = 0;     // since the last line written
  std::optional<std::string> lost_since;  // the first lost entry's timestamp
  std::deque<std::function<void()>> jobs;
  bool ending = false;  // the writer is gone: the thread ends once idle

  // The file thread's own.
  OpenWeekFile week_file;

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    changed.notify_all();
  }

  void run() {
    pthread_setname_np(pthread_self(), "audit-file");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !jobs.empty() || ending; });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Keeps the standing notice of lost entries: raised from the first line
  // lost until a line is written again. Under the mutex.
  // `unanswered`: the disk stopped answering rather than refused the line,
  // which no freed space mends.
  void note_losses(std::size_t lost, bool wrote, const std::string& reason, bool unanswered = false) {
    if (lost == 0) {
      // Written again: the person is told the gap has ended, in the log.
      if (wrote && lost_entries > 0) {
        logger()->warn("The audit log takes entries again; {} entr{} since {} are missing from it.", lost_entries,
                       lost_entries == 1 ? "y" : "ies", *lost_since);
        lost_entries = 0;
        lost_since.reset();
        clear_notice(notice_key);
      }
      return;
    }
    lost_entries += lost;
    std::string reason_text = reason.empty() ? std::string("the append failed") : reason;
    while (!reason_text.empty() && reason_text.back() == '.') reason_text.pop_back();
    const std::string advice = unanswered
                                   ? "Its disk stopped answering: check that disk, or the network share it is on"
                                   : "Free some space on its disk (or make it writable)";
    raise_notice(notice_key,
                 fmt::format("The audit log has not been written since {} ({}): {} entr{} missing from it, while "
                             "the calls they record were served. {}; this notice goes once an entry is written "
                             "again.",
                             *lost_since, reason_text, lost_entries, lost_entries == 1 ? "y is" : "ies are", advice),
                 principal_id);
  }
};

// A run of chained lines for one week file, handed to the file thread.
struct AuditChainWriter::Batch {
  fs::path target;
  std::string lines;
  std::vector<std::size_t> line_ends;
  std::vector<AuditEntry> entries;  // copies: a recording thread may have gone
  // Guarded by the chain's mutex.
  bool done = false;
  bool given_up = false;
  std::size_t written = 0;
  std::exception_ptr error;

  // On the file thread: appends the lines and moves the chain's end over
  // every line that reached the file whole, and only over those.
  void write(Chain& chain) {
    std::size_t appended = 0;
    std::exception_ptr failure;
    std::string reason;
    try {
      chain.week_file.append(target, lines, line_ends, appended);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      reason = e.what();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(chain.mutex);
    written = appended;
    error = failure;
    done = true;
    std::size_t whole = 0;
    for (std::size_t i = 0; i < entries.size() && line_ends[i] <= appended; ++i, ++whole) {
      chain.last_hash = entries[i].entry_hash;
      chain.summary->add(entries[i]);
      chain.state_dirty = true;
    }
    if (!given_up) {
      const std::size_t lost = entries.size() - whole;
      if (lost > 0 && !chain.lost_since) chain.lost_since = entries[whole].timestamp;
      chain.note_losses(lost, appended > 0 || !failure, reason);
    } else {
      // Counted lost when given up on; those that landed are in the file
      // after all, chained where they belong since nothing was chained
      // meanwhile.
      chain.held = false;
      chain.lost_entries -= std::min(whole, chain.lost_entries);
      logger()->warn("The audit log {} answered again: {} of {} entr{} given up on were written late.",
                     target.string(), whole, entries.size(), entries.size() == 1 ? "y" : "ies");
      if (chain.lost_entries == 0) {
        chain.lost_since.reset();
        clear_notice(chain.notice_key);
      } else {
        chain.note_losses(0, whole > 0, {});
      }
    }
    chain.changed.notify_all();
  }
};

AuditChainWriter::AuditChainWriter(std::string key, std::string last_hash, fs::path state_path,
                                   std::shared_ptr<AuditSummary> summary, std::shared_ptr<const Clock> clock,
                                   bool state_stale)
    : key_(std::move(key)),
      chain_(std::make_shared<Chain>(std::move(last_hash), std::move(state_path), std::move(summary),
                                     std::move(clock))) {
  // Detached: nothing may wait on a thread the kernel may never let go.
  std::thread([chain = chain_] { chain->run(); }).detach();
  if (state_stale) persist_chain_state(local_file_stall_limit());
}

AuditChainWriter::~AuditChainWriter() {
  // Nothing records any more: no turn can be under way.
  bool dirty = false;
  {
    std::lock_guard lock(chain_->mutex);
    dirty = chain_->state_dirty;
  }
  if (dirty) persist_chain_state(local_file_stall_limit());
  {
    std::lock_guard lock(chain_->mutex);
    chain_->ending = true;
  }
  chain_->changed.notify_all();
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
  bool persist = false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      next = queue_.front();
    } else {
      // A close that came during this turn left the state to it.
      persist = closed_;
      writing_ = false;
    }
  }
  if (persist) {
    bool dirty = false;
    {
      std::lock_guard lock(chain_->mutex);
      dirty = chain_->state_dirty;
    }
    if (dirty) persist_chain_state();
  }
  if (next) next->set(Append::LEADING);
}

void AuditChainWriter::write_batch(const std::vector<std::shared_ptr<Append>>& batch) {
  Chain& chain = *chain_;
  const auto limit = local_file_stall_limit();
  std::size_t first = 0;
  while (first < batch.size()) {
    // A run of entries for one week file: chained in queue order, written at once.
    const fs::path& target = batch[first]->target;
    std::size_t end = first;
    while (end < batch.size() && batch[end]->target.native() == target.native()) ++end;
    const auto run = std::make_shared<Batch>();
    {
      std::lock_guard lock(chain.mutex);
      if (chain.held) {
        // Chained on nothing: the end of the chain is still with the file
        // thread. Lost, like an entry a full disk refused.
        const auto error = std::make_exception_ptr(RuntimeError(fmt::format(
            "Could not append to the audit log {}: an earlier append to it has not ended (its disk does not "
            "answer).",
            target.string())));
        for (std::size_t i = first; i < end; ++i) batch[i]->error = error;
        if (!chain.lost_since) chain.lost_since = batch[first]->entry.timestamp;
        chain.note_losses(end - first, false, "its disk does not answer", true);
        first = end;
        continue;
      }
      run->target = target;
      std::string chained = chain.last_hash;
      for (std::size_t i = first; i < end; ++i) {
        AuditEntry& entry = batch[i]->entry;
        entry.prev_hash = chained;
        entry.entry_hash = hmac_sha256_hex(key_, batch[i]->form.canonical_text(chained));
        run->lines += batch[i]->form.line(entry.prev_hash, entry.entry_hash);
        run->line_ends.push_back(run->lines.size());
        run->entries.push_back(entry);
        chained = entry.entry_hash;
      }
    }
    chain.post([run, chain = chain_] { run->write(*chain); });
    std::unique_lock lock(chain.mutex);
    if (!chain.changed.wait_for(lock, limit, [&] { return run->done; })) {
      // The file thread goes on with it; what it writes later is chained
      // where it belongs, and nothing is chained until it ends.
      run->given_up = true;
      chain.held = true;
      const auto seconds = (limit.count() + 999) / 1000;
      const auto error = std::make_exception_ptr(RuntimeError(fmt::format(
          "Could not append to the audit log {}: its disk gave nothing for {} seconds.", target.string(), seconds)));
      for (std::size_t i = first; i < end; ++i) batch[i]->error = error;
      if (!chain.lost_since) chain.lost_since = batch[first]->entry.timestamp;
      chain.note_losses(end - first, false, fmt::format("its disk gave nothing for {} seconds", seconds), true);
      first = end;
      continue;
    }
    for (std::size_t i = first; i < end; ++i) {
      if (run->line_ends[i - first] > run->written) {
        batch[i]->error = run->error ? run->error
                                     : std::make_exception_ptr(RuntimeError("Could not append to the audit log."));
      }
    }
    first = end;
  }
  bool persist = false;
  {
    std::lock_guard lock(chain.mutex);
    persist = chain.state_dirty &&
              (closed_ || chain.clock->monotonic() - chain.state_written_at >= CHAIN_STATE_INTERVAL_SECONDS);
  }
  if (persist) persist_chain_state(limit);
}

void AuditChainWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // With a turn under way, its writer writes the state when the turn ends.
    if (writing_) return;
  }
  bool dirty = false;
  {
    std::lock_guard lock(chain_->mutex);
    dirty = chain_->state_dirty;
  }
  if (dirty) persist_chain_state(local_file_stall_limit());
}

void AuditChainWriter::persist_chain_state(std::chrono::milliseconds wait) {
  Chain& chain = *chain_;
  {
    std::lock_guard lock(chain.mutex);
    // Cleared even when the write fails: the next try comes with the next
    // interval, not with every entry.
    chain.state_dirty = false;
    chain.state_written_at = chain.clock->monotonic();
    // One queued replace writes the newest end when it runs.
    if (!chain.state_queued) {
      chain.state_queued = true;
      chain.jobs.push_back([chain = chain_] {
        nlohmann::ordered_json state = nlohmann::ordered_json::object();
        {
          std::lock_guard lock(chain->mutex);
          state["last_hash"] = chain->last_hash;
        }
        try {
          // Not forced to disk, like the week file's append: after a power
          // cut the week file is what the next start goes by.
          atomic_write_text(chain->state_path, dump_json(state), DEFAULT_FILE_MODE, DEFAULT_DIR_MODE,
                            Durability::Unsynced);
        } catch (const std::exception& error) {
          logger()->warn("Could not persist audit chain state at {}: {}", chain->state_path.string(), error.what());
        }
        std::lock_guard lock(chain->mutex);
        chain->state_queued = false;
        if (chain->state_held) {
          chain->state_held = false;
          chain->held = false;
        }
        chain->changed.notify_all();
      });
    }
  }
  chain.changed.notify_all();
  if (wait.count() <= 0) return;
  std::unique_lock lock(chain.mutex);
  // A file thread held by a batch would not get to it: no wait then.
  if (chain.held) return;
  if (!chain.changed.wait_for(lock, wait, [&] { return !chain.state_queued; })) {
    // Held like a batch: nothing is chained until the file thread is free.
    chain.held = true;
    chain.state_held = true;
    logger()->warn("Could not persist audit chain state at {}: its disk gave nothing for {} seconds.",
                   chain.state_path.string(), (wait.count() + 999) / 1000);
  }
}

}  // namespace corvane
