// The allocator settings of the daemon's programs, which jemalloc reads when
// it starts.
//
// Its memory stays out of transparent huge pages, whatever the system's
// setting. A huge page stays resident while any 4 KB of it is in use, and
// the kernel fills partly used ones back in, so after a burst of large
// cards the daemon stayed some 150 MB above its idle size for good; in
// small pages what the cards freed goes back to the system.
//
// jemalloc hands freed pages back to the system only as it decays them, and
// without its background thread it decays only while the same arena keeps
// allocating: a daemon idle after a burst of large cards would hold their
// memory for good. The background thread returns it within seconds.
extern "C" {
// The name and type are jemalloc's.
const char* malloc_conf = "thp:never,background_thread:true";
}
