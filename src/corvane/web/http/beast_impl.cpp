// The one translation unit that compiles Beast's implementation; only the
// HTTP transport includes Beast headers besides this file.
#include <boost/beast/src.hpp>
