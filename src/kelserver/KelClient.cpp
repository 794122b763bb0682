/*
 * Connects KelClientBase to a websocketpp client. The base's connection thread calls TryConnect
 * and then RunClient, inside which the handlers fire: an opened connection goes to
 * ConnectionOpened, a closed or failed one to ConnectionLost, and message text to ProcessMessage.
 */
#include "kelserver/KelClient.h"

#include "KelClientTransport.h"

KelClient::KelClient(const std::string& name) : KelClientBase(name)
{
	kelclientdetail::Configure(mWSClient);
	// The handlers run only inside RunClient, on the connection thread, which the destructor joins.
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

KelClient::~KelClient()
{
	// Must happen here: the connection thread uses mWSClient and this class's overrides, which are
	// gone by the time the base destructor runs.
	Stop();
}

std::error_code KelClient::TryConnect(const std::string& url)
{
	// Only begins the attempt; whether it succeeded is learned from the handlers during RunClient.
	return kelclientdetail::StartConnecting(mWSClient, url, mAttemptHandle);
}

void KelClient::RunClient()
{
	kelclientdetail::Run(mWSClient);
}

boost::asio::io_service& KelClient::GetIO()
{
	return mWSClient.get_io_service();
}

std::error_code KelClient::send_msg(websocketpp::connection_hdl hdl, const std::string& text)
{
	return kelclientdetail::Send(mWSClient, hdl, text);
}

void KelClient::CloseConnection()
{
	kelclientdetail::Close(mWSClient, mConnectionHandle.getCopy());
}

void KelClient::AbortAttempt()
{
	// Uses the attempt's handle rather than mConnectionHandle, which is set only once a connection
	// has opened.
	kelclientdetail::Abort(mWSClient, mAttemptHandle.getCopy());
}

void KelClient::on_message(websocketpp::connection_hdl, client::message_ptr msg)
{
	ProcessMessage(msg->get_payload());
}
