// Node credentials end to end: the real serverhub program with a "nodes" section, a token made by
// serverhub-default-config --new-token, client certificates from a test CA, and real clients (curl,
// openssl s_client, the test node on npm ws). Each case that fails a check comes from its own
// 127.0.0.x address, so that one case's failures do not rate-limit the next. Every wait is bounded;
// only the children started here are signalled, by their PIDs.

#include "HubProcessSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace hubtest;

namespace
{
namespace fs = std::filesystem;

constexpr unsigned MaxFailures = 3;

// Waits for child's exit; its status, or -1 when it did not exit in time.
int ExitOf(testsupport::ChildProcess& child)
{
	int status = -1;
	return child.WaitForExit(20s, status) ? status : -1;
}

// Each case's own source address.
std::string Source(int n)
{
	return "127.0.0." + std::to_string(n);
}

// A /reg of name from source with the extra curl arguments (headers, certificates).
nettest::CommandResult Register(int port, const std::string& name, const std::string& source,
                                std::vector<std::string> extra = {}, const std::string& path = "/reg")
{
	extra.insert(extra.end(), {"--interface", source, "-H", "Content-Type: application/json", "--data",
	                           "{\"name\": \"" + name + "\", \"version\": {}}"});
	return Curl(port, path, extra);
}

// The hub's log files, joined.
std::string HubLogs(const fs::path& dir)
{
	std::string text;
	for (const auto& entry : fs::directory_iterator(dir))
		if (entry.path().extension() == ".log")
			text += nettest::ReadFile(entry.path());
	return text;
}

// The hub, requiring credentials: "alpha" by token, "node-a" and "node-b" by certificate subject.
// Started once for the suite.
class HubCredentials : public SharedHubTest<HubCredentials>
{
protected:
	static void SetUpTestSuite()
	{
		const NewToken made = MakeToken("alpha");
		sToken = made.Token;
		sToolOutput = made.Output;
		if (sToken.size() != 43)
			return;
		sHub.Dir = std::make_unique<nettest::TempDir>();
		nettest::MakeClientCertificates(sHub.Path());
		sHub.bReady = sHub.Start(
		    "\"cert-authority\": \"" + File("ca.pem").string() +
		        "\", \"nodes\": {\"require-credentials\": true, \"max-failures\": " + std::to_string(MaxFailures) +
		        ", \"entries\": {\"alpha\": {\"token\": \"" + made.Digest +
		        "\"}, \"node-a\": {\"subject\": \"CN=node-a,O=Example\"}, \"node-b\": "
		        "{\"subject\": \"CN=node-b,O=Example\"}}}",
		    {"cert-authority"});
	}

	void SetUp() override
	{
		ASSERT_EQ(sToken.size(), 43u) << sToolOutput;
		SharedHubTest::SetUp();
	}

	static fs::path File(const std::string& name) { return sHub.Path() / name; }

	// The test node's options with a certificate pair (node.pem + node.key for "node").
	static std::string CertOptions(const std::string& pair, const std::string& more = "")
	{
		return "\"cert\": \"" + File(pair + ".pem").string() + "\", \"key\": \"" + File(pair + ".key").string() + "\"" +
		       more;
	}

	static inline std::string sToken;
	static inline std::string sToolOutput;
};
} // namespace

// /reg of a name with an entry needs its token in an Authorization: Bearer header; anything else is
// 401 with WWW-Authenticate, and so is a name without one.
TEST_F(HubCredentials, RegistrationNeedsTheBearerToken)
{
	struct Case
	{
		const char* Label;
		std::string Name;
		std::vector<std::string> Curl;
		std::string Path;
		const char* Status;
	};
	const Case cases[] = {
	    {"the token", "alpha", {"-H", "Authorization: Bearer " + sToken}, "/reg", "HTTP/1.1 200 OK"},
	    {"scheme in lower case", "alpha", {"-H", "Authorization: bearer " + sToken}, "/reg", "HTTP/1.1 200 OK"},
	    {"another token",
	     "alpha",
	     {"-H", "Authorization: Bearer " + OtherToken(sToken)},
	     "/reg",
	     "HTTP/1.1 401 Unauthorized"},
	    {"no header", "alpha", {}, "/reg", "HTTP/1.1 401 Unauthorized"},
	    {"the token in the URL", "alpha", {}, "/reg?token=" + sToken, "HTTP/1.1 401 Unauthorized"},
	    {"basic scheme", "alpha", {"-u", "alpha:" + sToken}, "/reg", "HTTP/1.1 401 Unauthorized"},
	    {"a name without an entry",
	     "zeta",
	     {"-H", "Authorization: Bearer " + sToken},
	     "/reg",
	     "HTTP/1.1 401 Unauthorized"},
	};
	int source = 10;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const nettest::CommandResult r = Register(sHub.Port, c.Name, Source(++source), c.Curl, c.Path);
		ASSERT_EQ(r.Status, 0) << r.Output;
		EXPECT_EQ(StatusLine(r.Output), c.Status) << r.Output;
		if (std::string(c.Status).find("200") != std::string::npos)
			EXPECT_EQ(Body(r.Output), AlphaID);
		else
			EXPECT_NE(r.Output.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << r.Output;
	}
}

// The link's handshake needs the token as well: a node that registered with it and then links
// without it, or with another, is refused before the upgrade.
TEST_F(HubCredentials, LinkNeedsTheTokenInItsHandshake)
{
	struct Case
	{
		const char* Label;
		std::string LinkToken;
		bool bLinks;
	};
	const Case cases[] = {
	    {"the token", sToken, true},
	    {"no token", "", false},
	    {"another token", OtherToken(sToken), false},
	};
	int source = 30;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		TestNode node(sHub.Path(), sHub.Port, "alpha",
		              "{\"token\": \"" + sToken + "\", \"linkToken\": \"" + c.LinkToken + "\", \"localAddress\": \"" +
		                  Source(++source) + "\"}");
		if (c.bLinks)
		{
			ASSERT_EQ(node.WaitLinked(), AlphaID) << node.Output();
			ASSERT_TRUE(WaitForList(sHub.Port, "\"alpha\"")) << Curl(sHub.Port, "/list").Output;
			ASSERT_TRUE(node.Command("{\"close\": 1000}"));
		}
		else
		{
			EXPECT_TRUE(node.WaitForOutput("error Unexpected server response: 401", 20s)) << node.Output();
		}
		EXPECT_NE(ExitOf(node), -1) << node.Output();
	}
}

// With credentials required, a link to an ID that nobody registered is refused in its handshake
// like a registered name without its token, so that peers cannot learn which IDs are registered.
TEST_F(HubCredentials, ALinkToAnUnregisteredIDIsRefusedLikeAWrongToken)
{
	int source = 40;
	for (const std::string& token : {std::string(), sToken})
	{
		SCOPED_TRACE(token.empty() ? "no token" : "another node's token");
		TestNode node(sHub.Path(), sHub.Port, "beta",
		              "{\"id\": \"" + BetaID + "\", \"token\": \"" + token + "\", \"localAddress\": \"" +
		                  Source(++source) + "\"}");
		EXPECT_TRUE(node.WaitForOutput("error Unexpected server response: 401", 20s)) << node.Output();
		EXPECT_NE(ExitOf(node), -1) << node.Output();
	}
	EXPECT_EQ(sHub.Process->Output().find("No such node is registered!"), std::string::npos) << sHub.Process->Output();
}

// Client certificates: the node CA's certificate with the entry's subject registers and links
// without a token; another CA's with the same subject, and the CA's for another node, do not.
TEST_F(HubCredentials, ClientCertificateWithTheEntrysSubject)
{
	struct Case
	{
		const char* Label;
		std::string Pair;
		bool bAccepted;
	};
	const Case cases[] = {
	    {"signed by the CA, its subject", "node", true},
	    {"another CA's, same subject", "other", false},
	    {"signed by the CA, another node's subject", "node-b", false},
	};
	int source = 50;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		TestNode node(sHub.Path(), sHub.Port, "node-a",
		              "{" + CertOptions(c.Pair, ", \"localAddress\": \"" + Source(++source) + "\"") + "}");
		if (c.bAccepted)
		{
			ASSERT_NE(node.WaitLinked(), "") << node.Output();
			ASSERT_TRUE(WaitForList(sHub.Port, "\"node-a\"")) << Curl(sHub.Port, "/list").Output;
			ASSERT_TRUE(node.Command("{\"close\": 1000}"));
		}
		else
		{
			EXPECT_TRUE(node.WaitForOutput("error registration 401 Unauthorized", 20s)) << node.Output();
		}
		EXPECT_NE(ExitOf(node), -1) << node.Output();
	}

	// Registered with the right certificate, then linked with another node's: refused at the link.
	const nettest::CommandResult registered = Register(
	    sHub.Port, "node-a", Source(60), {"--cert", File("node.pem").string(), "--key", File("node.key").string()});
	ASSERT_EQ(StatusLine(registered.Output), "HTTP/1.1 200 OK") << registered.Output;
	TestNode intruder(sHub.Path(), sHub.Port, "node-a",
	                  "{\"id\": \"" + Body(registered.Output) + "\", " +
	                      CertOptions("node-b", ", \"localAddress\": \"" + Source(61) + "\"") + "}");
	EXPECT_TRUE(intruder.WaitForOutput("error Unexpected server response: 401", 20s)) << intruder.Output();
	EXPECT_NE(ExitOf(intruder), -1) << intruder.Output();
}

// While the hub asks for client certificates, TLS sessions still resume, and a resumed session
// keeps the certificate it was made with: node-a registers by it on both connections.
TEST_F(HubCredentials, SessionsResumeWithCertificatesRequested)
{
	const std::string body = "{\"name\": \"node-a\", \"version\": {}}";
	const std::string request =
	    "POST /reg HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
	    "\r\n\r\n" + body;
	for (const std::string version : {"1.2", "1.3"})
	{
		SCOPED_TRACE("TLS " + version);
		const ResumedPair pair = ConnectTwice(sHub.Port, version, File("session-" + version + ".pem"), request,
		                                      {"-cert", File("node.pem").string(), "-key", File("node.key").string()});
		EXPECT_NE(pair.First.find("New, TLSv" + version + ","), std::string::npos) << pair.First;
		EXPECT_NE(pair.First.find("HTTP/1.1 200 OK"), std::string::npos) << pair.First;
		EXPECT_NE(pair.Second.find("Reused, TLSv" + version + ","), std::string::npos) << pair.Second;
		EXPECT_NE(pair.Second.find("HTTP/1.1 200 OK"), std::string::npos) << pair.Second;
	}
}

// Past "max-failures" from one address, its attempts get 429 with Retry-After, the right token
// included, while another address is unaffected. Refusals are logged, rate-limited, with control
// characters of names escaped; the token is in no log line and not in the configuration.
TEST_F(HubCredentials, RepeatedFailuresAreAnswered429)
{
	// A quiet second first, so that the refusal below is logged rather than counted.
	std::this_thread::sleep_for(1100ms);
	const nettest::CommandResult control = Register(sHub.Port, "evil\\nname", Source(70));
	ASSERT_EQ(StatusLine(control.Output), "HTTP/1.1 401 Unauthorized") << control.Output;
	ASSERT_TRUE(sHub.Process->WaitForOutput("Refused the credentials for node evil\\x0aname from 127.0.0.70", 10s))
	    << sHub.Process->Output();

	const std::string wrong = "Authorization: Bearer " + OtherToken(sToken);
	for (unsigned i = 1; i < MaxFailures; ++i)
	{
		const nettest::CommandResult r = Register(sHub.Port, "alpha", Source(70), {"-H", wrong});
		ASSERT_EQ(StatusLine(r.Output), "HTTP/1.1 401 Unauthorized") << r.Output;
	}
	for (const std::string& header : {wrong, "Authorization: Bearer " + sToken})
	{
		const nettest::CommandResult r = Register(sHub.Port, "alpha", Source(70), {"-H", header});
		EXPECT_EQ(StatusLine(r.Output), "HTTP/1.1 429 Too Many Requests") << r.Output;
		const size_t at = r.Output.find("\r\nRetry-After: ");
		ASSERT_NE(at, std::string::npos) << r.Output;
		const long seconds = std::stol(r.Output.substr(at + 15));
		EXPECT_GE(seconds, 1);
		EXPECT_LE(seconds, 60);
	}
	const nettest::CommandResult other =
	    Register(sHub.Port, "alpha", Source(71), {"-H", "Authorization: Bearer " + sToken});
	EXPECT_EQ(StatusLine(other.Output), "HTTP/1.1 200 OK") << other.Output;

	// A burst of refusals from many addresses: fewer lines than refusals.
	constexpr int Burst = 12;
	const size_t before = CountOf(sHub.Process->Output(), "Refused the credentials");
	for (int i = 0; i < Burst; ++i)
	{
		const nettest::CommandResult r = Register(sHub.Port, "alpha", Source(100 + i), {"-H", wrong});
		ASSERT_EQ(StatusLine(r.Output), "HTTP/1.1 401 Unauthorized") << r.Output;
	}
	EXPECT_LT(CountOf(sHub.Process->Output(), "Refused the credentials") - before, size_t(Burst))
	    << sHub.Process->Output();

	EXPECT_EQ(sHub.Process->Output().find(sToken), std::string::npos);
	EXPECT_EQ(HubLogs(sHub.Path()).find(sToken), std::string::npos);
	const std::string config = nettest::ReadFile(File("hub.conf"));
	EXPECT_EQ(config.find(sToken), std::string::npos);
	EXPECT_NE(config.find("\"token\": \"sha256$"), std::string::npos) << config;
}

// A "nodes" section the hub cannot enforce stops its start, saying what is wrong.
TEST_F(HubCredentials, SectionsThatCannotBeEnforcedStopTheStart)
{
	nettest::WriteFile(File("garbage.pem"), "not a certificate\n");
	// Their logs apart from the suite's hub.
	const fs::path logs = sHub.Path() / "bad";
	fs::create_directories(logs);
	struct Case
	{
		const char* Label;
		std::string CA;
		std::string Entry;
		std::string Line;
	};
	const Case cases[] = {
	    {"a subject, no CA file", File("missing.pem").string(), R"({"subject": "CN=a"})",
	     "Member 'nodes.entries' names client certificate subjects, but 'cert-authority' names no file to verify "
	     "them with"},
	    {"a subject, a CA file without certificates", File("garbage.pem").string(), R"({"subject": "CN=a"})",
	     "Member 'cert-authority': " + File("garbage.pem").string() +
	         " holds no certificate to verify client certificates with"},
	    {"a token that is no digest", File("ca.pem").string(), R"({"token": "5"})",
	     "node \"a\": \"token\" must be sha256$<salt hex>$<digest hex>"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const fs::path config = File("bad.conf");
		nettest::WriteFile(
		    config,
		    HubConfig(0, "\"cert-authority\": \"" + c.CA + "\", \"nodes\": {\"entries\": {\"a\": " + c.Entry + "}}",
		              {"cert-authority"}));
		Hub hub(logs, config);
		int status = 0;
		ASSERT_TRUE(hub.WaitForExit(StartTimeout, status)) << hub.Output();
		ASSERT_TRUE(WIFEXITED(status)) << hub.Output();
		EXPECT_EQ(WEXITSTATUS(status), 253) << hub.Output();
		EXPECT_NE(hub.Output().find(c.Line), std::string::npos) << hub.Output();
	}
}
