// Binary data through the hub, end to end: the real serverhub program, two test nodes (npm "ws"),
// "alpha" asking for packed binary data and "beta" written for text only, curl and a WebSocket
// client. What crosses must arrive byte for byte; what cannot cross must be refused, never
// altered. Every wait is bounded; only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"
#include "TestBytes.h"

#include "common/Cryptography.h"
#include "serverhub/ServerHubUtils.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "Sanitized.h"
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;
using testsupport::EveryByteThenRandom;

const std::string BetaBase = "/nodes/" + BetaID + "/" + KeyA;

// The first answer to a raw request, read until the hub closes or the deadline.
std::string RawRequest(int port, const std::string& request)
{
	nettest::TestClient client(port, true);
	if (!client.Ok() || !client.Write(request))
		return "not sent: " + client.Error();
	return client.ReadToEnd();
}

class HubBinary : public SharedHubTest<HubBinary>
{
public:
	static void SetUpTestSuite()
	{
		if (!sHub.Start(""))
			return;
		const std::string node = R"({"subnodes": [{"name": "a"}], "echoBody": true, "digestBody": true)";
		if (sHub.Link("alpha", node + R"(, "binary": true})") != AlphaID || sHub.Link("beta", node + "}") != BetaID)
			return;
		sHub.bReady = WaitForList(sHub.Port, AlphaID + "\":{\"name\":\"alpha\",\"subnodes\":{\"" + KeyA) &&
		              WaitForList(sHub.Port, BetaID + "\":{\"name\":\"beta\",\"subnodes\":{\"" + KeyA);
	}

protected:
	TestNode& Alpha() { return *sHub.Nodes[0]; }
	TestNode& Beta() { return *sHub.Nodes[1]; }

	// Posts the bytes as the body (chunked with bChunked); the answer.
	nettest::CommandResult Post(const std::string& path, const std::string& bytes, bool bChunked = false)
	{
		const fs::path file = sHub.Path() / ("body-" + std::to_string(++mFiles));
		nettest::WriteFile(file, bytes);
		std::vector<std::string> extra = {"-H", "Expect:", "--data-binary", "@" + file.string()};
		if (bChunked)
			extra.insert(extra.end(), {"-H", "Transfer-Encoding: chunked"});
		return Curl(sHub.Port, path, extra);
	}

	// The client UID of the first "connect" the node printed after its first before bytes; empty
	// when none came in time.
	static std::string ConnectedUID(TestNode& node, size_t before)
	{
		static const std::regex ref("\"ref\":\"([0-9a-f]{16})\"");
		for (int i = 0; i < 200; ++i)
		{
			const std::string output = node.Output().substr(before);
			std::smatch m;
			if (std::regex_search(output, m, ref))
				return m[1].str();
			std::this_thread::sleep_for(50ms);
		}
		return "";
	}

	// Has the node push a "client-ws" event with these members.
	static bool Push(TestNode& node, const std::string& uid, const std::string& msg, const Json::Value& binary)
	{
		Json::Value command;
		command["event"] = "client-ws";
		command["data"]["client"] = uid;
		command["data"]["msg"] = msg;
		if (!binary.isNull())
			command["data"]["binary"] = binary;
		std::string line = Json::FastWriter().write(command);
		line.pop_back();
		return node.Command(line);
	}

	int mFiles = 0;
};
} // namespace

TEST_F(HubBinary, OnlyANodeThatAsksIsToldThatBinaryDataTravelsPacked)
{
	EXPECT_TRUE(Alpha().WaitForOutput("binary 7bit\nlinked " + AlphaID, 1s)) << Alpha().Output();
	EXPECT_EQ(CountOf(Beta().Output(), "binary"), 0u) << Beta().Output();
	// /reg says so too; its body stays the ID.
	for (const bool bAsks : {true, false})
	{
		const std::string version = bAsks ? R"({"binary": true})" : R"({"binary": "yes"})";
		const auto r = Curl(sHub.Port, "/reg", {"-d", R"({"name": "gamma", "version": )" + version + "}"});
		EXPECT_EQ(StatusLine(r.Output), "HTTP/1.1 200 OK") << r.Output;
		EXPECT_EQ(r.Output.find("\r\nX-Hub-Binary: 7bit\r\n") != std::string::npos, bAsks) << r.Output;
		EXPECT_EQ(Body(r.Output), crypto::HashMD5("gamma"));
	}
}

TEST_F(HubBinary, BodiesOfAnyBytesReachANodeThatTakesThemAndComeBackWhole)
{
	const std::string everyByte = testsupport::EveryByteThenRandom(256);
	// The node protocol gives the round trip 3 s: under the sanitizers, on a busy machine, the hub
	// may take longer than that for megabytes.
	const std::string random = EveryByteThenRandom((testsupport::bSanitized ? 1 : 3) * 1024 * 1024);
	struct Case
	{
		const char* Label;
		std::string Bytes;
		bool bChunked;
	};
	const std::vector<Case> cases = {
	    {"no body", "", false},
	    {"one byte", "\xff", false},
	    {"every byte value", everyByte, false},
	    {"megabytes at random", random, false},
	    {"megabytes at random, chunked", random, true},
	    {"text past ASCII", "gr\xc3\xbc\xc3\x9f \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const auto r = Post(AlphaBase + "/upload", c.Bytes, c.bChunked);
		ASSERT_EQ(StatusLine(r.Output), "HTTP/1.1 200 OK") << r.Output.substr(0, 300);
		EXPECT_TRUE(Body(r.Output) == c.Bytes) << Body(r.Output).size() << " bytes came back";
		EXPECT_TRUE(Alpha().WaitForOutput(
		    "{\"md5\":\"" + crypto::HashMD5(c.Bytes) + "\",\"length\":" + std::to_string(c.Bytes.size()) + "}", 5s));
	}
	// A node written for text only is never given what it cannot take.
	EXPECT_EQ(StatusLine(Post(BetaBase + "/upload", everyByte).Output), "HTTP/1.1 415 Unsupported Media Type");
	const auto text = Post(BetaBase + "/upload", "gr\xc3\xbc\xc3\x9f");
	EXPECT_EQ(StatusLine(text.Output), "HTTP/1.1 200 OK");
	EXPECT_EQ(Body(text.Output), "gr\xc3\xbc\xc3\x9f");
}

// Header values and targets are JSON text for every node: bytes past UTF-8 are refused, not altered.
TEST_F(HubBinary, HeadersAndTargetsThatAreNotUTF8AreRefused)
{
	for (const std::string& base : {AlphaBase, BetaBase})
	{
		SCOPED_TRACE(base);
		std::string r = RawRequest(sHub.Port, "GET " + base +
		                                          "/a HTTP/1.1\r\nHost: h\r\nX-Name: zz\xe9\r\n"
		                                          "Connection: close\r\n\r\n");
		EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 400 Header X-Name is not valid UTF-8");
		r = RawRequest(sHub.Port, "GET " + base + "/zz\xe9 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
		EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 400 Request target is not valid UTF-8");
		// A WebSocket client: its "connect" would carry the target.
		nettest::TestClient client(sHub.Port, true);
		ASSERT_TRUE(client.Ok()) << client.Error();
		if (client.WsHandshake(base + "/zz\xe9"))
		{
			uint8_t opcode = 0;
			std::string payload;
			ASSERT_TRUE(client.WsRead(opcode, payload));
			EXPECT_EQ(opcode, 8);
			EXPECT_EQ(payload.substr(2), "Request target is not valid UTF-8");
		}
	}
	for (TestNode* node : {&Alpha(), &Beta()})
	{
		EXPECT_EQ(CountOf(node->Output(), "X-Name"), 0u) << node->Output().substr(0, 2000);
		EXPECT_EQ(CountOf(node->Output(), "zz"), 0u) << node->Output().substr(0, 2000);
	}
}

TEST_F(HubBinary, WebSocketFramesCrossBothWaysWithTheirKind)
{
	const size_t before = Alpha().Output().size();
	TestClient client(sHub.Path(), sHub.Port, AlphaBase + "/room");
	ASSERT_TRUE(client.WaitOpen());
	const std::string uid = ConnectedUID(Alpha(), before);
	ASSERT_EQ(uid.size(), 16u) << Alpha().Output().substr(before);

	// The node echoes each frame as an exact frame of the same kind.
	size_t frames = 0;
	// The largest a quarter mebibyte under the sanitizers: with a busy machine beside, the instrumented
	// hub and node took longer than the wait for a whole one.
	const size_t largest = testsupport::bSanitized ? 256 * 1024 : 1024 * 1024;
	for (const size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), largest})
	{
		SCOPED_TRACE(n);
		ASSERT_TRUE(client.Send("{\"random\": " + std::to_string(n) + "}"));
		ASSERT_TRUE(WaitForCount(client, "\nbinary ", ++frames, 20s)) << client.Output().substr(0, 2000);
	}
	static const std::regex sent("sent ([0-9]+ [0-9a-f]{32})\n");
	const std::string output = client.Output();
	size_t echoed = 0;
	for (auto it = std::sregex_iterator(output.begin(), output.end(), sent); it != std::sregex_iterator(); ++it)
	{
		EXPECT_NE(output.find("\nbinary " + (*it)[1].str() + "\n"), std::string::npos) << (*it)[1].str();
		++echoed;
	}
	EXPECT_EQ(echoed, frames);
	// Text stays text, without a line feed added.
	ASSERT_TRUE(client.Send("h\xc3\xa9llo"));
	ASSERT_TRUE(client.WaitForOutput("message h\xc3\xa9llo\n", 5s)) << client.Output().substr(0, 2000);

	// Pushed by the node: packed bytes become a binary frame; a malformed packing is dropped.
	const std::string bytes("\x00\xff\x80\x01", 4);
	ASSERT_TRUE(Push(Alpha(), uid, serverhub::BinToUTF8(bytes), true));
	ASSERT_TRUE(Push(Alpha(), uid, "a", true));
	ASSERT_TRUE(Push(Alpha(), uid, "pushed", Json::Value()));
	ASSERT_TRUE(client.WaitForOutput("message pushed\n", 5s)) << client.Output().substr(0, 2000);
	EXPECT_NE(client.Output().find("\nbinary 4 " + crypto::HashMD5(bytes) + "\n"), std::string::npos)
	    << client.Output().substr(0, 2000);
	EXPECT_EQ(CountOf(client.Output(), "\nbinary "), frames + 1);
	EXPECT_TRUE(sHub.Process->WaitForOutput(
	    "\"binary\":true,\"client\":\"" + uid + "\",\"msg\":\"a\"}\\x0a(\"msg\" is not a packed message)", 5s));
}

// A node written for text only gets today's data and sends today's frames, whatever it writes.
TEST_F(HubBinary, ANodeForTextOnlyKeepsTodaysFrames)
{
	const size_t before = Beta().Output().size();
	TestClient client(sHub.Path(), sHub.Port, BetaBase);
	ASSERT_TRUE(client.WaitOpen());
	const std::string uid = ConnectedUID(Beta(), before);
	ASSERT_EQ(uid.size(), 16u) << Beta().Output().substr(before);
	ASSERT_TRUE(client.Send(R"({"binary": "68c3a9"})"));
	ASSERT_TRUE(client.WaitForOutput("message {\"client\":\"" + uid + "\",\"msg\":\"h\\\\u00e9\"}\\n\n", 5s))
	    << client.Output();
	ASSERT_TRUE(Push(Beta(), uid, "abc", true));
	ASSERT_TRUE(client.WaitForOutput("message abc\n", 5s)) << client.Output();
	ASSERT_TRUE(client.Send(R"({"binary": "61ff"})"));
	EXPECT_EQ(client.WaitClosed(), "closed 1003 Message is not valid UTF-8");
}

// Packed data grows past 8/7 as JSON text (a control character takes six bytes): what would be a
// message past "max-message-size" is refused, not sent for the node to close its link on.
TEST(HubBinaryLimits, WhatWouldNotFitTheLinkIsRefusedAndTheLinkStays)
{
	// The least the hub accepts for bodies of 64 KiB.
	const uint64_t maxMessage = serverhub::MinMessageSizeFor(65536);
	SuiteHub hub;
	ASSERT_TRUE(hub.Start("\"max-body-size\": 65536, \"max-message-size\": " + std::to_string(maxMessage)))
	    << hub.Outputs();
	ASSERT_EQ(hub.Link("alpha", R"({"subnodes": [{"name": "a"}], "echoBody": true, "binary": true})"), AlphaID)
	    << hub.Outputs();
	ASSERT_TRUE(WaitForList(hub.Port, KeyA)) << hub.Outputs();
	const auto post = [&](const std::string& name, const std::string& bytes)
	{
		nettest::WriteFile(hub.Path() / name, bytes);
		return Curl(hub.Port, AlphaBase, {"-H", "Expect:", "--data-binary", "@" + (hub.Path() / name).string()});
	};
	// 64 KiB of zeros: 6 bytes each once packed and written.
	EXPECT_EQ(StatusLine(post("zeros", std::string(65536, '\0')).Output),
	          "HTTP/1.1 413 Request body is too large for the node link");
	const std::string random = EveryByteThenRandom(16384);
	const auto fits = post("random", random);
	EXPECT_EQ(StatusLine(fits.Output), "HTTP/1.1 200 OK");
	EXPECT_TRUE(Body(fits.Output) == random);

	TestClient client(hub.Path(), hub.Port, AlphaBase);
	ASSERT_TRUE(client.WaitOpen());
	ASSERT_TRUE(client.Send(R"({"binary": ")" + std::string(2 * 65536, '0') + "\"}"));
	EXPECT_EQ(client.WaitClosed(), "closed 1009 Message too big for the node link");
	// The link stayed: another client is served.
	TestClient next(hub.Path(), hub.Port, AlphaBase);
	ASSERT_TRUE(next.WaitOpen());
	ASSERT_TRUE(next.Send(R"({"random": 1000})"));
	EXPECT_TRUE(next.WaitForOutput("\nbinary 1000 ", 5s)) << next.Output() << hub.Outputs();
	EXPECT_EQ(CountOf(hub.Nodes[0]->Output(), "closed"), 0u) << hub.Nodes[0]->Output();
	hub.Stop();
}
