// Client addresses as the log shows them: "192.0.2.1:5000", "[2001:db8::1]:5000".
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace net {

// IPv4 clients of the dual-stack socket appear as IPv4, not as ::ffff:a.b.c.d.
inline std::string formatPeer(const boost::asio::ip::tcp::endpoint& peer) {
    boost::asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(peer.port());
}

}  // namespace net
