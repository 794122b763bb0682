#include "nodeagent/NodeLink.h"

#include "common/Timing.h"
#include "nodeagent/BinaryRelay.h"

namespace nodeagent
{
NodeLink::NodeLink(const std::string& name, RequestHandler handler)
    : KelClientTLS(name), mName(name), mRequestHandler(std::move(handler)),
      mMaxMessageSize(mWSClient.get_max_message_size())
{
	// Replace the client's own handlers: requests are ours, the rest goes on as before; the
	// credentials join the handshake; the 101's offer of binary relaying is read; a refusal of the
	// credentials is told apart from other failures.
	mWSClient.set_message_handler([this](websocketpp::connection_hdl, client::message_ptr msg)
	                              { OnFrame(msg->get_payload()); });
	mWSClient.set_tls_init_handler([this](websocketpp::connection_hdl hdl) { return OnTlsInit(hdl); });
	mWSClient.set_open_handler([this](websocketpp::connection_hdl hdl) { OnOpened(hdl); });
	mWSClient.set_fail_handler([this](websocketpp::connection_hdl hdl) { OnFailed(hdl); });
}

NodeLink::~NodeLink()
{
	// Before our part goes away under the connection thread.
	Stop();
}

void NodeLink::SetCredentials(const AgentCredentials& credentials)
{
	ScopedLock lock(this);
	mCredentials = credentials;
}

void NodeLink::SetMaxMessageSize(size_t bytes)
{
	// The endpoint's value is copied into each connection it makes.
	mWSClient.set_max_message_size(bytes);
	mMaxMessageSize = bytes;
}

void NodeLink::OnOpened(websocketpp::connection_hdl hdl)
{
	std::error_code ec;
	const auto con = mWSClient.get_con_from_hdl(hdl, ec);
	bBinary = con && OffersBinary(con->get_response_header(HubBinaryHeader));
	ConnectionOpened(hdl, con ? con->get_response_header("Server") : std::string());
}

KelClientTLS::SSL_context_ptr NodeLink::OnTlsInit(websocketpp::connection_hdl hdl)
{
	auto ctx = on_tls_init(hdl);
	AgentCredentials credentials;
	{
		ScopedLock lock(this);
		credentials = mCredentials;
	}
	if (!credentials.CertificateFile.empty())
	{
		boost::system::error_code ec;
		ctx->use_certificate_chain_file(credentials.CertificateFile, ec);
		if (!ec)
			ctx->use_private_key_file(credentials.KeyFile, boost::asio::ssl::context::pem, ec);
		// The hub then refuses the link, which is logged as such.
		if (ec)
			Log(logs::Error, "Could not load the client certificate %s and key %s: %s",
			    credentials.CertificateFile.c_str(), credentials.KeyFile.c_str(), ec.message().c_str());
	}
	if (!credentials.Token.empty())
	{
		// The context is made while the connection is created, before its request is written: the
		// one moment its headers can still be added to.
		std::error_code ec;
		const auto con = mWSClient.get_con_from_hdl(hdl, ec);
		try
		{
			if (con)
				con->append_header("Authorization", "Bearer " + credentials.Token);
		}
		catch (const websocketpp::exception& e)
		{
			Log(logs::Error, "Could not add the token to the link's handshake: %s", e.what());
		}
	}
	return ctx;
}

void NodeLink::OnFailed(websocketpp::connection_hdl hdl)
{
	std::error_code ec;
	const auto con = mWSClient.get_con_from_hdl(hdl, ec);
	const int status = con ? static_cast<int>(con->get_response_code()) : 0;
	if (status == websocketpp::http::status_code::unauthorized)
		Log(logs::Error, "The hub at %s refused the credentials of node '%s' on its link", Address().c_str(),
		    mName.c_str());
	else if (status == websocketpp::http::status_code::too_many_requests)
		Log(logs::Warning,
		    "The hub at %s refused the link of node '%s' for now: too many failed attempts, retry after %s s",
		    Address().c_str(), mName.c_str(), logs::EscapeForLog(con->get_response_header("Retry-After")).c_str());
	else
	{
		std::string reason = con ? con->get_ec().message() : "connection gone";
		if (status != 0)
			reason += ", status " + std::to_string(status);
		Log(logs::Warning, "Could not link to the hub at %s: %s", Address().c_str(), reason.c_str());
	}
	ConnectionLost();
}

std::string NodeLink::Envelope(const std::string& type, uint64_t contextID, const Json::Value& payload)
{
	Json::Value message(Json::objectValue);
	message["type"] = type;
	message["contextID"] = Json::UInt64(contextID);
	message["sentTS"] = Json::UInt64(keltime::GetTimeMsec());
	message["payload"] = payload;
	return Json::FastWriter().write(message);
}

void NodeLink::OnFrame(const std::string& text)
{
	Json::Value root;
	Json::Reader reader;
	if (reader.parse(text, root) && root.isObject() && root["type"] == "request" && root["contextID"].isUInt64() &&
	    root["payload"].isObject() && root["payload"]["request"].isString())
	{
		const Json::Value& payload = root["payload"];
		if (mRequestHandler)
			mRequestHandler(root["contextID"].asUInt64(), payload["request"].asString(), payload["data"],
			                bBinary.load());
		return;
	}
	ProcessMessage(text);
}

NodeLink::ESent NodeLink::SendText(const std::string& text)
{
	// The hub would close the link for it, and every client of the node with it.
	if (text.size() > mMaxMessageSize.load())
	{
		Log(logs::Warning, "A message of %zu bytes is over the link's max-message-size of %zu bytes: not sent",
		    text.size(), mMaxMessageSize.load());
		return ESent::TooLarge;
	}
	const auto hdl = mConnectionHandle.getCopy();
	if (hdl.expired())
		return ESent::NotSent;
	return send_msg(hdl, text) ? ESent::NotSent : ESent::Sent;
}

bool NodeLink::SendEvent(const std::string& name, const Json::Value& data)
{
	Json::Value payload(Json::objectValue);
	payload["name"] = name;
	payload["data"] = data;
	return SendText(Envelope("event", mEventContext += 2, payload)) == ESent::Sent;
}

NodeLink::ESent NodeLink::Answer(uint64_t contextID, const Json::Value& payload)
{
	return SendText(Envelope("response", contextID, payload));
}

bool NodeLink::AnswerError(uint64_t contextID, const std::string& type, const std::string& message)
{
	Json::Value payload(Json::objectValue);
	payload["code"] = 1;
	payload["type"] = type;
	payload["message"] = message;
	return SendText(Envelope("error", contextID, payload)) == ESent::Sent;
}
} // namespace nodeagent
