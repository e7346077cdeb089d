// Asio's TLS layer, built once; only programs that use TLS link this object.
#include <boost/asio/ssl/impl/src.hpp>
