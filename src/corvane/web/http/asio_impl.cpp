// The one translation unit that compiles Asio's implementation (with its
// OpenSSL stream), so the many files that include Asio headers stay quick to
// build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
