#pragma once
// The node-protocol client over TLS ("wss://"): as KelClient, with websocketpp's Asio TLS client
// endpoint. The server's certificate is verified by default, against the system's CA store or the
// file given to SetCAFile, and must be for the host name (or address) of the URL. Pulls in
// websocketpp's client and Boost.Asio's SSL.

#include "kelserver/KelClientBase.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <system_error>

class KelClientTLS : public KelClientBase
{
public:
	using client = websocketpp::client<websocketpp::config::asio_tls_client>;
	using SSL_context_ptr = std::shared_ptr<boost::asio::ssl::context>;

	explicit KelClientTLS(const std::string& name);
	// Stops the client while its transport still exists. A class derived from this one stops it in its
	// own destructor too, before its part is gone under the connection thread.
	~KelClientTLS() override;

	// A PEM file of the CAs to trust instead of the system's store; empty: the system's. Read at each
	// connection attempt.
	void SetCAFile(const std::string& path);
	std::string CAFile() const;
	// False accepts any certificate for any name: for development only.
	void SetVerifyPeer(bool bVerify) { bVerifyPeer = bVerify; }
	bool VerifyPeer() const { return bVerifyPeer.load(); }

	std::error_code TryConnect(const std::string& url) override;
	void RunClient() override;
	boost::asio::io_service& GetIO() override;
	std::error_code send_msg(websocketpp::connection_hdl hdl, const std::string& text) override;
	// Closes the current connection with 1001 (going away).
	void CloseConnection() override;
	void AbortAttempt() override;

	void on_message(websocketpp::connection_hdl hdl, client::message_ptr msg);
	// The context of one connection; a setting that cannot be applied is logged and the handshake
	// then fails verification rather than going ahead unchecked.
	SSL_context_ptr on_tls_init(websocketpp::connection_hdl hdl);

protected:
	client mWSClient;

private:
	std::atomic<bool> bVerifyPeer{true};
	std::string mCAFile;
	// The host name or address the server's certificate must be for; used on the connection thread.
	std::string mHost;
};
