// The one translation unit that compiles Asio's, Asio SSL's and Beast's non-template code. Every
// other unit includes their headers with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION set (brivel_platform makes both public), so that code is
// compiled and optimised once here rather than emitted again in each of the ~190 units that
// include the precompiled header.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
