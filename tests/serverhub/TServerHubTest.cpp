// The hub server in-process on 127.0.0.1 port 0 with real TLS: its settings, the TLS context, start
// and stop, the registry (/reg) and the listing (/list) through curl, and WebSockets through the
// test client.

#include "serverhub/TServerHub.h"
#include "serverhub/NodeCredentials.h"

#include "JsonTestUtils.h"
#include "NetTestSupport.h"
#include "QuietLogTest.h"
#include "TestUtils.h"

#include "common/Cryptography.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef SERVERHUB_E2E_DIR
#error "SERVERHUB_E2E_DIR must name tests/e2e"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nettest::RunCommand;
using nettest::TestClient;
using nettest::TestTlsFiles;

namespace
{
// Start gives this to the hub, and tests look for it in the Server header of the answers.
const char* const UserAgent = "Test Hub 1.0";

// A hub whose handlers can be made to throw, and whose start can be made to fail.
class TestHub : public TServerHub
{
public:
	void on_http(const HTTPExchangePtr& exchange) override
	{
		// The line feed in the message is on purpose: the test expects it as \x0a in the log.
		if (exchange->Target() == "/throw")
			throw std::runtime_error("thrown\nby a handler");
		// Waits as a forwarded request does, with a timer far beyond the test.
		if (exchange->Target() == "/defer")
		{
			exchange->Defer();
			auto timer = std::make_shared<boost::asio::steady_timer>(exchange->GetStrand(), 60s);
			timer->async_wait([](const boost::system::error_code&) {});
			PendingHTTPRequest request{exchange, timer};
			// The table's overloaded & gives the map it guards, to be used while a lock on the
			// table is held. StopAnswersWaitingRequests polls this map to learn that the request
			// has arrived.
			ScopedLock lock(PendingHTTPRequests);
			(&PendingHTTPRequests)["request"] = request;
			return;
		}
		TServerHub::on_http(exchange);
	}
	void on_open(websocketpp::connection_hdl hdl) override
	{
		auto con = ConFromHdl(hdl);
		if (con && con->get_resource() == "/throw")
			throw std::runtime_error("thrown by the open handler");
		// Open, but unknown to the hub: only the stop's deadline ends it.
		if (con && con->get_resource() == "/untracked")
			return;
		std::unique_lock<std::mutex> lock(Mutex);
		// Stored under the mutex because tests read it from their own thread. It must come before
		// the wait below: StopWithARealClientOn calls Stop once it sees this handle, and that stop
		// is what ends the wait. While waiting, wait_for gives up the mutex, so the test and
		// PreStop can take it.
		LastWebSocket = hdl;
		// Opens only once the stop has begun.
		if (con && con->get_resource() == "/late")
			StopBegun.wait_for(lock, 10s, [this] { return bStopBegun; });
		// Released first, so that a test polling LastWebSocket is not held up by the hub's own
		// handler.
		lock.unlock();
		TServerHub::on_open(hdl);
	}
	void PreStop() override
	{
		{
			// Setting the flag under the waiter's mutex keeps the notification from falling
			// between its check and its sleep, which would cost the full 10 seconds.
			std::lock_guard<std::mutex> lock(Mutex);
			bStopBegun = true;
		}
		// Comes before the base PreStop so that a "/late" handler is already waking up when the
		// hub begins to close things.
		StopBegun.notify_all();
		TServerHub::PreStop();
	}
	void PreRun() override
	{
		// The base part runs first, so the failure arrives with its work done and StartServer has
		// something to undo. The exception is of the kind std::thread throws when the system gives
		// it no thread.
		TServerHub::PreRun();
		if (bFailStart)
			throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
			                        "no thread for you");
	}
	// Read without a lock, so it has to be set before StartServer is called.
	bool bFailStart = false;
	// Guards LastWebSocket and bStopBegun, and is also the mutex that StopBegun waits with.
	std::mutex Mutex;
	// A weak pointer: keeping it here does not keep the connection alive, so a test can watch it
	// expire.
	websocketpp::connection_hdl LastWebSocket;
	std::condition_variable StopBegun;
	bool bStopBegun = false;
};

// Status stays 0 when curl failed or its output had no complete head; Body then holds the whole
// output, which helps to explain the failure.
struct HttpAnswer
{
	int Status = 0;
	std::string Reason;
	std::string Head;
	std::string Body;
};

// One request with curl -k; the status line, head and body of its answer.
HttpAnswer Curl(int port, const std::string& method, const std::string& path, const std::string& body = "",
                bool bBodyFromFile = false)
{
	// With -i the head is part of the output, which the code below takes apart. Curl gives up
	// after 10 seconds, before the 20 allowed to the command, so a hanging hub shows up as curl's
	// own error.
	std::vector<std::string> argv{"curl", "-k", "-s", "-S", "-i", "--max-time", "10", "-X", method};
	if (!body.empty() || bBodyFromFile)
	{
		// Sends the bytes unchanged, line feeds included. Curl takes a leading "@" for a file
		// name, so an inline body must not start with one.
		argv.push_back("--data-binary");
		argv.push_back(bBodyFromFile ? "@" + body : body);
	}
	argv.push_back("https://127.0.0.1:" + std::to_string(port) + path);
	auto result = RunCommand(argv, 20s);
	HttpAnswer answer;
	// An interim "100 Continue" comes first when curl asked for it.
	size_t start = 0;
	// Each turn skips one head with a 1xx status, up to and including its blank line. The second
	// condition stops at an incomplete head, where npos + 4 would send start to a wrong place.
	while (result.Output.compare(start, 10, "HTTP/1.1 1") == 0 &&
	       result.Output.find("\r\n\r\n", start) != std::string::npos)
		start = result.Output.find("\r\n\r\n", start) + 4;
	result.Output.erase(0, start);
	const size_t headEnd = result.Output.find("\r\n\r\n");
	if (result.Status != 0 || headEnd == std::string::npos)
	{
		answer.Body = result.Output;
		return answer;
	}
	answer.Head = result.Output.substr(0, headEnd);
	answer.Body = result.Output.substr(headEnd + 4);
	const std::string statusLine = answer.Head.substr(0, answer.Head.find("\r\n"));
	// "HTTP/1.1 400 Bad Request"
	const size_t first = statusLine.find(' ');
	// In the example, first is 8 and second is 12, so the status is the 3 characters from 9 and
	// the reason starts at 13. Without a reason second is npos, and the status then runs to the
	// end of the line.
	const size_t second = statusLine.find(' ', first + 1);
	answer.Status = std::atoi(statusLine.substr(first + 1, second - first - 1).c_str());
	answer.Reason = second == std::string::npos ? "" : statusLine.substr(second + 1);
	return answer;
}

// The framework makes a new fixture for each test, so directory, hub and port are not shared
// between tests. Tests that need settings alone make a local TServerHub and use the fixture for
// its directory and log helpers.
class TServerHubTest : public QuietLogTest
{
protected:
	void TearDown() override
	{
		// Also runs after tests that never started the hub or have stopped it already, so Stop
		// must bear both. It comes before the base teardown so that the hub is no longer running
		// by then.
		mHub.Stop();
		QuietLogTest::TearDown();
	}

	// A configuration file in the test's directory with the test certificate; extra is merged in.
	fs::path WriteConfig(const std::string& extra = "{}")
	{
		const auto& files = TestTlsFiles();
		fs::copy_file(files.DH2048, mDir.Path() / "dh.pem", fs::copy_options::overwrite_existing);
		// Port 0 lets the system pick a free port, which Start reads back with BoundPort.
		Json::Value settings = Parse(R"({"port-wss": 0, "tls": {}, "cert-authority": "ca.pem"})");
		settings["tls"]["shared-directory"] = mDir.Path().string();
		settings["tls"]["certificate"] = files.Certificate.string();
		settings["tls"]["private-key"] = files.Key.string();
		const Json::Value more = Parse(extra);
		// Merges at the top level alone: a member of extra replaces the default as a whole, so an
		// extra "tls" would lose the three paths set above.
		for (const auto& name : more.getMemberNames())
			settings[name] = more[name];
		// The server's own certificate doubles as the authority file, since a certificate that
		// parses is enough here. It is overwritten because some tests write several configurations
		// into one directory.
		fs::copy_file(files.Certificate, mDir.Path() / "ca.pem", fs::copy_options::overwrite_existing);
		const fs::path path = mDir.Path() / "hub.conf";
		nettest::WriteFile(path, settings.toStyledString());
		return path;
	}

	void Start(const std::string& extra = "{}")
	{
		mHub.LoadConfiguration(WriteConfig(extra));
		mHub.Native().set_user_agent(UserAgent);
		// StartServer returns something that tests true on failure. An ASSERT in this helper
		// leaves only the helper, so the calling test would carry on.
		ASSERT_FALSE(mHub.StartServer());
		mPort = mHub.BoundPort();
		ASSERT_GT(mPort, 0);
	}

	// Stops the hub while the npm ws client waits on path for an answer that never comes.
	void StopWithARealClientOn(const std::string& path)
	{
		ASSERT_TRUE(fs::exists(SERVERHUB_E2E_DIR "/node_modules/ws")) << "run scripts/install-e2e first";
		Start();
		// The client needs its own thread because Stop must run while it waits. If an assertion
		// below returns early, the future's destructor blocks until the client command has ended.
		auto client = std::async(std::launch::async,
		                         [this, path] {
			                         return RunCommand({"node", SERVERHUB_E2E_DIR "/ws-roundtrip.js",
			                                            std::to_string(mPort), path, "anyone?"},
			                                           20s);
		                         });
		// The handle appears when the open handler has been entered. On "/late" that handler is
		// still waiting then, so the stop overtakes the opening.
		ASSERT_TRUE(WaitUntil(
		    [this]
		    {
			    std::lock_guard<std::mutex> lock(mHub.Mutex);
			    return !mHub.LastWebSocket.expired();
		    },
		    10s));
		const auto started = std::chrono::steady_clock::now();
		mHub.Stop();
		// Well under the 5 seconds of grace, so a stop that ended the connection by its deadline
		// would fail here.
		EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
		const auto result = client.get();
		EXPECT_EQ(result.Status, 0) << result.Output;
		// The client must see a proper close with 1001, "going away", and not a connection that
		// just broke.
		EXPECT_EQ(result.Output, "closed 1001\n");
	}

	// The WebSocket the hub opened last, once there is one (expired when none came in time).
	websocketpp::connection_hdl WaitForWebSocket()
	{
		websocketpp::connection_hdl hdl;
		WaitUntil(
		    [&]
		    {
			    std::lock_guard<std::mutex> lock(mHub.Mutex);
			    hdl = mHub.LastWebSocket;
			    return !hdl.expired();
		    });
		return hdl;
	}

	// A linked node as the link path will make it, put into the table directly.
	void AddNode(const std::string& name, const std::vector<std::pair<std::string, std::string>>& subnodes,
	             size_t clients = 0)
	{
		// The same id that a registration under this name returns, the MD5 of the name.
		const std::string id = crypto::HashMD5(name);
		auto node = std::make_shared<Node>(id, name, websocketpp::connection_hdl(), &mHub, false);
		for (const auto& [subnode, group] : subnodes)
			(&node->SubNodes)[crypto::HashMD5(subnode)] = Node::SubnodeInfo{subnode, group, false, 0};
		// The listing reports the number of entries, so empty weak pointers will do and no client
		// has to exist.
		for (size_t i = 0; i < clients; ++i)
			node->Clients["client" + std::to_string(i)] = std::weak_ptr<Client>();
		// Taken once the node is filled, so a request running at the same time never sees half of
		// it.
		ScopedLock lock(mHub.Nodes);
		(&mHub.Nodes)[id] = node;
	}

	// Declared before the hub and so destroyed after it: the files outlive the hub that was
	// configured from them.
	nettest::TempDir mDir;
	TestHub mHub;
	int mPort = 0;
};

TEST_F(TServerHubTest, SettingsAreReadAndResolved)
{
	const fs::path dir = mDir.Path();
	nettest::WriteFile(dir / "other-ca.pem", "x");
	struct Case
	{
		const char* Label;
		std::string Extra;
		fs::path CertAuthority;
		std::string CORS[3];
		uint64_t MaxAge;
		uint64_t TimeoutMs;
	};
	// A missing authority file is no error: the path becomes empty and a warning is logged. A
	// partial "cors" object keeps "*" for the member it leaves out, here the headers.
	const Case cases[] = {
	    {"relative CA, defaults", "{}", dir / "ca.pem", {"*", "*", "*"}, 3600, 5000},
	    {"absolute CA",
	     R"({"cert-authority": ")" + (dir / "other-ca.pem").string() + R"("})",
	     dir / "other-ca.pem",
	     {"*", "*", "*"},
	     3600,
	     5000},
	    {"missing CA", R"({"cert-authority": "missing.pem"})", "", {"*", "*", "*"}, 3600, 5000},
	    {"cors and timeout",
	     R"({"cors": {"origin": "https://a.example", "methods": "GET", "max-age": 5}, "http-timeout": 3600000})",
	     dir / "ca.pem",
	     {"https://a.example", "*", "GET"},
	     5,
	     3600000},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		TServerHub hub;
		hub.LoadConfiguration(WriteConfig(c.Extra));
		const auto settings = hub.Settings();
		EXPECT_EQ(settings->CertAuthority, c.CertAuthority);
		EXPECT_EQ(settings->CORSOrigin, c.CORS[0]);
		EXPECT_EQ(settings->CORSHeaders, c.CORS[1]);
		EXPECT_EQ(settings->CORSMethods, c.CORS[2]);
		EXPECT_EQ(settings->CORSMaxAgeMinutes, c.MaxAge);
		EXPECT_EQ(settings->HTTPTimeoutMs, c.TimeoutMs);
	}
	// One warning over all four rows, so the rows whose file exists must not have logged it.
	EXPECT_EQ(CountLines("server hub", logs::Warning,
	                     "Could not find certificate authority file at '" + (dir / "missing.pem").string() + "'"),
	          1u);
}

TEST_F(TServerHubTest, SchemaRefusesBadSettings)
{
	struct Case
	{
		const char* Label;
		std::string Extra;
		std::string Error;
	};
	const Case cases[] = {
	    {"no CA", R"({"cert-authority": null})", "Missing required member 'cert-authority' of type 'string'"},
	    {"timeout too short", R"({"http-timeout": 999})",
	     "Member 'http-timeout' doesn't satisfy limits: Value 999 is invalid [>=1000 AND <=3600000] // Value 999 is "
	     "invalid [>=1000] // none of the conditions were satisfied"},
	    {"timeout too long", R"({"http-timeout": 3600001})",
	     "Member 'http-timeout' doesn't satisfy limits: Value 3600001 is invalid [>=1000 AND <=3600000] // Value "
	     "3600001 is invalid [<=3600000] // none of the conditions were satisfied"},
	    {"handshake timeout too short", R"({"handshake-timeout": 999})",
	     "Member 'handshake-timeout' doesn't satisfy limits: Value 999 is invalid [>=1000 AND <=60000] // Value 999 "
	     "is invalid [>=1000] // none of the conditions were satisfied"},
	    {"handshake timeout too long", R"({"handshake-timeout": 60001})",
	     "Member 'handshake-timeout' doesn't satisfy limits: Value 60001 is invalid [>=1000 AND <=60000] // Value "
	     "60001 is invalid [<=60000] // none of the conditions were satisfied"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		TServerHub hub;
		Json::Value extra = Parse(c.Extra);
		const fs::path path = WriteConfig(c.Extra);
		// WriteConfig can set members but not remove them, so a null in the row stands for
		// "absent": the file is read back and written again without the member.
		if (extra.isMember("cert-authority") && extra["cert-authority"].isNull())
		{
			Json::Value settings = Parse(nettest::ReadFile(path));
			settings.removeMember("cert-authority");
			nettest::WriteFile(path, settings.toStyledString());
		}
		try
		{
			hub.LoadConfiguration(path);
			ADD_FAILURE() << "no error";
		}
		catch (const std::exception& e)
		{
			// Error is a std::string, so this compares the texts and not the pointers.
			EXPECT_EQ(e.what(), c.Error);
		}
	}
}

TEST_F(TServerHubTest, TlsContextAsksNoCertificateAndSurvivesABadCAFile)
{
	nettest::WriteFile(mDir.Path() / "bad-ca.pem", "not a certificate\n");
	struct Case
	{
		const char* Label;
		const char* Extra;
		bool bWarns;
	};
	const Case cases[] = {
	    {"good CA", "{}", false},
	    {"no CA", R"({"cert-authority": "missing.pem"})", false},
	    {"CA that does not parse", R"({"cert-authority": "bad-ca.pem"})", true},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		// The count below must cover this row alone, so the cached history is cut to nothing and
		// then enlarged again.
		logs::Logger::SetCachedHistorySize(0);
		logs::Logger::SetCachedHistorySize(1000);
		TServerHub hub;
		hub.LoadConfiguration(WriteConfig(c.Extra));
		const auto ctx = hub.create_tls_context({});
		ASSERT_TRUE(ctx);
		// OpenSSL ignores this flag on a server unless SSL_VERIFY_PEER is set too. The exact match
		// therefore shows that clients are not asked for a certificate.
		EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native_handle()), SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
		size_t warnings = 0;
		// The search matches the beginning of a line; the text behind the colon is left open
		// because it gives the reason in words this test does not fix.
		for (const auto& line : LinesOf("server hub"))
			if (line.Message.rfind("Could not load the certificate authority file " +
			                           (mDir.Path() / "bad-ca.pem").string() + ": ",
			                       0) == 0)
				++warnings;
		EXPECT_EQ(warnings, c.bWarns ? 1u : 0u);
	}
}

TEST_F(TServerHubTest, StartsOnTheBoundPortAndRefusesATakenOne)
{
	Start();
	EXPECT_EQ(CountLines("server hub", logs::Critical, "Server started on port " + std::to_string(mPort) + "."), 1u);

	TServerHub second;
	// Overwrites the first hub's configuration file, which does no harm since that hub has read it
	// already. Both now name the same port, and the second must report the failure instead of
	// throwing.
	second.LoadConfiguration(WriteConfig(R"({"port-wss": )" + std::to_string(mPort) + "}"));
	EXPECT_TRUE(second.StartServer());
	EXPECT_EQ(CountLines("server hub", logs::Error, "Server could not bind to port " + std::to_string(mPort) + "."),
	          1u);
}

TEST_F(TServerHubTest, AFailedStartStopsWhatStarted)
{
	mHub.bFailStart = true;
	mHub.LoadConfiguration(WriteConfig(R"({"threads": 2})"));
	EXPECT_TRUE(mHub.StartServer());
	// The failure comes from PreRun, so a listener made before or after it must not be left
	// behind.
	EXPECT_TRUE(mHub.Listeners.empty());
	// The port is the configured 0, not the one the system chose. The tail is what
	// std::system_error composes: the given text, a colon and the error's own message.
	EXPECT_EQ(CountLines("server hub", logs::Error,
	                     "Server could not start on port 0: no thread for you: Resource "
	                     "temporarily unavailable"),
	          1u);
}

TEST_F(TServerHubTest, RegistersNodes)
{
	Start(R"({"threads": 2})");
	const std::string alpha = crypto::HashMD5("alpha");
	// Nested 5000 deep, which must end in a plain 400 like other bad JSON and not exhaust the
	// stack.
	const std::string deep = std::string(5000, '[') + std::string(5000, ']');
	const std::string longName = std::string(serverhub::HubSettings::MaxNameLength + 1, 'n');
	// The value by itself is exactly as long as allowed. The {"v":""} around it adds eight
	// characters, so it is the written object that goes past the limit.
	const std::string longVersion = std::string(serverhub::HubSettings::MaxVersionLength, 'v');
	struct Case
	{
		const char* Label;
		std::string Method;
		std::string Path;
		std::string Body;
		int Status;
		std::string Reason;
		std::string ResponseBody;
	};
	// The rows run in order against one hub. The last three register the same name again and
	// again, which is allowed while no link is active, and must return the same id each time. The
	// second sends version {"v": 2} and the third an empty one, so the check after the loop sees
	// that the latest version wins.
	const Case cases[] = {
	    {"no path", "GET", "/", "", 400, "Bad Request", ""},
	    {"unknown route", "GET", "/other", "", 400, "Bad Request", ""},
	    {"forwarding without nodes", "GET", "/nodes/abc/def", "", 404, "Node not found", ""},
	    {"not JSON", "POST", "/reg", "{name", 400, "Bad Request", ""},
	    {"too deep", "POST", "/reg", deep, 400, "Bad Request", ""},
	    {"no name", "POST", "/reg", R"({"version": {}})", 400, "Missing required member 'name' of type 'string'", ""},
	    {"version not an object", "POST", "/reg", R"({"name": "alpha", "version": "1"})", 400,
	     "Value type 'string' of member 'version' is not convertible to type 'object'", ""},
	    {"empty name", "POST", "/reg", R"({"name": "", "version": {}})", 400, "Name cannot be empty", ""},
	    {"long name", "POST", "/reg", R"({"name": ")" + longName + R"(", "version": {}})", 400,
	     "Name is longer than 256 bytes", ""},
	    {"long version", "POST", "/reg", R"({"name": "alpha", "version": {"v": ")" + longVersion + R"("}})", 400,
	     "Version is longer than 4096 bytes", ""},
	    {"accepted", "POST", "/reg", R"({"name": "alpha", "version": {}})", 200, "OK", alpha},
	    {"again, with comments", "POST", "/reg?x=1", "// hi\n{\"name\": \"alpha\", \"version\": {\"v\": 2}}", 200, "OK",
	     alpha},
	    {"any method", "DELETE", "//reg/", R"({"name": "alpha", "version": {}})", 200, "OK", alpha},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Label);
		const auto answer = Curl(mPort, c.Method, c.Path, c.Body);
		EXPECT_EQ(answer.Status, c.Status);
		EXPECT_EQ(answer.Reason, c.Reason);
		EXPECT_EQ(answer.Body, c.ResponseBody);
		// Curl cuts the head off before its final line break, so one is added here in case Server
		// is the last header.
		EXPECT_NE((answer.Head + "\r\n").find(std::string("\r\nServer: ") + UserAgent + "\r\n"), std::string::npos)
		    << answer.Head;
	}
	{
		// The braces end the lock before the next request: its handler needs this table, and the
		// test would wait for an answer that cannot come.
		SharedScopedLock lock(mHub.RegisteredClients);
		ASSERT_EQ((&mHub.RegisteredClients).count(alpha), 1u);
		const auto& info = *(&mHub.RegisteredClients).at(alpha);
		EXPECT_EQ(info.Name, "alpha");
		EXPECT_EQ(info.Version, Json::Value(Json::objectValue));
		EXPECT_FALSE(info.bActive);
	}

	// Linked: refused until the link is gone.
	{
		// Sets by hand the flag that marks a node as linked; no WebSocket is involved in this
		// test.
		ScopedLock lock(mHub.RegisteredClients);
		(&mHub.RegisteredClients).at(alpha)->bActive = true;
	}
	auto answer = Curl(mPort, "POST", "/reg", R"({"name": "alpha", "version": {}})");
	EXPECT_EQ(answer.Status, 406);
	EXPECT_EQ(answer.Reason, "Node with this name already exists!");
	{
		// Removing the entry stands for the end of the link, after which the name is free again.
		ScopedLock lock(mHub.RegisteredClients);
		(&mHub.RegisteredClients).erase(alpha);
	}
	answer = Curl(mPort, "POST", "/reg", R"({"name": "alpha", "version": {}})");
	EXPECT_EQ(answer.Status, 200);
}

TEST_F(TServerHubTest, RegistrationOfANodeWithATokenNeedsIt)
{
	Json::Value nodes;
	nodes["entries"]["alpha"]["token"] = serverhub::HashToken("secret-token");
	Json::Value settings;
	settings["nodes"] = nodes;
	Start(Json::FastWriter().write(settings));
	const std::string body = R"({"name": "alpha", "version": {}})";
	const auto reg = [&](const std::string& authorization)
	{
		// Prints nothing but the status code. The Curl helper is not used because it cannot add a
		// header.
		std::vector<std::string> argv{"curl",          "-k", "-s",           "-S",         "-o",
		                              "/dev/null",     "-w", "%{http_code}", "--max-time", "10",
		                              "--data-binary", body};
		if (!authorization.empty())
			argv.insert(argv.end(), {"-H", "Authorization: " + authorization});
		argv.push_back("https://127.0.0.1:" + std::to_string(mPort) + "/reg");
		return RunCommand(argv, 20s).Output;
	};
	// Three refusals here and seven below make the ten failures. The accepted request between them
	// must not reset the count, or the last check would get 200.
	const std::pair<const char*, const char*> cases[] = {
	    {"", "401"}, {"Bearer wrong", "401"}, {"Basic c2VjcmV0", "401"}, {"Bearer secret-token", "200"}};
	for (const auto& [authorization, code] : cases)
		EXPECT_EQ(reg(authorization), code) << authorization;
	// Past ten failures from one address within a minute, even the right token waits.
	for (int i = 0; i < 7; ++i)
		EXPECT_EQ(reg("Bearer wrong"), "401") << i;
	// The right token is refused as well, so the limit holds for the address whatever it sends.
	EXPECT_EQ(reg("Bearer secret-token"), "429");
}

TEST_F(TServerHubTest, RefusesAHugeBody)
{
	Start();
	const fs::path big = mDir.Path() / "big.json";
	// The padding alone has the largest size allowed, so the JSON around it takes the body past
	// the limit. It goes to curl as a file because systems limit the length of an argument.
	nettest::WriteFile(big, R"({"name": "alpha", "version": {}, "pad": ")" +
	                            std::string(serverhub::HubSettings::MaxRegistrationBody, 'p') + "\"}");
	const auto answer = Curl(mPort, "POST", "/reg", big.string(), true);
	EXPECT_EQ(answer.Status, 413);
	SharedScopedLock lock(mHub.RegisteredClients);
	EXPECT_TRUE((&mHub.RegisteredClients).empty());
}

TEST_F(TServerHubTest, LogsPeerNamesEscaped)
{
	Start();
	// Written raw, the line feed would start what looks like a log entry of its own, and the
	// escape sequence would clear a terminal that shows the log.
	const std::string name = "evil\nFri Jan 01 00:00:00 2027 app: forged\x1b[2J";
	Json::Value body;
	body["name"] = name;
	body["version"] = Json::objectValue;
	const auto answer = Curl(mPort, "POST", "/reg", Json::FastWriter().write(body));
	ASSERT_EQ(answer.Status, 200);
	EXPECT_EQ(CountLines("server hub", logs::Info,
	                     "Registered node " + crypto::HashMD5(name) +
	                         "(evil\\x0aFri Jan 01 00:00:00 2027 app: forged\\x1b[2J)"),
	          1u);
}

TEST_F(TServerHubTest, ListsLinkedNodes)
{
	Start();
	auto answer = Curl(mPort, "GET", "/list");
	EXPECT_EQ(answer.Status, 200);
	EXPECT_EQ(answer.Body, "{}\n");

	// Registered but not linked: not listed.
	ASSERT_EQ(Curl(mPort, "POST", "/reg", R"({"name": "gamma", "version": {}})").Status, 200);
	AddNode("alpha", {{"cam", "video"}}, 2);
	AddNode("beta", {});
	const std::string alpha = crypto::HashMD5("alpha"), beta = crypto::HashMD5("beta");
	const std::string alphaEntry = "\"" + alpha + "\":{\"name\":\"alpha\",\"subnodes\":{\"" + crypto::HashMD5("cam") +
	                               "\":{\"group\":\"video\",\"name\":\"cam\"}},\"ws-clients\":2}";
	const std::string betaEntry = "\"" + beta + "\":{\"name\":\"beta\",\"subnodes\":{},\"ws-clients\":0}";
	// JsonCpp writes members sorted by key, and the keys are hashes, so the order is worked out
	// here instead of assumed.
	const std::string both =
	    alpha < beta ? "{" + alphaEntry + "," + betaEntry + "}\n" : "{" + betaEntry + "," + alphaEntry + "}\n";
	struct Case
	{
		const char* Path;
		std::string Body;
	};
	// Exactly one segment behind "list" filters by name; a query or a further segment gives the
	// full listing. A name that is not linked gives an empty object with 200, not an error.
	const Case cases[] = {
	    {"/list", both},
	    {"//list//", both},
	    {"/list?alpha", both},
	    {"/list/alpha/x", both},
	    {"/list/alpha", "{" + alphaEntry + "}\n"},
	    {"/list/beta/", "{" + betaEntry + "}\n"},
	    {"/list/gamma", "{}\n"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.Path);
		answer = Curl(mPort, "GET", c.Path);
		EXPECT_EQ(answer.Status, 200);
		EXPECT_EQ(answer.Body, c.Body);
	}
}

TEST_F(TServerHubTest, AThrowingHandlerDoesNotStopTheListener)
{
	Start();
	auto answer = Curl(mPort, "GET", "/throw");
	EXPECT_EQ(answer.Status, 500);
	EXPECT_EQ(CountLines("server hub", logs::Error, "Exception in the http handler: thrown\\x0aby a handler"), 1u);

	{
		TestClient ws(mPort, true);
		ASSERT_TRUE(ws.Ok()) << ws.Error();
		ASSERT_TRUE(ws.WsHandshake("/throw"));
		uint8_t opcode = 0;
		std::string payload;
		ASSERT_TRUE(ws.WsRead(opcode, payload));
		EXPECT_EQ(opcode, 8);
		// 0x03f3 is 1011, an internal error. The payload ends after the code, so the exception's
		// text stays in the hub's log and does not reach the peer.
		EXPECT_EQ(payload, std::string("\x03\xf3", 2));
	}
	EXPECT_EQ(CountLines("server hub", logs::Error, "Exception in the open handler: thrown by the open handler"), 1u);

	// Shows that the server still takes and answers requests after both exceptions.
	answer = Curl(mPort, "GET", "/list");
	EXPECT_EQ(answer.Status, 200);
	EXPECT_EQ(answer.Body, "{}\n");
}

TEST_F(TServerHubTest, RejectsAWebSocketWithoutPath)
{
	Start();
	{
		TestClient ws(mPort, true);
		ASSERT_TRUE(ws.Ok()) << ws.Error();
		// A query does not count as a path. The handshake itself still succeeds; the refusal
		// follows as a close frame with 0x03f0, which is 1008, and the reason as text.
		ASSERT_TRUE(ws.WsHandshake("/?x=1"));
		uint8_t opcode = 0;
		std::string payload;
		ASSERT_TRUE(ws.WsRead(opcode, payload));
		EXPECT_EQ(opcode, 8);
		EXPECT_EQ(payload, std::string("\x03\xf0", 2) + "Not enough data in resource path!");
	}
	EXPECT_EQ(CountLines("server hub", logs::Warning, "Rejected connection: Not enough data in resource path!"), 1u);
}

TEST_F(TServerHubTest, StopClosesUnroutedWebSocketsAndReturns)
{
	Start();
	// Held by pointer so that the connection can be dropped further down while the stop is still
	// going on.
	auto ws = std::make_unique<TestClient>(mPort, true, 10s);
	ASSERT_TRUE(ws->Ok()) << ws->Error();
	// The upgrade is written out by hand because the head of the answer is examined for the Server
	// header.
	ASSERT_TRUE(ws->Write("GET /somewhere/else HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: "
	                      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: "
	                      "13\r\n\r\n"));
	std::string head;
	ASSERT_TRUE(ws->ReadUntil("\r\n\r\n", head));
	EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
	EXPECT_NE(head.find(std::string("\r\nServer: ") + UserAgent + "\r\n"), std::string::npos) << head;
	// Messages on an unrouted path are ignored; pings are answered.
	ASSERT_TRUE(ws->WsSend(1, "hello"));
	// Opcode 9 is a ping and 10 a pong. The pong is the next frame to arrive, which shows that the
	// text message before it brought no answer.
	ASSERT_TRUE(ws->WsSend(9, "are you there"));
	uint8_t opcode = 0;
	std::string payload;
	ASSERT_TRUE(ws->WsRead(opcode, payload));
	EXPECT_EQ(opcode, 10);
	EXPECT_EQ(payload, "are you there");

	const auto started = std::chrono::steady_clock::now();
	// Stop runs on another thread because this one has to read the close frame and answer it;
	// called from here, it would wait for a peer that is not reading.
	auto stopped = std::async(std::launch::async, [this] { mHub.Stop(); });
	ASSERT_TRUE(ws->WsRead(opcode, payload));
	EXPECT_EQ(opcode, 8);
	EXPECT_EQ(payload, std::string("\x03\xe9", 2) + "Server Hub closing");
	// Echoes the code to complete the close handshake, and then the connection is dropped.
	ws->WsSend(8, payload.substr(0, 2));
	ws.reset();
	ASSERT_EQ(stopped.wait_for(8s), std::future_status::ready);
	EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
	EXPECT_TRUE(mHub.Listeners.empty());
}

// A real client waits for the server to end the connection after the close handshake; that must
// not wait out the TLS shutdown's timeout, whether the WebSocket opened before the stop or during it.
TEST_F(TServerHubTest, StopClosesTheWebSocketOfARealClient)
{
	StopWithARealClientOn("/unrouted");
}

TEST_F(TServerHubTest, StopClosesAWebSocketThatOpensDuringTheStop)
{
	StopWithARealClientOn("/late");
}

// A WebSocket that closes is forgotten at once, its connection and TLS session freed: nothing of
// it waits for a later sweep.
TEST_F(TServerHubTest, DepartedWebSocketsAreForgotten)
{
	Start();
	constexpr size_t Count = 10;
	std::vector<std::unique_ptr<TestClient>> clients;
	for (size_t i = 0; i < Count; ++i)
	{
		clients.push_back(std::make_unique<TestClient>(mPort, true));
		ASSERT_TRUE(clients.back()->Ok()) << clients.back()->Error();
		ASSERT_TRUE(clients.back()->WsHandshake("/unrouted/" + std::to_string(i)));
	}
	// A client can finish its handshake before the hub has run the open handler, so the count has
	// to be awaited.
	ASSERT_TRUE(WaitUntil([this] { return mHub.OpenWebSocketCount() == Count; }));
	const websocketpp::connection_hdl last = WaitForWebSocket();
	// Half leave with a close handshake, half just drop the connection.
	for (size_t i = 0; i < Count / 2; ++i)
	{
		ASSERT_TRUE(clients[i]->WsSend(8, std::string("\x03\xe8", 2)));
		uint8_t opcode = 0;
		std::string payload;
		ASSERT_TRUE(clients[i]->WsRead(opcode, payload));
		EXPECT_EQ(opcode, 8);
	}
	// Destroying the clients drops the connections of the second half without a close frame; the
	// first half has already exchanged one.
	clients.clear();
	EXPECT_TRUE(WaitUntil([this] { return mHub.OpenWebSocketCount() == 0; })) << mHub.OpenWebSocketCount();
	EXPECT_TRUE(WaitUntil([this] { return mHub.LiveConnections() == 0; })) << mHub.LiveConnections();
	// An expired weak handle means that nothing owns the connection object any more, which a count
	// of zero alone would not prove.
	EXPECT_TRUE(last.expired());
}

TEST_F(TServerHubTest, StopEndsConnectionsThatStayOpen)
{
	Start();
	TestClient ws(mPort, true, 10s);
	ASSERT_TRUE(ws.Ok()) << ws.Error();
	// TestHub returns early from the open handler on this path and stores no handle, so
	// WaitForWebSocket would be of no use here.
	ASSERT_TRUE(ws.WsHandshake("/untracked"));
	const auto started = std::chrono::steady_clock::now();
	auto stopped = std::async(std::launch::async, [this] { mHub.Stop(); });
	ASSERT_EQ(stopped.wait_for(TServerHub::StopGrace + 3s), std::future_status::ready);
	// The lower bound shows that the stop waits out its full grace and does not cut connections
	// early; the limit of three seconds more shows that it then ends.
	EXPECT_GE(std::chrono::steady_clock::now() - started, TServerHub::StopGrace);
	EXPECT_EQ(CountLines("server hub", logs::Warning,
	                     "Connections still open 5 s after the stop: stopping the server outright."),
	          1u);
}

TEST_F(TServerHubTest, StopAnswersWaitingRequests)
{
	Start();
	auto answer = std::async(std::launch::async, [this] { return Curl(mPort, "GET", "/defer"); });
	// Without this wait the stop could come before the request is in the table, and curl would
	// then find a closed port instead of getting an answer.
	ASSERT_TRUE(WaitUntil(
	    [this]
	    {
		    ScopedLock lock(mHub.PendingHTTPRequests);
		    return !(&mHub.PendingHTTPRequests).empty();
	    }));
	const auto started = std::chrono::steady_clock::now();
	mHub.Stop();
	EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
	const auto got = answer.get();
	// The 408 has to come from the stop, since the request's timer runs for 60 seconds and its
	// handler does nothing.
	EXPECT_EQ(got.Status, 408);
	EXPECT_EQ(got.Reason, "Request Timeout");
}

TEST_F(TServerHubTest, PingPassPingsNodesAndClosesThoseThatDidNotAnswer)
{
	Start();
	TestClient ws(mPort, true);
	ASSERT_TRUE(ws.Ok()) << ws.Error();
	ASSERT_TRUE(ws.WsHandshake("/link-to-be"));
	const websocketpp::connection_hdl hdl = WaitForWebSocket();
	ASSERT_FALSE(hdl.expired());
	const std::string id = crypto::HashMD5("alpha");
	// The node is tied to a real WebSocket on an unrouted path, so that pings arrive but no pong
	// handling touches the node; the test sets and checks the flag itself.
	const auto node = std::make_shared<Node>(id, "alpha", hdl, &mHub, false);
	{
		ScopedLock lock(mHub.Nodes);
		(&mHub.Nodes)[id] = node;
	}
	uint8_t opcode = 0;
	std::string payload;
	mHub.PingClients();
	ASSERT_TRUE(ws.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 9);
	// The ping carries the node's id, and sending it marks the node as waiting for a pong.
	EXPECT_EQ(payload, id);
	EXPECT_TRUE(node->bAwaitingPong);

	// A pong came (the link path clears the flag): pinged again.
	node->bAwaitingPong = false;
	mHub.PingClients();
	ASSERT_TRUE(ws.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 9);

	// None came: closed.
	mHub.PingClients();
	ASSERT_TRUE(ws.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 8);
	// The flag was still set from the second pass, so the third closes the node with 0x03e9, which
	// is 1001, instead of pinging it again.
	EXPECT_EQ(payload, std::string("\x03\xe9", 2) + "Server Hub canceled");
}
} // namespace

// A peer whose queue is past "max-send-buffer" is closed with 1008 and logged once, however many
// messages come for it after: a flood must not become a flood of log lines and closes.
TEST_F(TServerHubTest, APeerPastItsSendBufferIsClosedAndLoggedOnce)
{
	Start(R"({"max-send-buffer": 1024})");
	TestClient ws(mPort, true);
	ASSERT_TRUE(ws.Ok()) << ws.Error();
	ASSERT_TRUE(ws.WsHandshake("/unread"));
	const websocketpp::connection_hdl hdl = WaitForWebSocket();
	ASSERT_FALSE(hdl.expired());
	// Longer than the whole limit of 1024 bytes, so the very first send is refused and the test
	// needs no slow reader to fill the queue.
	const std::string text(2000, 'x');
	// Sends after the first find the connection closing or closed and must still report the same
	// error.
	for (int i = 0; i < 10; ++i)
		EXPECT_EQ(mHub.send(hdl, text), std::make_error_code(std::errc::no_buffer_space)) << i;
	uint8_t opcode = 0;
	std::string payload;
	ASSERT_TRUE(ws.WsRead(opcode, payload));
	EXPECT_EQ(opcode, 8);
	EXPECT_EQ(payload, std::string("\x03\xf0", 2) + "Send buffer full");
	size_t lines = 0;
	// Each message adds 0 or 1. The search is case-sensitive, so the log's wording starts in lower
	// case, unlike the reason in the close frame.
	for (const std::string& message : LogMessages())
		lines += message.find("send buffer full") != std::string::npos;
	EXPECT_EQ(lines, 1u);
}
