// stalled_fs MOUNTPOINT: mounts a file system in which every name at the
// top is a file (stalled.txt is listed) whose size and opening answer at
// once and whose every read blocks until the program ends, as a read on a network share or FUSE
// mount that stopped answering does. It writes "mounted" to stdout once the
// kernel speaks to it and "read" for each read it holds, so a test waits on
// those instead of on time. Its held reads keep it from ending on SIGTERM:
// SIGKILL ends it, failing those reads in their callers, and the mount
// then answers "not connected" until unmounted (umount -l).
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view LISTED = "stalled.txt";
constexpr off_t FILE_SIZE = 4096;

void say(std::string_view line) {
  // One write per line: the worker threads may say "read" at once.
  const std::string text = std::string(line) + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) return;
}

void* init(fuse_conn_info*, fuse_config* config) {
  // Every read reaches the file system: nothing is served from a cache.
  config->direct_io = 1;
  config->kernel_cache = 0;
  say("mounted");
  return nullptr;
}

// Any name right under the top: calls that must differ read different files.
bool is_file(std::string_view path) { return path.size() > 1 && path.find('/', 1) == std::string_view::npos; }

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::string_view(path) == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (!is_file(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = FILE_SIZE;
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::string_view(path) != "/") return -ENOENT;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, LISTED.data(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  if (!is_file(path)) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

int read(const char*, char*, size_t, off_t, fuse_file_info*) {
  say("read");
  // Never answers.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: stalled_fs MOUNTPOINT\n");
    return 2;
  }
  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readdir = readdir;
  operations.open = open;
  operations.read = read;
  // In the foreground, a thread per request, so a held read holds no other;
  // enough threads for every read a test holds.
  char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-o"), const_cast<char*>("max_threads=1000"),
                  argv[1], nullptr};
  return fuse_main(5, args, &operations, nullptr);
}
