// A process started without standard output or error (a windowed program
// with no console) gets the null device in their place, so nothing that
// writes to or inspects them fails. Depends on nothing but the C library.
#pragma once

namespace corvane::daemon {

// Leaves present streams alone; opens the null device at most once.
void ensure_std_streams();

}  // namespace corvane::daemon
