// Small helpers for network addresses and errors, worded the way Go's net package words them.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmor::httpx {

// The platform's text for an error code, lowercased like Go's ("address already in use").
std::string ErrnoText(const boost::system::error_code& ec);
// Go's net.SplitHostPort: "h:p", "[v6]:p"; false when the text does not split.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// "host:port" to a TCP endpoint for listening (empty host: all addresses).
base::Result<boost::asio::ip::tcp::endpoint> ResolveListenAddr(const std::string& addr);
// "127.0.0.1:80", "[::1]:80" or a unix socket path.
std::string EndpointText(const boost::asio::generic::stream_protocol::endpoint& ep);

}  // namespace velmor::httpx
