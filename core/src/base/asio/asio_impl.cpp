// The one translation unit that compiles Asio, its TLS layer and Beast; every
// other source uses them as separately compiled libraries.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
