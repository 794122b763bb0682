#include "nodeagent/NodeLink.h"

#include "common/Timing.h"

namespace nodeagent
{
NodeLink::NodeLink(const std::string& name, RequestHandler handler)
    : KelClientTLS(name), mRequestHandler(std::move(handler))
{
	// Replaces the client's own handler: requests are ours, the rest goes on as before.
	mWSClient.set_message_handler([this](websocketpp::connection_hdl, client::message_ptr msg)
	                              { OnFrame(msg->get_payload()); });
}

NodeLink::~NodeLink()
{
	// Before our part goes away under the connection thread.
	Stop();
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
			mRequestHandler(root["contextID"].asUInt64(), payload["request"].asString(), payload["data"]);
		return;
	}
	ProcessMessage(text);
}

bool NodeLink::SendText(const std::string& text)
{
	const auto hdl = mConnectionHandle.getCopy();
	if (hdl.expired())
		return false;
	return !send_msg(hdl, text);
}

bool NodeLink::SendEvent(const std::string& name, const Json::Value& data)
{
	Json::Value payload(Json::objectValue);
	payload["name"] = name;
	payload["data"] = data;
	return SendText(Envelope("event", mEventContext += 2, payload));
}

bool NodeLink::Answer(uint64_t contextID, const Json::Value& payload)
{
	return SendText(Envelope("response", contextID, payload));
}

bool NodeLink::AnswerError(uint64_t contextID, const std::string& type, const std::string& message)
{
	Json::Value payload(Json::objectValue);
	payload["code"] = 1;
	payload["type"] = type;
	payload["message"] = message;
	return SendText(Envelope("error", contextID, payload));
}
} // namespace nodeagent
