// stalling_fs BACKING MOUNTPOINT: mounts BACKING at MOUNTPOINT, passing every
// call through, until it receives SIGUSR1; from then on every call on the
// mount blocks, as a network share or FUSE mount that stops answering
// does. SIGUSR2 instead holds only the calls that change something (create,
// write, rename, chmod and the like), reads passing through, as a disk that
// stops taking writes does; SIGHUP makes it answer again, the held calls
// going on as if they had only been slow. A home directory (and the data
// directory in it) can so live on it while a daemon starts, then stop
// answering under the running daemon. It writes "mounted" to stdout once
// the kernel speaks to it, "stalled" once SIGUSR1 took effect, "stalled
// writes" once SIGUSR2 did, "answering" once SIGHUP did and "held <call>"
// for each call it holds, so a test waits on those instead of on time. Held
// calls keep it from ending on SIGTERM: SIGKILL ends it, failing those
// calls in their callers, and the mount then answers "not connected" until
// unmounted (umount -l).
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::string g_backing;
std::atomic<bool> g_stalled{false};
std::atomic<bool> g_writes_stalled{false};

void say(std::string_view line) {
  // One write per line: the worker threads may speak at once.
  const std::string text = std::string(line) + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) return;
}

template <std::size_t N>
void say_in_handler(const char (&text)[N]) {
  if (write(STDOUT_FILENO, text, N - 1) < 0) return;
}

void on_stall_signal(int) {
  g_stalled.store(true);
  say_in_handler("stalled\n");
}

void on_stall_writes_signal(int) {
  g_writes_stalled.store(true);
  say_in_handler("stalled writes\n");
}

void on_answer_signal(int) {
  g_stalled.store(false);
  g_writes_stalled.store(false);
  say_in_handler("answering\n");
}

// While stalled, does not return. Checked every few milliseconds: the
// signal that ends the stall reaches one thread, not every held one.
void hold(const char* call, bool changes = false) {
  const auto stalled = [changes] { return g_stalled.load() || (changes && g_writes_stalled.load()); };
  if (!stalled()) return;
  say(std::string("held ") + call);
  const timespec moment{0, 5'000'000};
  while (stalled()) nanosleep(&moment, nullptr);
}

std::string real(const char* path) { return g_backing + path; }

int result(int rc) { return rc < 0 ? -errno : rc; }

void* init(fuse_conn_info*, fuse_config* config) {
  // Every call reaches the file system: nothing is answered from a cache.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->use_ino = 0;
  struct sigaction action {};
  action.sa_handler = on_stall_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = on_stall_writes_signal;
  sigaction(SIGUSR2, &action, nullptr);
  action.sa_handler = on_answer_signal;
  sigaction(SIGHUP, &action, nullptr);
  say("mounted");
  return nullptr;
}

int do_getattr(const char* path, struct stat* st, fuse_file_info* info) {
  hold("getattr");
  if (info != nullptr) return result(fstat(static_cast<int>(info->fh), st));
  return result(lstat(real(path).c_str(), st));
}

int do_access(const char* path, int mask) {
  hold("access");
  return result(access(real(path).c_str(), mask));
}

int do_readlink(const char* path, char* buffer, size_t size) {
  hold("readlink");
  const ssize_t n = readlink(real(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int do_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  hold("readdir");
  DIR* dir = opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  while (dirent* entry = readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
  closedir(dir);
  return 0;
}

int do_mknod(const char* path, mode_t mode, dev_t rdev) {
  hold("mknod", true);
  return result(mknod(real(path).c_str(), mode, rdev));
}

int do_mkdir(const char* path, mode_t mode) {
  hold("mkdir", true);
  return result(mkdir(real(path).c_str(), mode));
}

int do_unlink(const char* path) {
  hold("unlink", true);
  return result(unlink(real(path).c_str()));
}

int do_rmdir(const char* path) {
  hold("rmdir", true);
  return result(rmdir(real(path).c_str()));
}

int do_symlink(const char* from, const char* to) {
  hold("symlink", true);
  return result(symlink(from, real(to).c_str()));
}

int do_rename(const char* from, const char* to, unsigned int flags) {
  hold("rename", true);
  if (flags != 0) return -EINVAL;
  return result(rename(real(from).c_str(), real(to).c_str()));
}

int do_link(const char* from, const char* to) {
  hold("link", true);
  return result(link(real(from).c_str(), real(to).c_str()));
}

int do_chmod(const char* path, mode_t mode, fuse_file_info* info) {
  hold("chmod", true);
  if (info != nullptr) return result(fchmod(static_cast<int>(info->fh), mode));
  return result(chmod(real(path).c_str(), mode));
}

int do_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* info) {
  hold("chown", true);
  if (info != nullptr) return result(fchown(static_cast<int>(info->fh), uid, gid));
  return result(lchown(real(path).c_str(), uid, gid));
}

int do_truncate(const char* path, off_t size, fuse_file_info* info) {
  hold("truncate", true);
  if (info != nullptr) return result(ftruncate(static_cast<int>(info->fh), size));
  return result(truncate(real(path).c_str(), size));
}

int do_utimens(const char* path, const timespec times[2], fuse_file_info* info) {
  hold("utimens", true);
  if (info != nullptr) return result(futimens(static_cast<int>(info->fh), times));
  return result(utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int do_create(const char* path, mode_t mode, fuse_file_info* info) {
  hold("create", true);
  const int fd = open(real(path).c_str(), info->flags, mode);
  if (fd < 0) return -errno;
  info->fh = static_cast<uint64_t>(fd);
  return 0;
}

int do_open(const char* path, fuse_file_info* info) {
  hold("open", (info->flags & O_ACCMODE) != O_RDONLY || (info->flags & O_TRUNC) != 0);
  const int fd = open(real(path).c_str(), info->flags);
  if (fd < 0) return -errno;
  info->fh = static_cast<uint64_t>(fd);
  return 0;
}

int do_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  hold("read");
  return result(static_cast<int>(pread(static_cast<int>(info->fh), buffer, size, offset)));
}

int do_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  hold("write", true);
  return result(static_cast<int>(pwrite(static_cast<int>(info->fh), buffer, size, offset)));
}

int do_statfs(const char* path, struct statvfs* st) {
  hold("statfs");
  return result(statvfs(real(path).c_str(), st));
}

int do_flush(const char*, fuse_file_info*) {
  hold("flush");
  return 0;
}

int do_release(const char*, fuse_file_info* info) {
  // A close the kernel sends after its caller has gone; never held, so a
  // file descriptor of the backing store is not left open.
  close(static_cast<int>(info->fh));
  return 0;
}

int do_fsync(const char*, int datasync, fuse_file_info* info) {
  hold("fsync", true);
  const int fd = static_cast<int>(info->fh);
  return result(datasync != 0 ? fdatasync(fd) : fsync(fd));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stalling_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  g_backing = argv[1];
  fuse_operations operations{};
  operations.init = init;
  operations.getattr = do_getattr;
  operations.access = do_access;
  operations.readlink = do_readlink;
  operations.readdir = do_readdir;
  operations.mknod = do_mknod;
  operations.mkdir = do_mkdir;
  operations.unlink = do_unlink;
  operations.rmdir = do_rmdir;
  operations.symlink = do_symlink;
  operations.rename = do_rename;
  operations.link = do_link;
  operations.chmod = do_chmod;
  operations.chown = do_chown;
  operations.truncate = do_truncate;
  operations.utimens = do_utimens;
  operations.create = do_create;
  operations.open = do_open;
  operations.read = do_read;
  operations.write = do_write;
  operations.statfs = do_statfs;
  operations.flush = do_flush;
  operations.release = do_release;
  operations.fsync = do_fsync;
  // In the foreground, a thread per request, so a held call holds no
  // other; enough threads for every call a test holds. Files keep the
  // modes the daemon sets (no umask of the mount's own).
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"),
                  const_cast<char*>("max_threads=1000,default_permissions"), argv[2], nullptr};
  umask(0);
  return fuse_main(5, args, &operations, nullptr);
}
