// The agent's configuration and its retry arithmetic, without a hub.

#include "nodeagent/TNodeAgent.h"
#include "nodeagent/HubRegistration.h"
#include "nodeagent/UpstreamWS.h"

#include "NetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using nodeagent::TNodeAgent;

namespace
{
TEST(TNodeAgent, BackoffDoublesUpToItsCapAndJitterTakesOffAtMostAQuarter)
{
	// Each pair is the current wait and the one that follows it under a cap of 1000. 400 doubles
	// to 800, while 600 would give 1200 and is cut to 1000, and a wait already at the cap stays
	// there.
	const std::vector<std::pair<uint64_t, uint64_t>> doubled = {{100, 200}, {400, 800}, {600, 1000}, {1000, 1000}};
	for (const auto& [current, next] : doubled)
		EXPECT_EQ(TNodeAgent::NextBackoff(current, 1000), next) << current;
	// The fixed seed gives the same sequence on every run, so a failing draw can be repeated.
	std::mt19937_64 random(1);
	for (int i = 0; i < 1000; ++i)
	{
		// A quarter of 1000 is 250, so each draw has to land between 750 and 1000. Jitter shortens
		// the wait and does not lengthen it, which keeps the cap valid after it is applied.
		const uint64_t delay = TNodeAgent::Jittered(1000, random);
		ASSERT_GE(delay, 750u);
		ASSERT_LE(delay, 1000u);
	}
}

TEST(TNodeAgent, UpstreamURLsAndTheConfigArgument)
{
	// Each row is the base URL, the request's uri and the joined result. An empty uri leaves the
	// base untouched, and exactly one slash joins the two parts whether both, or neither, bring
	// one.
	const std::vector<std::vector<std::string>> urls = {
	    {"ws://h:1", "", "ws://h:1"},
	    {"ws://h:1", "a/b?x=1", "ws://h:1/a/b?x=1"},
	    {"ws://h:1/up/", "/a", "ws://h:1/up/a"},
	};
	for (const auto& c : urls)
		EXPECT_EQ(nodeagent::UpstreamWS::JoinURL(c[0], c[1]), c[2]) << c[0] << " " << c[1];

	// Both spellings of the option are read. A "--config" with nothing after it gives the same
	// empty string as no option at all, so a caller cannot tell the two apart.
	EXPECT_EQ(TNodeAgent::ConfigArgument({"agent", "--config", "a.conf"}), "a.conf");
	EXPECT_EQ(TNodeAgent::ConfigArgument({"agent", "--config=b.conf"}), "b.conf");
	EXPECT_EQ(TNodeAgent::ConfigArgument({"agent", "--config"}), "");
	EXPECT_EQ(TNodeAgent::ConfigArgument({"agent"}), "");
}

// Every load uses a new agent, so no setting carries over from an earlier file. Errors are
// compared as whole strings, which means that rewording a message in the agent breaks this test.
TEST(TNodeAgent, LoadsItsSettingsAndRefusesBadOnes)
{
	nettest::TempDir dir;
	const auto path = dir.Path() / "agent.conf";
	{
		// The file gives only the hub, the name and two subnodes. "hub" is split at the colon into
		// host and port, and both stay strings. All the other values checked below are therefore
		// the defaults of a minimal configuration.
		nettest::WriteFile(path, "{\"hub\": \"hub.example:8443\", \"name\": \"n\", \"subnodes\": [{\"name\": \"a\"}, "
		                         "{\"name\": \"b\", \"group\": \"g\", \"pingable\": true}]}");
		TNodeAgent agent;
		agent.LoadConfiguration(path);
		const auto& s = agent.Settings();
		EXPECT_EQ(s.HubHost, "hub.example");
		EXPECT_EQ(s.HubPort, "8443");
		EXPECT_EQ(s.CAFile, "");
		// The size is asserted, not just expected, because the next lines index the second
		// subnode.
		ASSERT_EQ(s.Subnodes.size(), 2u);
		EXPECT_EQ(s.Subnodes[1].Name, "b");
		EXPECT_EQ(s.Subnodes[1].Group, "g");
		EXPECT_TRUE(s.Subnodes[1].bPingable);
		EXPECT_EQ(s.HTTP.Host, "127.0.0.1");
		EXPECT_EQ(s.HTTP.Port, 80);
		EXPECT_EQ(s.HTTP.BasePath, "/");
		EXPECT_EQ(s.HTTP.TimeoutMs, 5000u);
		EXPECT_EQ(s.WebSocketURL, "");
		EXPECT_EQ(s.MaxWebSockets, 64u);
		// 20971520 bytes are 20 MiB. The message size test below relies on the same default when
		// its key is absent.
		EXPECT_EQ(s.MaxMessageSize, 20971520u);
		EXPECT_EQ(s.BackoffInitialMs, 500u);
		EXPECT_EQ(s.BackoffMaxMs, 30000u);
	}

	// The token of the environment wins over the file's, unless it is empty.
	nettest::WriteFile(path, "{\"hub\": \"h:1\", \"name\": \"n\", \"token\": \"from-file\"}");
	// nullptr leaves the variable unset and "" sets it to nothing, and both must fall back to the
	// file. The third token shows the punctuation that is accepted, with its equals signs at the
	// end.
	for (const auto& [variable, token] : std::vector<std::pair<const char*, std::string>>{
	         {nullptr, "from-file"}, {"", "from-file"}, {"from-env+/_~.9==", "from-env+/_~.9=="}})
	{
		SCOPED_TRACE(token);
		if (variable != nullptr)
			setenv("SERVERHUB_NODE_TOKEN", variable, 1);
		TNodeAgent agent;
		agent.LoadConfiguration(path);
		EXPECT_EQ(agent.Settings().Credentials.Token, token);
		// The environment belongs to the whole process, so the variable is removed before the next
		// load can see it.
		unsetenv("SERVERHUB_NODE_TOKEN");
	}
	// The file's own token is valid here, so the error can come only from the variable, and the
	// message has to name the variable and not 'token'.
	setenv("SERVERHUB_NODE_TOKEN", "a b", 1);
	try
	{
		TNodeAgent().LoadConfiguration(path);
		// Reached only if the load did not throw. It records the failure without throwing, so the
		// catch block below is not entered by it.
		ADD_FAILURE() << "loaded";
	}
	catch (const std::exception& e)
	{
		EXPECT_EQ(std::string(e.what()), "SERVERHUB_NODE_TOKEN has characters a bearer token cannot have");
	}
	// Needed before the table below: its token cases must be judged by the file, and a bad
	// variable still set would take precedence over them.
	unsetenv("SERVERHUB_NODE_TOKEN");

	// Puts the certificate and key files used below into the directory. The other key does not
	// belong to the certificate, which is what the mismatch case needs.
	nettest::MakeClientCertificates(dir.Path());
	const std::string cert = (dir.Path() / "node.pem").string();
	const std::string key = (dir.Path() / "node.key").string();
	const std::string otherKey = (dir.Path() / "other.key").string();
	// Pairs of a configuration and its full error. Among the tokens, "a=b" fails because an equals
	// sign may stand only at the end, and "==" because something must come before it. The key
	// given as a certificate has no certificate block, hence "no start line"; that text and "key
	// values mismatch" are OpenSSL's wording.
	const std::vector<std::pair<std::string, std::string>> bad = {
	    {"{\"hub\": \"hub.example\", \"name\": \"n\"}", "'hub' must be host:port, not 'hub.example'"},
	    {"{\"hub\": \"h:1\", \"name\": \"\"}", "'name' cannot be empty"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"ws-upstream\": \"wss://x\"}",
	     "'ws-upstream' must start with ws://, not 'wss://x'"},
	    {"{\"name\": \"n\"}", "Missing required member 'hub' of type 'string'"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"backoff\": {\"initial\": 0}}",
	     "Member 'backoff.initial' doesn't satisfy limits: Value 0 is invalid [>=1 AND <=3600000] // Value 0 is "
	     "invalid [>=1] // none of the conditions were satisfied"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"token\": \"a\\r\\nX: y\"}",
	     "'token' has characters a bearer token cannot have"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"token\": \"a=b\"}",
	     "'token' has characters a bearer token cannot have"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"token\": \"==\"}", "'token' has characters a bearer token cannot have"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"client-certificate\": \"" + cert + "\"}",
	     "'client-certificate' is set without 'client-key'"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"client-key\": \"" + key + "\"}",
	     "'client-key' is set without 'client-certificate'"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"client-certificate\": \"" + key + "\", \"client-key\": \"" + key +
	         "\"}",
	     "'client-certificate' " + key + " does not load: no start line"},
	    {"{\"hub\": \"h:1\", \"name\": \"n\", \"client-certificate\": \"" + cert + "\", \"client-key\": \"" + otherKey +
	         "\"}",
	     "'client-key' " + otherKey + " does not load or does not match the certificate: key values mismatch"},
	};
	for (const auto& [text, error] : bad)
	{
		SCOPED_TRACE(text);
		nettest::WriteFile(path, text);
		TNodeAgent agent;
		try
		{
			agent.LoadConfiguration(path);
			ADD_FAILURE() << "loaded";
		}
		catch (const std::exception& e)
		{
			EXPECT_EQ(std::string(e.what()), error);
		}
	}
}
// The link must carry an answer with a body of "http-upstream.max-body" packed (8/7 of it, rounded
// up) and its envelope (64 KiB): the hub refuses a smaller limit than that on its side too.
TEST(TNodeAgent, TheMessageSizeMustCarryAPackedBodyOfMaxBody)
{
	nettest::TempDir dir;
	const auto path = dir.Path() / "agent.conf";
	// One configuration with its two sizes as JSON text, so that an empty string can stand for a
	// missing key.
	struct Case
	{
		// Empty: the key is absent.
		std::string MaxBody;
		// Empty: the key is absent and the default of 20971520 is expected.
		std::string MaxMessage;
		// Empty: loads.
		std::string Error;
	};
	// For a body of 16777216 bytes, 8/7 is 19173961.14, rounded up to 19173962; with 65536 for the
	// envelope that makes 19239498, so 19239497 is refused. The small rows show the rounding: 7
	// bytes pack into 8, but 8 bytes need 10. 234823680 is the largest body that fits the highest
	// allowed message size, 268435456.
	const std::vector<Case> cases = {
	    {"", "", ""},
	    {"16777216", "", ""},
	    {"16777216", "19239498", ""},
	    {"16777216", "19239497",
	     "'max-message-size' is 19239497 bytes, below the 19239498 that an answer with a body "
	     "of 'http-upstream.max-body' (16777216 bytes) needs packed"},
	    {"", "9652517", ""},
	    {"", "9652516",
	     "'max-message-size' is 9652516 bytes, below the 9652517 that an answer with a body of "
	     "'http-upstream.max-body' (8388608 bytes) needs packed"},
	    {"7", "65544", ""},
	    {"8", "65544",
	     "'max-message-size' is 65544 bytes, below the 65546 that an answer with a body of "
	     "'http-upstream.max-body' (8 bytes) needs packed"},
	    {"234823680", "268435456", ""},
	    {"234823681", "268435456",
	     "'max-message-size' is 268435456 bytes, below the 268435458 that an answer with a "
	     "body of 'http-upstream.max-body' (234823681 bytes) needs packed"},
	    {"", "1023",
	     "Member 'max-message-size' doesn't satisfy limits: Value 1023 is invalid [>=1024 AND <=268435456] // Value "
	     "1023 is invalid [>=1024] // none of the conditions were satisfied"},
	    {"", "268435457",
	     "Member 'max-message-size' doesn't satisfy limits: Value 268435457 is invalid [>=1024 AND <=268435456] // "
	     "Value 268435457 is invalid [<=268435456] // none of the conditions were satisfied"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.MaxBody + " " + c.MaxMessage);
		// The object stays open here; the closing brace is added when the file is written, after
		// the optional members.
		std::string text = "{\"hub\": \"h:1\", \"name\": \"n\"";
		if (!c.MaxBody.empty())
			text += ", \"http-upstream\": {\"max-body\": " + c.MaxBody + "}";
		if (!c.MaxMessage.empty())
			text += ", \"max-message-size\": " + c.MaxMessage;
		nettest::WriteFile(path, text + "}");
		TNodeAgent agent;
		try
		{
			agent.LoadConfiguration(path);
			// A load that succeeds must belong to a row without an error. An unexpected exception
			// fails in the catch block, where its text is compared with the empty string.
			EXPECT_EQ("", c.Error);
			EXPECT_EQ(agent.Settings().MaxMessageSize, c.MaxMessage.empty() ? 20971520u : std::stoul(c.MaxMessage));
		}
		catch (const std::exception& e)
		{
			EXPECT_EQ(e.what(), c.Error);
		}
	}
}

// Zero stands both for a real "0" and for a value that cannot be read, so callers cannot
// distinguish them. Nine digits are accepted and ten are not, a sign or a leading space is
// refused, and the date form that HTTP also allows counts as unreadable.
TEST(TNodeAgent, RetryAfterIsReadOnlyAsAPlainNumberOfSeconds)
{
	const std::vector<std::pair<std::string, long>> cases = {{"30", 30},
	                                                         {"0", 0},
	                                                         {"999999999", 999999999},
	                                                         {"", 0},
	                                                         {"1000000000", 0},
	                                                         {"-5", 0},
	                                                         {" 5", 0},
	                                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 0}};
	for (const auto& [value, seconds] : cases)
		EXPECT_EQ(nodeagent::RetryAfterSeconds(value), seconds) << value;
}
} // namespace
