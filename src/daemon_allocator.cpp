// The allocator settings of the daemon's programs, which jemalloc reads when
// it starts. Its memory goes in transparent huge pages where the system
// allows them (its setting "madvise" or "always"): thousands of tabs opening
// a state stream at once otherwise cost the web server's thread a page fault
// for every 4 KB it touches first, which is slow on a virtual machine.
//
// jemalloc hands freed pages back to the system only as it decays them, and
// without its background thread it decays only while the same arena keeps
// allocating: a daemon idle after a burst of large cards would hold their
// memory for good. The background thread returns it within seconds.
extern "C" {
// The name and type are jemalloc's.
const char* malloc_conf = "thp:always,background_thread:true";
}
