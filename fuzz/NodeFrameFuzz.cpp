// What a node sends for its WebSocket clients (JSON text, read as the node protocol reads it): the
// data of a "client-ws" event and the answer to "ws", on a link with and without packed binary
// data. A frame the hub sends must be what the node meant: a binary frame only on a binary link and
// from a packing, its bytes exactly the unpacking; a text frame valid UTF-8, and on a link without
// packing exactly today's.

#include "serverhub/NodeProtocol.h"
#include "serverhub/ServerHubUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void Check(bool bCondition)
{
	if (!bCondition)
		std::abort();
}

void CheckFrame(const serverhub::ClientFrame& frame, const Json::Value& msg, bool bBinaryLink)
{
	if (frame.bBinary)
		Check(bBinaryLink && msg.isString() && serverhub::IsPackedText(msg.asString()) &&
		      frame.Payload == serverhub::UTF8ToBin(msg.asString()));
	else
		Check(serverhub::IsValidUTF8(frame.Payload));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Json::Value read;
	try
	{
		if (!Json::Reader().parse(std::string(reinterpret_cast<const char*>(data), size), read))
			return 0;
	}
	catch (const Json::Exception&)
	{
		// Past the reader's nesting limit: the node protocol drops the message.
		return 0;
	}
	// Const: a look-up on a mutable value would add the member it looks for.
	const Json::Value& value = read;
	for (const bool bBinaryLink : {false, true})
	{
		std::string client = "untouched";
		serverhub::ClientFrame frame;
		std::string error;
		if (serverhub::ReadPushedFrame(value, bBinaryLink, client, frame, error))
		{
			Check(error.empty() && client == value["client"].asString());
			CheckFrame(frame, value["msg"], bBinaryLink);
			if (!frame.bBinary)
				Check(frame.Payload == value["msg"].asString());
		}
		else
			Check(!error.empty() && client == "untouched");

		error.clear();
		if (serverhub::ReadAnswerFrame(value, bBinaryLink, frame, error))
		{
			Check(error.empty());
			CheckFrame(frame, value.isObject() ? value["msg"] : Json::Value(), bBinaryLink);
			if (!bBinaryLink)
				Check(frame.Payload == Json::FastWriter().write(value));
		}
		else
			Check(bBinaryLink && !error.empty());
	}
	return 0;
}
