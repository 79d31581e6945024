// The allocator settings of the daemon's programs, which jemalloc reads when
// it starts. Its memory goes in transparent huge pages where the system
// allows them (its setting "madvise" or "always"): thousands of tabs opening
// a state stream at once otherwise cost the web server's thread a page fault
// for every 4 KB it touches first, which is slow on a virtual machine.
extern "C" {
// The name and type are jemalloc's.
const char* malloc_conf = "thp:always";
}
