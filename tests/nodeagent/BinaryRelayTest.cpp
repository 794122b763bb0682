// How WebSocket frames cross the link, with and without the hub's offer of binary relaying.

#include "nodeagent/BinaryRelay.h"

#include "JsonTestUtils.h"
#include "serverhub/ServerHubUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using nodeagent::WSFrame;

// Puts each byte value at the index equal to it, from 0 to 255, so zero bytes, control characters
// and bytes that are not UTF-8 are all included.
std::string AllBytes()
{
	std::string bytes(256, '\0');
	for (size_t i = 0; i < bytes.size(); ++i)
		bytes[i] = static_cast<char>(i);
	return bytes;
}

// Every byte value first, then random ones.
std::string Bytes(size_t n)
{
	// For n up to 256 this is already the result: 7 gives the bytes 0 to 6. For 65535 the loop
	// adds 65279 random bytes.
	std::string bytes = AllBytes().substr(0, n);
	// Seeded with the length, so each length has the same content in each run.
	std::mt19937 random(static_cast<unsigned>(n));
	while (bytes.size() < n)
		bytes.push_back(static_cast<char>(random() & 0xff));
	return bytes;
}

// A null binary leaves the member out altogether, which is not the same as false: it stands for a
// message that does not mention the kind of frame.
Json::Value WSRequest(const std::string& msg, const Json::Value& binary)
{
	Json::Value data(Json::objectValue);
	data["client"] = "c1";
	data["msg"] = msg;
	if (!binary.isNull())
		data["binary"] = binary;
	return data;
}

TEST(BinaryRelay, OnlyTheExactOfferTurnsItOn)
{
	// The comparison is exact, so a different case or a list that contains the right word does not
	// count as the offer.
	const std::vector<std::pair<std::string, bool>> cases = {{"7bit", true},  {"", false},           {"7BIT", false},
	                                                         {"8bit", false}, {"7bit, 8bit", false}, {"yes", false}};
	for (const auto& [value, bOn] : cases)
		EXPECT_EQ(nodeagent::OffersBinary(value), bOn) << value;
}

TEST(BinaryRelay, HubMessagesBecomeFramesWithTheirOpcodes)
{
	const std::string bytes = AllBytes();
	const std::string packed = serverhub::BinToUTF8(bytes);
	struct Case
	{
		const char* Label;
		Json::Value Data;
		bool bBinaryLink;
		// Empty Error: sent as this frame.
		WSFrame Frame;
		std::string Error;
	};
	// Each packed character carries 7 bits. Eight characters hold 7 bytes and 8 bytes need ten, so
	// no packing has nine, the length of "abcdefghi". On a link without the offer the member is
	// ignored and even packed text is passed on as it stands.
	const Case cases[] = {
	    {"binary on a binary link", WSRequest(packed, true), true, {bytes, true}, ""},
	    {"empty binary", WSRequest("", true), true, {"", true}, ""},
	    {"text on a binary link", WSRequest("h\xc3\xa9llo", false), true, {"h\xc3\xa9llo", false}, ""},
	    {"text without the member", WSRequest("hello", Json::Value()), true, {"hello", false}, ""},
	    {"a member that is no boolean is no binary", WSRequest(packed, "true"), true, {packed, false}, ""},
	    {"old hub: the member is not believed", WSRequest(packed, true), false, {packed, false}, ""},
	    {"old hub: text", WSRequest("hello", Json::Value()), false, {"hello", false}, ""},
	    {"packed length 8k + 1",
	     WSRequest("abcdefghi", true),
	     true,
	     {},
	     "\"msg\" of a binary message is not a packing"},
	    {"packed byte over 0x7f",
	     WSRequest("ab\xc3\xa9", true),
	     true,
	     {},
	     "\"msg\" of a binary message is not a packing"},
	    {"msg not a string",
	     Parse(R"({"client": "c1", "msg": 5, "binary": true})"),
	     true,
	     {},
	     "\"msg\" is not a string"},
	    {"msg missing", Parse(R"({"client": "c1"})"), false, {}, "\"msg\" is not a string"},
	    {"data not an object", Parse(R"("c1")"), true, {}, "\"msg\" is not a string"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// Filled in beforehand so that the check below can tell that a refused message leaves the
		// frame as it was.
		WSFrame frame{"untouched", false};
		std::string error;
		const bool bSent = nodeagent::UpstreamFrame(c.Data, c.bBinaryLink, frame, error);
		EXPECT_EQ(bSent, c.Error.empty());
		EXPECT_EQ(error, c.Error);
		if (bSent)
		{
			EXPECT_TRUE(frame.Payload == c.Frame.Payload);
			EXPECT_EQ(frame.bBinary, c.Frame.bBinary);
		}
		else
			EXPECT_EQ(frame.Payload, "untouched");
	}
}

TEST(BinaryRelay, UpstreamFramesBecomeClientEvents)
{
	const std::string bytes = AllBytes();
	// The byte 0xff does not occur in UTF-8, so this cannot be sent as text. It is the short
	// counterpart to the case with all byte values.
	const std::string notUTF8 = "a\xff";
	const std::string refused = "a binary message that is not UTF-8, which the hub has not offered to carry";
	struct Case
	{
		const char* Label;
		WSFrame Frame;
		bool bBinaryLink;
		// Null: refused with Error.
		Json::Value Event;
		std::string Error;
	};
	Json::Value packedEvent = Parse(R"({"client": "c1", "binary": true})");
	packedEvent["msg"] = serverhub::BinToUTF8(bytes);
	// Without the offer, binary data that is valid UTF-8 becomes a text event without the "binary"
	// member, so the client receives the right bytes but not the opcode. Other binary data is
	// refused, not altered.
	const Case cases[] = {
	    {"binary on a binary link", {bytes, true}, true, packedEvent, ""},
	    {"empty binary on a binary link",
	     {"", true},
	     true,
	     Parse(R"({"client": "c1", "msg": "", "binary": true})"),
	     ""},
	    {"text on a binary link: as before",
	     {"h\xc3\xa9llo", false},
	     true,
	     Parse(R"({"client": "c1", "msg": "h\u00e9llo"})"),
	     ""},
	    {"old hub: text", {"hello", false}, false, Parse(R"({"client": "c1", "msg": "hello"})"), ""},
	    {"old hub: binary that is UTF-8 goes as text",
	     {"h\xc3\xa9llo", true},
	     false,
	     Parse(R"({"client": "c1", "msg": "h\u00e9llo"})"),
	     ""},
	    {"old hub: binary that JSON would alter", {notUTF8, true}, false, Json::Value(), refused},
	    {"old hub: every byte value", {bytes, true}, false, Json::Value(), refused},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// A refusal must leave the caller's value alone, which the comparison at the end checks
		// against this text.
		Json::Value data = "untouched";
		std::string error;
		const bool bSent = nodeagent::ClientEvent("c1", c.Frame, c.bBinaryLink, data, error);
		EXPECT_EQ(bSent, c.Error.empty());
		EXPECT_EQ(error, c.Error);
		EXPECT_EQ(data, bSent ? c.Event : Json::Value("untouched")) << data.toStyledString();
	}
}

// An upstream's binary frame, packed into "client-ws" and through JSON text, is the same frame again
// for the hub's request "ws", at the lengths where a WebSocket frame's length field changes.
TEST(BinaryRelay, BinaryFramesSurviveTheLinkWhole)
{
	// The lengths 6, 7 and 8 surround one full group of the packing, where 7 bytes fill exactly
	// eight characters.
	for (const size_t n : {0, 1, 6, 7, 8, 125, 126, 127, 65535, 65536, 1024 * 1024})
	{
		SCOPED_TRACE(n);
		const std::string bytes = Bytes(n);
		Json::Value event;
		std::string error;
		ASSERT_TRUE(nodeagent::ClientEvent("c1", {bytes, true}, true, event, error)) << error;
		Json::Value read;
		// Going through text shows that the packed characters survive JSON escaping, which handing
		// over the value directly would not test.
		ASSERT_TRUE(Json::Reader().parse(Json::FastWriter().write(event), read));
		WSFrame frame;
		// The event can serve as the request unchanged, because both directions use the members
		// "msg" and "binary" in the same way.
		ASSERT_TRUE(nodeagent::UpstreamFrame(read, true, frame, error)) << error;
		EXPECT_TRUE(frame.bBinary);
		// The size is checked separately so that a failure reports a number; the comparison of the
		// bytes only says that they differ.
		EXPECT_EQ(frame.Payload.size(), n);
		EXPECT_TRUE(frame.Payload == bytes);
	}
}
} // namespace
