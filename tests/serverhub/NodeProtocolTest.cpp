/*
 * Checks how client messages are wrapped in JSON for a node link and read back from it.
 * ClientMessageData builds the data for one message, while ReadPushedFrame and ReadAnswerFrame
 * turn JSON into a ClientFrame or report an error. All three take a flag for a link with packing:
 * with it, binary bytes travel in BinToUTF8 form beside a boolean "binary"; without it, that
 * member has no meaning to the hub.
 */
#include "serverhub/NodeProtocol.h"
#include "serverhub/ServerHubUtils.h"

#include "JsonTestUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using serverhub::ClientFrame;

// The string "true", the number 1, an array and null must all give false, and none may throw,
// although JsonCpp would convert some of them to a boolean.
TEST(NodeProtocol, OnlyTrueAsksForBinary)
{
	EXPECT_TRUE(serverhub::AsksForBinary(Parse(R"({"binary": true, "agent": "x"})")));
	for (const char* version :
	     {R"({})", R"({"binary": false})", R"({"binary": "true"})", R"({"binary": 1})", R"([true])", R"(null)"})
		EXPECT_FALSE(serverhub::AsksForBinary(Parse(version))) << version;
}

TEST(NodeProtocol, AClientsFrameKeepsItsKindOnABinaryLinkOnly)
{
	// The length is given because the literal begins with a NUL; without it the string would be
	// empty.
	const std::string bytes("\x00\xff\x80", 3);
	const Json::Value binary = serverhub::ClientMessageData("uid", bytes, true, true);
	EXPECT_EQ(binary["client"].asString(), "uid");
	EXPECT_TRUE(binary["binary"].asBool());
	EXPECT_EQ(serverhub::UTF8ToBin(binary["msg"].asString()), bytes);

	const Json::Value text = serverhub::ClientMessageData("uid", "hello", false, true);
	// A missing member also reads as false here, so this line does not prove that the flag was
	// written.
	EXPECT_FALSE(text["binary"].asBool());
	EXPECT_EQ(text["msg"].asString(), "hello");

	// A link without packing gets today's data, whatever the frame's opcode.
	EXPECT_EQ(Json::FastWriter().write(serverhub::ClientMessageData("uid", "hello", true, false)),
	          "{\"client\":\"uid\",\"msg\":\"hello\"}\n");
}

TEST(NodeProtocol, PushedFrames)
{
	// The four bytes pack to 00 00 7f 7f 05: seven high bits of each, then the low bits 0, 1, 0, 1
	// gathered in one character. The JSON text thus holds raw NULs, which is why Data is a
	// std::string and not a C string.
	const std::string packed = serverhub::BinToUTF8(std::string("\x00\x01\xfe\xff", 4));
	struct Case
	{
		const char* Label;
		std::string Data;
		bool bBinaryLink;
		const char* Error; // empty: read
		ClientFrame Frame;
	};
	// In the row past 7 bits, the accented letter takes two UTF-8 bytes, so the text has five, a
	// valid length for four packed bytes; the high bits alone must get it refused. A single
	// character can never be a packing, since a block needs a data character and one for the low
	// bits.
	const std::vector<Case> cases = {
	    {"text", R"({"client": "c", "msg": "hi"})", true, "", {"hi", false}},
	    {"binary",
	     R"({"client": "c", "msg": ")" + packed + R"(", "binary": true})",
	     true,
	     "",
	     {std::string("\x00\x01\xfe\xff", 4), true}},
	    {"binary false is text", R"({"client": "c", "msg": "x", "binary": false})", true, "", {"x", false}},
	    {"an empty binary frame", R"({"client": "c", "msg": "", "binary": true})", true, "", {"", true}},
	    {"without packing, the flag is the node's own",
	     R"({"client": "c", "msg": "ab", "binary": true})",
	     false,
	     "",
	     {"ab", false}},
	    {"a flag that is no boolean",
	     R"({"client": "c", "msg": "x", "binary": 1})",
	     true,
	     "\"binary\" is not a boolean",
	     {}},
	    {"a byte past 7 bits",
	     R"({"client": "c", "msg": "\u00e9abc", "binary": true})",
	     true,
	     "\"msg\" is not a packed message",
	     {}},
	    {"a length of 8k+1",
	     R"({"client": "c", "msg": "a", "binary": true})",
	     true,
	     "\"msg\" is not a packed message",
	     {}},
	    {"no client", R"({"msg": "x"})", true, "no \"client\" that is a string", {}},
	    // The JSON reader lets such bytes through; a client would fail the connection on them.
	    {"text that is not UTF-8", "{\"client\": \"c\", \"msg\": \"a\xff\"}", false, "\"msg\" is not valid UTF-8", {}},
	    {"a msg that is no string", R"({"client": "c", "msg": 5})", false, "\"msg\" is not a string", {}},
	    {"not an object", R"(["c", "x"])", false, "no \"client\" that is a string", {}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		std::string client;
		ClientFrame frame;
		std::string error;
		const bool bRead = serverhub::ReadPushedFrame(Parse(c.Data), c.bBinaryLink, client, frame, error);
		EXPECT_EQ(error, c.Error);
		// The expected result is derived from the Error column: an empty text means that the frame
		// is read. Client and frame are compared only then, so a refusal promises nothing about
		// their contents.
		EXPECT_EQ(bRead, *c.Error == '\0');
		if (bRead)
		{
			EXPECT_EQ(client, "c");
			EXPECT_EQ(frame.Payload, c.Frame.Payload);
			EXPECT_EQ(frame.bBinary, c.Frame.bBinary);
		}
	}
}

TEST(NodeProtocol, AnswerFrames)
{
	const std::string packed = serverhub::BinToUTF8("\x01\x02\x03");
	struct Case
	{
		const char* Label;
		std::string Payload;
		bool bBinaryLink;
		bool bRead;
		ClientFrame Frame;
	};
	// An answer without a boolean "binary", or on a link without packing, becomes a text frame
	// holding the whole JSON as FastWriter writes it, line feed included. Once the flag is a
	// boolean on a packing link, "msg" must fit it: "abcdefghi" has nine characters, a length no
	// packing has, and is an error instead of being passed on whole.
	const std::vector<Case> cases = {
	    {"today's answer", R"({"ok": true})", true, true, {"{\"ok\":true}\n", false}},
	    {"an exact text frame", R"({"binary": false, "msg": "hi"})", true, true, {"hi", false}},
	    {"an exact binary frame",
	     R"({"binary": true, "msg": ")" + packed + R"("})",
	     true,
	     true,
	     {"\x01\x02\x03", true}},
	    {"the same without packing is today's answer",
	     R"({"binary": false, "msg": "hi"})",
	     false,
	     true,
	     {"{\"binary\":false,\"msg\":\"hi\"}\n", false}},
	    {"a flag that is no boolean is today's answer",
	     R"({"binary": "yes", "msg": "hi"})",
	     true,
	     true,
	     {"{\"binary\":\"yes\",\"msg\":\"hi\"}\n", false}},
	    {"a scalar answer", R"(7)", true, true, {"7\n", false}},
	    {"a malformed packing", R"({"binary": true, "msg": "abcdefghi"})", true, false, {}},
	    {"no msg", R"({"binary": true})", true, false, {}},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		ClientFrame frame;
		std::string error;
		EXPECT_EQ(serverhub::ReadAnswerFrame(Parse(c.Payload), c.bBinaryLink, frame, error), c.bRead) << error;
		if (c.bRead)
		{
			EXPECT_EQ(frame.Payload, c.Frame.Payload);
			EXPECT_EQ(frame.bBinary, c.Frame.bBinary);
		}
	}
}
} // namespace
