// The agent's binary relaying as its users run it: the real serverhub-agent program linked to a
// stand-in hub (tests/e2e/stub-hub.js, which offers binary relaying or not and packs with the
// example node's JavaScript), with a local HTTP and WebSocket server (tests/e2e/agent-upstream.js)
// as its upstream, all child processes on 127.0.0.1. The bytes are compared by length and MD5 on
// both sides of the agent. Every wait is bounded; only the children started here are signalled, by
// their PIDs.

#include "HubProcessSupport.h"

#include "common/Cryptography.h"
#include "serverhub/ServerHubUtils.h"

#include "TestBytes.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
using testsupport::ChildProcess;
using testsupport::EveryByteThenRandom;
namespace fs = std::filesystem;

const std::string NodeID = "0123456789abcdef0123456789abcdef";

std::string Digest(const std::string& bytes)
{
	return std::to_string(bytes.size()) + " " + crypto::HashMD5(bytes);
}

// The lines of text that start with prefix, in order.
std::vector<std::string> LinesOf(const std::string& text, const std::string& prefix)
{
	std::vector<std::string> lines;
	size_t at = 0;
	while (at < text.size())
	{
		const size_t end = text.find('\n', at);
		if (end == std::string::npos)
			break;
		if (text.compare(at, prefix.size(), prefix) == 0)
			lines.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return lines;
}

// The line that follows the line feed that starts prefix, once it is whole; empty when it did not
// come within 20 s.
std::string WaitForLine(ChildProcess& child, const std::string& prefix)
{
	const auto until = std::chrono::steady_clock::now() + 20s;
	for (;;)
	{
		const std::string output = child.Output();
		const size_t at = output.find(prefix);
		const size_t end = at == std::string::npos ? at : output.find('\n', at + 1);
		if (end != std::string::npos)
			return output.substr(at + 1, end - at - 1);
		if (std::chrono::steady_clock::now() >= until)
			return "";
		child.WaitForOutput("\x01 not in the output", 50ms);
	}
}

// The payload of a "response <ID> <payload>" line; null when there is none.
Json::Value AnswerOf(const std::string& line)
{
	const size_t at = line.find(' ', line.find(' ') + 1);
	Json::Value payload;
	if (at == std::string::npos || !Json::Reader().parse(line.substr(at + 1), payload))
		ADD_FAILURE() << "no answer: " << line;
	return payload;
}

class AgentBinary : public ::testing::Test
{
protected:
	// Starts the upstream, the stand-in hub with its options and the agent with extra members in its
	// configuration ("http-upstream" ones in httpExtra), and waits until the agent has linked.
	void Start(const std::string& hubOptions, const std::string& httpExtra = "", const std::string& extra = "")
	{
		mUpstream = std::make_unique<ChildProcess>(E2EScript("agent-upstream.js", {}), ChildEnv(mDir.Path(), {}));
		const int upstreamPort = WaitForNumber(*mUpstream, "listening ");
		ASSERT_NE(upstreamPort, 0) << mUpstream->Output();
		StartHub(hubOptions);
		const std::string port = std::to_string(upstreamPort);
		const fs::path config = mDir.Path() / "agent.conf";
		nettest::WriteFile(config, "{\"hub\": \"127.0.0.1:" + std::to_string(mHubPort) + "\", \"ca-file\": \"" +
		                               nettest::TestTlsFiles().Certificate.string() +
		                               "\", \"name\": \"agent-bin\", \"ws-upstream\": \"ws://127.0.0.1:" + port +
		                               "/up\", \"backoff\": {\"initial\": 100, \"max\": 400}, \"http-upstream\": "
		                               "{\"port\": " +
		                               port + httpExtra + "}" + extra + "}");
		mAgent = std::make_unique<ChildProcess>(
		    std::vector<std::string>{SERVERHUB_AGENT_PATH, "--config", config.string()}, ChildEnv(mDir.Path(), {}));
		ASSERT_TRUE(mHub->WaitForOutput("linked\n", 20s)) << mHub->Output() << mAgent->Output();
		ASSERT_TRUE(mAgent->WaitForOutput("Binary relaying is ", 10s)) << mAgent->Output();
	}

	void StartHub(const std::string& options)
	{
		const auto& tls = nettest::TestTlsFiles();
		mHub = std::make_unique<ChildProcess>(
		    E2EScript("stub-hub.js", {tls.Certificate.string(), tls.Key.string(), options}),
		    ChildEnv(mDir.Path(), {"NODE_PATH=" + std::string(SourceDir()) + "/tests/e2e/node_modules"}), true);
		mHubPort = WaitForNumber(*mHub, "listening ");
		ASSERT_NE(mHubPort, 0) << mHub->Output();
	}

	// A file of the test's folder holding bytes; its path.
	std::string File(const std::string& name, const std::string& bytes)
	{
		const fs::path path = mDir.Path() / name;
		nettest::WriteFile(path, bytes);
		return path.string();
	}

	// Sends the stand-in hub one request command; the line of its answer ("response <ID> ..."), empty
	// when it did not come.
	std::string Request(const std::string& command)
	{
		const std::string prefix = "\nresponse " + std::to_string(mNextID) + " ";
		mNextID += 2;
		EXPECT_TRUE(mHub->WriteInput(command + "\n"));
		return WaitForLine(*mHub, prefix);
	}

	// Stops the agent with SIGTERM and checks that it exits as it should.
	void StopAgent()
	{
		ASSERT_EQ(kill(mAgent->Pid(), SIGTERM), 0);
		int status = 0;
		ASSERT_TRUE(mAgent->WaitForExit(15s, status)) << mAgent->Output();
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << status << mAgent->Output();
	}

	nettest::TempDir mDir;
	std::unique_ptr<ChildProcess> mUpstream;
	std::unique_ptr<ChildProcess> mHub;
	std::unique_ptr<ChildProcess> mAgent;
	int mHubPort = 0;
	// The stand-in hub's requests take odd context IDs in order.
	int mNextID = 1;
};

TEST_F(AgentBinary, BinaryFramesCrossWithTheirOpcodeBothWaysAndTextStaysText)
{
	ASSERT_NO_FATAL_FAILURE(Start(R"({"regBinary": true, "linkBinary": true})"));
	EXPECT_TRUE(mHub->WaitForOutput("reg {\"name\":\"agent-bin\",\"version\":{\"agent\":\"serverhub-agent\","
	                                "\"binary\":true}}\n",
	                                1s))
	    << mHub->Output();
	EXPECT_NE(mAgent->Output().find("Binary relaying is on for the link of node " + NodeID), std::string::npos)
	    << mAgent->Output();

	// A frame as the stand-in hub's command, and the lines it gives on the upstream and back at the
	// hub; a frame without lines is dropped.
	struct Frame
	{
		std::string Command;
		std::string Upstream;
		std::string Client;
	};
	const std::string text = "h\xc3\xa9llo";
	const Frame utf8Text = {R"({"ws": {"client": "c1", "text": "h\u00e9llo", "binary": false}})",
	                        "ws text " + Digest(text), "client-ws c1 - " + Digest(text)};
	// No "binary" member: text.
	const Frame plain = {R"({"ws": {"client": "c1", "text": "plain"}})", "ws text " + Digest("plain"),
	                     "client-ws c1 - " + Digest("plain")};
	const Frame malformed = {R"({"ws": {"client": "c1", "msg": "abcdefghi", "binary": true}})", "", ""};
	auto binary = [&](size_t n)
	{
		const std::string bytes = EveryByteThenRandom(n);
		const std::string file = File(std::to_string(n) + ".bin", bytes);
		return Frame{R"({"ws": {"client": "c1", "binary": true, "file": ")" + file + "\"}}",
		             "ws binary " + Digest(bytes), "client-ws c1 true " + Digest(bytes)};
	};
	// The upstream of "/slow" opens after half a second: the first frames are held back meanwhile,
	// with their opcodes.
	const std::vector<Frame> heldBack = {utf8Text, binary(0),   binary(1),          malformed,
	                                     utf8Text, binary(125), binary(1024 * 1024)};
	const std::vector<Frame> afterOpen = {binary(126),   binary(65535), plain,
	                                      binary(65536), malformed,     binary(1024 * 1024)};
	std::vector<std::string> upstream;
	std::vector<std::string> clients;
	auto commands = [&](const std::vector<Frame>& frames)
	{
		std::string lines;
		for (const Frame& frame : frames)
		{
			lines += frame.Command + "\n";
			if (!frame.Upstream.empty())
			{
				upstream.push_back(frame.Upstream);
				clients.push_back(frame.Client);
			}
		}
		return lines;
	};
	ASSERT_TRUE(mHub->WriteInput(R"({"connect": {"ref": "c1", "uri": "/slow"}})"
	                             "\n" +
	                             commands(heldBack)));
	mNextID += 2;
	EXPECT_EQ(WaitForLine(*mHub, "\nresponse 1 "), "response 1 {\"accepted\":true}") << mHub->Output();
	ASSERT_TRUE(mHub->WriteInput(commands(afterOpen)));

	EXPECT_TRUE(WaitForCount(*mHub, "\nclient-ws ", clients.size(), 30s)) << mHub->Output() << mAgent->Output();
	EXPECT_EQ(LinesOf(mUpstream->Output(), "ws "), upstream);
	EXPECT_EQ(LinesOf(mHub->Output(), "client-ws "), clients);
	EXPECT_EQ(CountOf(mAgent->Output(), "Message of client c1 dropped: \"msg\" of a binary message is not a packing"),
	          2u)
	    << mAgent->Output();
	StopAgent();
}

TEST_F(AgentBinary, PackedRequestBodiesReachTheUpstreamWholeAndBinaryAnswersComePacked)
{
	ASSERT_NO_FATAL_FAILURE(Start(R"({"linkBinary": true})"));
	struct Case
	{
		const char* Label;
		std::string Bytes;
		// Members of the "http" command besides the file.
		std::string Members;
	};
	const Case cases[] = {
	    {"every byte value", EveryByteThenRandom(256), R"("method": "POST", "uri": "/sink", "packed": true)"},
	    {"with the framing of the hub's own request", EveryByteThenRandom(256),
	     R"("method": "PUT", "uri": "/sink", "packed": true, )"
	     R"("headers": {"Content-Length": "3", "Transfer-Encoding": "chunked"})"},
	    {"empty", "", R"("method": "POST", "uri": "/sink", "packed": true)"},
	    {"3 MiB random", EveryByteThenRandom(3 * 1024 * 1024), R"("method": "POST", "uri": "/sink", "packed": true)"},
	    {"text as it is", "h\xc3\xa9llo", R"("method": "POST", "uri": "/sink", "packed": false)"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const std::string file = File("body.bin", c.Bytes);
		const Json::Value answer = AnswerOf(Request(R"({"http": {)" + c.Members + R"(, "file": ")" + file + "\"}}"));
		EXPECT_EQ(answer["statusCode"], 200) << answer.toStyledString();
		// What the upstream read.
		Json::Value read;
		EXPECT_TRUE(Json::Reader().parse(answer["body"].asString(), read)) << answer.toStyledString();
		EXPECT_EQ(read["url"], "/sink");
		EXPECT_EQ(read["length"].asUInt64(), c.Bytes.size());
		EXPECT_EQ(read["md5"], crypto::HashMD5(c.Bytes));
	}
	// The upstream's binary answer comes packed, and whole.
	for (const size_t n : {256, 1024 * 1024})
	{
		SCOPED_TRACE(n);
		const Json::Value answer =
		    AnswerOf(Request(R"({"http": {"method": "GET", "uri": "/bytes/)" + std::to_string(n) + "\"}}"));
		std::string bytes(n, '\0');
		for (size_t i = 0; i < n; ++i)
			bytes[i] = static_cast<char>(i & 0xff);
		EXPECT_EQ(answer["utf8"], false) << answer.toStyledString();
		EXPECT_EQ(answer["body"]["length"].asUInt64(), n);
		EXPECT_EQ(answer["body"]["md5"], crypto::HashMD5(bytes));
	}
	StopAgent();
}

// A hub that does not offer binary relaying on the link, whatever its answer to /reg said, gets no
// binary members: text as before, a "binary" member not believed, and an upstream's binary message
// as text when it is UTF-8, dropped when JSON text would alter it.
TEST_F(AgentBinary, WithoutTheLinksOfferNothingIsBinary)
{
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {"{}", "the hub does not offer it"},
	    {R"({"regBinary": true})", "its 101 did not offer it, though the hub's answer to /reg did"},
	};
	const std::string bytes = EveryByteThenRandom(256);
	const std::string packed = serverhub::BinToUTF8(bytes);
	const std::string text = "h\xc3\xa9llo";
	const std::string dropped = "Message of the WebSocket upstream for client c1 dropped: a binary message that is "
	                            "not UTF-8, which the hub has not offered to carry";
	for (const auto& [options, why] : cases)
	{
		SCOPED_TRACE(options);
		mNextID = 1;
		ASSERT_NO_FATAL_FAILURE(Start(options));
		EXPECT_NE(mAgent->Output().find("Binary relaying is off for the link of node " + NodeID + ": " + why),
		          std::string::npos)
		    << mAgent->Output();
		EXPECT_EQ(Request(R"({"connect": {"ref": "c1", "uri": "/room"}})"), "response 1 {\"accepted\":true}");
		const std::string commands = R"({"ws": {"client": "c1", "text": "hello"}})"
		                             "\n"
		                             R"({"ws": {"client": "c1", "binary": true, "file": ")" +
		                             File("256.bin", bytes) +
		                             "\"}}\n"
		                             R"({"ws": {"client": "c1", "text": "send-binary 68c3a96c6c6f"}})"
		                             "\n"
		                             R"({"ws": {"client": "c1", "text": "send-binary 61ff"}})"
		                             "\n"
		                             R"({"ws": {"client": "c1", "text": "last"}})"
		                             "\n";
		ASSERT_TRUE(mHub->WriteInput(commands));
		const std::vector<std::string> clients = {"client-ws c1 - " + Digest("hello"),
		                                          "client-ws c1 - " + Digest(packed), "client-ws c1 - " + Digest(text),
		                                          "client-ws c1 - " + Digest("last")};
		EXPECT_TRUE(WaitForCount(*mHub, "\nclient-ws ", clients.size(), 20s)) << mHub->Output() << mAgent->Output();
		EXPECT_EQ(LinesOf(mHub->Output(), "client-ws "), clients);
		EXPECT_EQ(LinesOf(mUpstream->Output(), "ws binary"), std::vector<std::string>{});
		EXPECT_EQ(CountOf(mAgent->Output(), dropped), 1u) << mAgent->Output();
		StopAgent();
	}
}

// An answer that the link could not carry (a body of zeros packs to control characters, which JSON
// writes six bytes each) is answered 502 instead of closing the link; the link stays.
TEST_F(AgentBinary, AnAnswerTooLargeForTheLinkIsA502)
{
	ASSERT_NO_FATAL_FAILURE(
	    Start(R"({"linkBinary": true})", R"(, "max-body": 262144)", R"(, "max-message-size": 1400000)"));
	const Json::Value tooLarge = AnswerOf(Request(R"({"http": {"method": "GET", "uri": "/zeros/262144"}})"));
	EXPECT_EQ(tooLarge["statusCode"], 502) << tooLarge.toStyledString();
	EXPECT_EQ(tooLarge["body"],
	          "The answer of the upstream is too large for the link to the hub (max-message-size 1400000 bytes)");
	EXPECT_NE(mAgent->Output().find("over the link's max-message-size of 1400000 bytes: not sent"), std::string::npos)
	    << mAgent->Output();
	const Json::Value fits = AnswerOf(Request(R"({"http": {"method": "GET", "uri": "/bytes/262144"}})"));
	EXPECT_EQ(fits["statusCode"], 200) << fits.toStyledString();
	EXPECT_EQ(fits["body"]["length"], 262144);
	EXPECT_EQ(CountOf(mHub->Output(), "\nlinked\n"), 1u) << mHub->Output();
	StopAgent();
}

// A request whose members have the wrong types is logged, and the agent goes on serving.
TEST_F(AgentBinary, ARequestOfTheWrongShapeIsLoggedAndTheAgentGoesOn)
{
	ASSERT_NO_FATAL_FAILURE(Start(R"({"linkBinary": true})"));
	ASSERT_TRUE(mHub->WriteInput(R"({"ws": {"client": {"uid": "c1"}, "text": "x"}})"
	                             "\n"));
	mNextID += 2;
	EXPECT_TRUE(
	    mAgent->WaitForOutput("The hub's request 'ws' could not be served: Type is not convertible to string", 10s))
	    << mAgent->Output();
	EXPECT_EQ(Request(R"({"connect": {"ref": "c1", "uri": "/room"}})"), "response 3 {\"accepted\":true}");
	StopAgent();
}

// The example node opts in, and echoes a binary message as binary.
TEST_F(AgentBinary, TheJavaScriptExampleRelaysBinaryWhenOffered)
{
	for (const bool bOffered : {true, false})
	{
		SCOPED_TRACE(bOffered);
		ASSERT_NO_FATAL_FAILURE(StartHub(bOffered ? R"({"linkBinary": true})" : "{}"));
		ChildProcess node({"/usr/bin/env", "node", std::string(SourceDir()) + "/examples/minimal-node.js", "127.0.0.1",
		                   std::to_string(mHubPort), "js-bin"},
		                  ChildEnv(mDir.Path(), {"NODE_EXTRA_CA_CERTS=" + nettest::TestTlsFiles().Certificate.string(),
		                                         "NODE_PATH=" + std::string(SourceDir()) + "/tests/e2e/node_modules"}));
		const std::string linked = "linked as " + NodeID + ", binary relaying " + (bOffered ? "on" : "off") + "\n";
		ASSERT_TRUE(node.WaitForOutput(linked, 20s)) << node.Output();
		EXPECT_TRUE(mHub->WaitForOutput(R"(reg {"name":"js-bin","version":{"example":"1","binary":true}})", 1s))
		    << mHub->Output();
		const std::string bytes = EveryByteThenRandom(1000);
		ASSERT_TRUE(mHub->WriteInput(R"({"ws": {"client": "c1", "binary": true, "file": ")" + File("1000.bin", bytes) +
		                             "\"}}\n" +
		                             R"({"ws": {"client": "c1", "text": "hello"}})"
		                             "\n"));
		// Without the offer, the packed text is the client's text.
		const std::vector<std::string> clients = {bOffered ? "client-ws c1 true " + Digest(bytes)
		                                                   : "client-ws c1 - " + Digest(serverhub::BinToUTF8(bytes)),
		                                          "client-ws c1 - " + Digest("hello")};
		EXPECT_TRUE(WaitForCount(*mHub, "\nclient-ws ", clients.size(), 10s)) << mHub->Output() << node.Output();
		EXPECT_EQ(LinesOf(mHub->Output(), "client-ws "), clients);
		ASSERT_EQ(kill(node.Pid(), SIGTERM), 0);
		int status = 0;
		EXPECT_TRUE(node.WaitForExit(10s, status)) << node.Output();
	}
}
} // namespace
