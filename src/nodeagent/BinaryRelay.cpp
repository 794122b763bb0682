#include "nodeagent/BinaryRelay.h"

#include "nodeagent/UpstreamRequest.h"
#include "serverhub/ServerHubUtils.h"

namespace nodeagent
{
bool OffersBinary(const std::string& headerValue)
{
	return headerValue == HubBinaryPacking;
}

bool UpstreamFrame(const Json::Value& data, bool bBinaryLink, WSFrame& frame, std::string& error)
{
	const Json::Value& msg = data.isObject() ? data["msg"] : Json::Value::nullSingleton();
	if (!msg.isString())
	{
		error = "\"msg\" is not a string";
		return false;
	}
	// A hub that did not offer binary relaying sends no binary members: one that does is not believed.
	const Json::Value& binary = data["binary"];
	if (!bBinaryLink || !binary.isBool() || !binary.asBool())
	{
		frame = {msg.asString(), false};
		return true;
	}
	const std::string packed = msg.asString();
	if (!IsPacked(packed))
	{
		error = "\"msg\" of a binary message is not a packing";
		return false;
	}
	frame = {serverhub::UTF8ToBin(packed), true};
	return true;
}

bool ClientEvent(const std::string& uid, const WSFrame& frame, bool bBinaryLink, Json::Value& data, std::string& error)
{
	Json::Value event(Json::objectValue);
	event["client"] = uid;
	if (frame.bBinary && bBinaryLink)
	{
		event["msg"] = serverhub::BinToUTF8(frame.Payload);
		event["binary"] = true;
	}
	// websocketpp has checked that a text frame is UTF-8.
	else if (!frame.bBinary || serverhub::IsValidUTF8(frame.Payload))
		event["msg"] = frame.Payload;
	else
	{
		error = "a binary message that is not UTF-8, which the hub has not offered to carry";
		return false;
	}
	data = std::move(event);
	return true;
}
} // namespace nodeagent
