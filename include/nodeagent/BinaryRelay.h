#pragma once
// How WebSocket frames cross the link: a hub that offers binary relaying (the link's 101 carries
// "X-Hub-Binary: 7bit") gets and sends binary frames as packed text with "binary": true; with any
// other hub, frames are text, as before. Pure functions of the message, the frame and the link.

#include <json/json.h>

#include <string>

namespace nodeagent
{
// The header by which a hub offers binary relaying, on its answer to /reg and on the link's 101, and
// the only value that turns it on.
constexpr const char* HubBinaryHeader = "X-Hub-Binary";
constexpr const char* HubBinaryPacking = "7bit";

// One WebSocket message with its opcode.
struct WSFrame
{
	std::string Payload;
	bool bBinary = false;
};

// Whether a header value of HubBinaryHeader offers binary relaying.
bool OffersBinary(const std::string& headerValue);

// The frame for the upstream of a "ws" request's data {"client", "msg", "binary"}: on a binary link
// "binary": true unpacks "msg" into a binary frame; otherwise "msg" is a text frame. False with the
// reason in error when there is no frame to send ("msg" not a string, or not a packing).
bool UpstreamFrame(const Json::Value& data, bool bBinaryLink, WSFrame& frame, std::string& error);

// The data of the "client-ws" event that takes an upstream frame to client uid: a binary frame
// packed with "binary": true on a binary link; a text frame as its text. A binary frame on a link
// without binary relaying goes as text when it is UTF-8, and is refused (false, with the reason in
// error) when JSON text would alter it.
bool ClientEvent(const std::string& uid, const WSFrame& frame, bool bBinaryLink, Json::Value& data, std::string& error);
} // namespace nodeagent
