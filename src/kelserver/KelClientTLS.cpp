#include "kelserver/KelClientTLS.h"

#include "KelClientTransport.h"

#include <boost/asio/ssl/host_name_verification.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace
{
// Asio names most OpenSSL failures only "asio.ssl error"; OpenSSL's reason says which.
std::string SSLErrorText(const boost::system::error_code& ec)
{
	if (ec.category() != boost::asio::error::get_ssl_category())
		return ec.message();
	const auto code = static_cast<unsigned long>(ec.value());
#ifdef ERR_SYSTEM_ERROR
	// A failed system call (a missing file): its errno.
	if (ERR_SYSTEM_ERROR(code))
		return std::strerror(ERR_GET_REASON(code));
#endif
	const char* reason = ERR_reason_error_string(code);
	return reason != nullptr ? reason : ec.message();
}
} // namespace

KelClientTLS::KelClientTLS(const std::string& name) : KelClientBase(name)
{
	bSecure = true;
	kelclientdetail::Configure(mWSClient);
	// The handlers run only inside RunClient, on the connection thread, which the destructor joins.
	// The transport sets the server name (SNI) from the URL's host before the handshake.
	mWSClient.set_tls_init_handler([this](websocketpp::connection_hdl hdl) { return on_tls_init(hdl); });
	mWSClient.set_open_handler([this](websocketpp::connection_hdl hdl)
	                           { ConnectionOpened(hdl, kelclientdetail::ServerHeader(mWSClient, hdl)); });
	mWSClient.set_close_handler(
	    [this](websocketpp::connection_hdl hdl)
	    {
		    const auto [remote, local] = kelclientdetail::CloseReasons(mWSClient, hdl);
		    Log(logs::Warning, "Connection with Kel Server at %s ended: %s / %s", Address().c_str(), remote.c_str(),
		        local.c_str());
		    ConnectionLost();
	    });
	mWSClient.set_fail_handler(
	    [this](websocketpp::connection_hdl hdl)
	    {
		    const auto [remote, local] = kelclientdetail::CloseReasons(mWSClient, hdl);
		    Log(logs::Warning, "Could not connect to Kel Server at %s due to reasons unknown to mankind (%s / %s)",
		        Address().c_str(), remote.c_str(), local.c_str());
		    ConnectionLost();
	    });
	mWSClient.set_message_handler([this](websocketpp::connection_hdl hdl, client::message_ptr msg)
	                              { on_message(hdl, msg); });
}

KelClientTLS::~KelClientTLS()
{
	Stop();
}

void KelClientTLS::SetCAFile(const std::string& path)
{
	ScopedLock lock(this);
	mCAFile = path;
}

std::string KelClientTLS::CAFile() const
{
	ScopedLock lock(this);
	return mCAFile;
}

KelClientTLS::SSL_context_ptr KelClientTLS::on_tls_init(websocketpp::connection_hdl)
{
	namespace ssl = boost::asio::ssl;
	auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
	boost::system::error_code ec;
	ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
	// Quiet shutdown: the WebSocket close frames already end the data, and the TLS shutdown would
	// otherwise wait for the server's close_notify, which a server that closes quietly (the hub)
	// never sends: each closed link, and a stop, would wait out websocketpp's 5-second
	// socket-shutdown timer.
	SSL_CTX_set_quiet_shutdown(ctx->native_handle(), 1);
	if (!bVerifyPeer)
	{
		Log(logs::Warning, "Certificate verification is off: any server is trusted");
		ctx->set_verify_mode(ssl::verify_none, ec);
		return ctx;
	}
	ctx->set_verify_mode(ssl::verify_peer, ec);
	const std::string caFile = CAFile();
	if (caFile.empty())
		ctx->set_default_verify_paths(ec);
	else
		ctx->load_verify_file(caFile, ec);
	// With no CA loaded every certificate fails verification: the handshake is refused, not unchecked.
	if (ec)
		Log(logs::Error, "Could not load the trusted CAs%s%s: %s", caFile.empty() ? "" : " from ", caFile.c_str(),
		    SSLErrorText(ec).c_str());
	ctx->set_verify_callback(ssl::host_name_verification(mHost), ec);
	return ctx;
}

std::error_code KelClientTLS::TryConnect(const std::string& url)
{
	// The context is made while the connection is created, before it knows its URL.
	mHost = websocketpp::uri(url).get_host();
	return kelclientdetail::StartConnecting(mWSClient, url, mAttemptHandle);
}

void KelClientTLS::RunClient()
{
	kelclientdetail::Run(mWSClient);
}

boost::asio::io_service& KelClientTLS::GetIO()
{
	return mWSClient.get_io_service();
}

std::error_code KelClientTLS::send_msg(websocketpp::connection_hdl hdl, const std::string& text)
{
	return kelclientdetail::Send(mWSClient, hdl, text);
}

void KelClientTLS::CloseConnection()
{
	kelclientdetail::Close(mWSClient, mConnectionHandle.getCopy());
}

void KelClientTLS::AbortAttempt()
{
	kelclientdetail::Abort(mWSClient, mAttemptHandle.getCopy());
}

void KelClientTLS::on_message(websocketpp::connection_hdl, client::message_ptr msg)
{
	ProcessMessage(msg->get_payload());
}
