/*
 * Translates between client frames and the JSON messages that carry them over a node's link. On a
 * binary link a frame's kind travels in "binary" and its bytes are packed into text; on other
 * links the payload is passed as text. The readers return false and set error on input they cannot
 * turn into a frame.
 */
#include "serverhub/NodeProtocol.h"

#include "serverhub/ServerHubUtils.h"

namespace
{
// "msg" of an explicit frame: the text, or the bytes its packing stands for.
bool ReadFrame(const Json::Value& msg, bool bBinary, serverhub::ClientFrame& out, std::string& error)
{
	if (!msg.isString())
	{
		error = "\"msg\" is not a string";
		return false;
	}
	const char* begin = nullptr;
	const char* end = nullptr;
	msg.getString(&begin, &end);
	const std::string_view text(begin, static_cast<size_t>(end - begin));
	if (bBinary && !serverhub::IsPackedText(text))
	{
		error = "\"msg\" is not a packed message";
		return false;
	}
	// The JSON reader passes on bytes that are not UTF-8, and a client fails a text frame of them.
	if (!bBinary && !serverhub::IsValidUTF8(text))
	{
		error = "\"msg\" is not valid UTF-8";
		return false;
	}
	out.bBinary = bBinary;
	// Eight packed characters give seven bytes back. The check above matters because UTF8ToBin()
	// itself reports no error.
	out.Payload = bBinary ? serverhub::UTF8ToBin(text) : std::string(text);
	return true;
}
} // namespace

bool serverhub::AsksForBinary(const Json::Value& version)
{
	// The object test comes first because JsonCpp's lookup by key throws on a string, number or
	// array; a missing key yields null, which is not a bool.
	return version.isObject() && version["binary"].isBool() && version["binary"].asBool();
}

Json::Value serverhub::ClientMessageData(const std::string& uid, const std::string& payload, bool bBinaryFrame,
                                         bool bBinaryLink)
{
	Json::Value data(Json::objectValue);
	data["client"] = uid;
	if (bBinaryLink)
	{
		data["msg"] = bBinaryFrame ? BinToUTF8(payload) : payload;
		data["binary"] = bBinaryFrame;
	}
	else
		data["msg"] = payload;
	return data;
}

bool serverhub::ReadPushedFrame(const Json::Value& data, bool bBinaryLink, std::string& client, ClientFrame& out,
                                std::string& error)
{
	if (!data.isObject() || !data["client"].isString())
	{
		error = "no \"client\" that is a string";
		return false;
	}
	const Json::Value& binary = data["binary"];
	if (bBinaryLink && !binary.isNull() && !binary.isBool())
	{
		error = "\"binary\" is not a boolean";
		return false;
	}
	if (!ReadFrame(data["msg"], bBinaryLink && binary.isBool() && binary.asBool(), out, error))
		return false;
	// Set only once the frame has been read, so a failed call leaves client untouched.
	client = data["client"].asString();
	return true;
}

bool serverhub::ReadAnswerFrame(const Json::Value& payload, bool bBinaryLink, ClientFrame& out, std::string& error)
{
	if (bBinaryLink && payload.isObject() && payload["binary"].isBool())
		return ReadFrame(payload["msg"], payload["binary"].asBool(), out, error);
	// Without a boolean "binary" the whole payload is the message, written as JSON text;
	// FastWriter ends it with a newline.
	out.bBinary = false;
	out.Payload = Json::FastWriter().write(payload);
	return true;
}
