#pragma once
// What the plain and the TLS client do alike with their websocketpp client endpoint. Private to
// src/kelserver: it pulls in websocketpp's client.
//
// The endpoint's event loop runs only on the connection thread, so every call that another thread
// makes into a connection (the close) is posted to it; sends are queued by websocketpp itself.

#include "common/WebsocketppStatics.h"

#include <boost/asio/post.hpp>
#include <websocketpp/client.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace kelclientdetail
{
constexpr long OpenHandshakeTimeoutMs = 1500;
constexpr long CloseHandshakeTimeoutMs = 1000;

template <class Endpoint>
void Configure(Endpoint& endpoint)
{
	wsstatics::SettleByteOrder();
	endpoint.clear_access_channels(websocketpp::log::alevel::all);
	endpoint.clear_error_channels(websocketpp::log::elevel::all);
	endpoint.init_asio();
	endpoint.set_open_handshake_timeout(OpenHandshakeTimeoutMs);
	endpoint.set_close_handshake_timeout(CloseHandshakeTimeoutMs);
	endpoint.set_ping_handler([](websocketpp::connection_hdl, const std::string&) { return true; });
}

// The error of a connection that cannot be made (a malformed URL); the connecting itself runs later.
template <class Endpoint, class Handle>
std::error_code StartConnecting(Endpoint& endpoint, const std::string& url, Handle& attempt)
{
	std::error_code ec;
	const auto con = endpoint.get_connection(url, ec);
	if (ec)
		return ec;
	attempt = websocketpp::connection_hdl(con);
	endpoint.connect(con);
	return {};
}

// Ends a connection that is still being made, as the open handshake's timeout would, or closes it
// when it has opened meanwhile.
template <class Endpoint>
void Abort(Endpoint& endpoint, websocketpp::connection_hdl attempt)
{
	// Queued while no attempt runs, it finds its connection gone and leaves the next one alone.
	boost::asio::post(endpoint.get_io_service(),
	                  [&endpoint, attempt]
	                  {
		                  std::error_code ec;
		                  const auto con = endpoint.get_con_from_hdl(attempt, ec);
		                  if (!con)
			                  return;
		                  if (con->get_state() == websocketpp::session::state::connecting)
			                  con->terminate(
			                      websocketpp::error::make_error_code(websocketpp::error::operation_canceled));
		                  else if (con->get_state() == websocketpp::session::state::open)
			                  con->close(websocketpp::close::status::going_away, "KelClient Cancelled", ec);
	                  });
}

template <class Endpoint>
void Run(Endpoint& endpoint)
{
	// The previous connection's run ended for want of work; a stopped service runs nothing.
	endpoint.get_io_service().restart();
	endpoint.run();
}

template <class Endpoint>
std::string ServerHeader(Endpoint& endpoint, websocketpp::connection_hdl hdl)
{
	std::error_code ec;
	const auto con = endpoint.get_con_from_hdl(hdl, ec);
	return con ? con->get_response_header("Server") : std::string();
}

// Remote and local close reasons; empty when the connection is gone.
template <class Endpoint>
std::pair<std::string, std::string> CloseReasons(Endpoint& endpoint, websocketpp::connection_hdl hdl)
{
	std::error_code ec;
	const auto con = endpoint.get_con_from_hdl(hdl, ec);
	if (!con)
		return {};
	return {con->get_remote_close_reason(), con->get_local_close_reason()};
}

template <class Endpoint>
void Close(Endpoint& endpoint, websocketpp::connection_hdl hdl)
{
	// The endpoint outlives its service's queue: both are the client's members.
	boost::asio::post(endpoint.get_io_service(),
	                  [&endpoint, hdl]
	                  {
		                  std::error_code ec;
		                  endpoint.close(hdl, websocketpp::close::status::going_away, "KelClient Cancelled", ec);
	                  });
}

template <class Endpoint>
std::error_code Send(Endpoint& endpoint, websocketpp::connection_hdl hdl, const std::string& text)
{
	std::error_code ec;
	endpoint.send(hdl, text, websocketpp::frame::opcode::text, ec);
	return ec;
}
} // namespace kelclientdetail
