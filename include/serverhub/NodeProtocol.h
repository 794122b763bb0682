#pragma once
// What crosses a node link inside the payloads for binary data: the opt-in, and the WebSocket
// frames between a node and its clients. A node asks for binary data with "binary": true in its
// /reg "version"; the hub acknowledges with BinaryHeader on /reg and on the link's 101. On such a
// link, binary data travels packed (BinToUTF8) beside a flag saying so; on any other link
// everything is text, as nodes written before binary data expect.

#include <json/json.h>

#include <string>

namespace serverhub
{
constexpr const char* BinaryHeader = "X-Hub-Binary";
constexpr const char* BinaryHeaderValue = "7bit";

// Whether a /reg "version" object asks for binary data.
bool AsksForBinary(const Json::Value& version);

// One WebSocket frame for a client.
struct ClientFrame
{
	std::string Payload;
	bool bBinary = false;
};

// The data of the request "ws" for a client's frame. For a binary link "binary" tells the frame's
// opcode, and a binary frame's "msg" is packed; otherwise "msg" is the payload as text.
Json::Value ClientMessageData(const std::string& uid, const std::string& payload, bool bBinaryFrame, bool bBinaryLink);

// The frame of a "client-ws" event's data and the client it goes to; false, with the reason in
// error, when the data is malformed. On a binary link "binary": true sends "msg" unpacked as a
// binary frame; otherwise "msg" is a text frame, and must be UTF-8.
bool ReadPushedFrame(const Json::Value& data, bool bBinaryLink, std::string& client, ClientFrame& out,
                     std::string& error);

// The frame for a node's answer to "ws". On a binary link an object with a boolean "binary" and a
// string "msg" is that frame exactly (packed when binary); any other answer is sent as compact JSON
// text followed by a line feed. False, with the reason in error, for a malformed frame.
bool ReadAnswerFrame(const Json::Value& payload, bool bBinaryLink, ClientFrame& out, std::string& error);
} // namespace serverhub
