#pragma once
// The node-protocol client over a plain (unencrypted) WebSocket: KelClientBase's connection thread
// with websocketpp's Asio client endpoint as transport. Pulls in websocketpp's client.

#include "kelserver/KelClientBase.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <string>
#include <system_error>

class KelClient : public KelClientBase
{
public:
	using client = websocketpp::client<websocketpp::config::asio_client>;

	explicit KelClient(const std::string& name);
	// Stops the client while its transport still exists. A class derived from this one stops it in its
	// own destructor too, before its part is gone under the connection thread.
	~KelClient() override;

	std::error_code TryConnect(const std::string& url) override;
	void RunClient() override;
	boost::asio::io_service& GetIO() override;
	std::error_code send_msg(websocketpp::connection_hdl hdl, const std::string& text) override;
	// Closes the current connection with 1001 (going away).
	void CloseConnection() override;
	void AbortAttempt() override;

	void on_message(websocketpp::connection_hdl hdl, client::message_ptr msg);

protected:
	client mWSClient;
};
