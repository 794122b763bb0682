/*
 * Keeps one node linked to its hub: a loop thread registers, opens the link, announces the
 * subnodes, waits until the link is lost or the agent stops, then backs off and begins again.
 * Requests from the hub arrive on the link's connection thread, are posted to a single I/O thread
 * and go on to the local HTTP or WebSocket upstream, whose answers return over the current link.
 * mMutex guards the flags behind mWake; mLinkMutex guards mLink and its generation number, by
 * which answers for an earlier link are dropped. Load the configuration before Start, since the
 * loop reads mSettings without a lock.
 */
#include "nodeagent/TNodeAgent.h"

#include "common/HTTPRules.h"
#include "common/ParameterLimits.h"
#include "nodeagent/BinaryRelay.h"
#include "nodeagent/HubRegistration.h"
#include "nodeagent/NodeLink.h"
#include "nodeagent/UpstreamWS.h"
#include "serverhub/ServerHubUtils.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cstdlib>

DEFINE_LOG_CATEGORY(LogNodeAgent, "node agent");

namespace nodeagent
{
namespace
{
// Longest wait for the hub's answer to /reg.
constexpr std::chrono::milliseconds RegistrationTimeout{5000};
// A link that lasted this long was healthy: the next failure starts the back-off afresh.
constexpr auto HealthyLink = std::chrono::seconds(10);
// Waits the link's own client would make between its retries: we retry ourselves, from /reg.
constexpr uint64_t NoClientRetry = 24ULL * 3600 * 1000;
// Longest wait a hub's Retry-After imposes; a longer one is cut to it.
constexpr long MaxRetryAfterSeconds = 300;
// Takes the place of the "token" key, so that the token can stay out of the file.
constexpr const char* TokenVariable = "SERVERHUB_NODE_TOKEN";

// Both ends are allowed values: with 1 and 65535, port 0 is refused and 65535 passes.
// OnConfigLoaded relies on this when it narrows the port to 16 bits.
JsonSchema Bounded(JsonSchema schema, Json::UInt64 min, Json::UInt64 max)
{
	return schema.AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, min))
	    .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, max));
}

// Built once, on first use, and shared by reference. Apart from hub, name and a subnode's name,
// the keys are marked as not required, so OnConfigLoaded reads them without testing for presence.
const JsonSchema& AgentSchema()
{
	// Function-local: constructors of static objects elsewhere may need it.
	static const JsonSchema schema = []
	{
		JsonSchema subnode(
		    {{"name", JsonSchema(Json::stringValue, "Name of the subnode; clients address it by its MD5")},
		     {"group", JsonSchema(Json::stringValue, "Group reported in the hub's listing", "", false)},
		     {"pingable", JsonSchema(Json::booleanValue, "Whether the subnode answers pings", false, false)}},
		    "One subnode");
		JsonSchema subnodes(Json::arrayValue, "Subnodes announced once linked", Json::Value(Json::arrayValue), false);
		subnodes.SetChildSchema(subnode);
		return JsonSchema(
		    {{"hub", JsonSchema(Json::stringValue, "Address of the hub as host:port")},
		     {"ca-file",
		      JsonSchema(Json::stringValue, "PEM file of the CAs that sign the hub's certificate; empty: the system's",
		                 "", false)},
		     {"name", JsonSchema(Json::stringValue, "Name this node registers with")},
		     {"token", JsonSchema(Json::stringValue,
		                          "Bearer token proving the node's name to the hub; the environment variable "
		                          "SERVERHUB_NODE_TOKEN, when set and not empty, is used instead; empty: none",
		                          "", false)},
		     {"client-certificate",
		      JsonSchema(Json::stringValue,
		                 "PEM file of the client certificate (and its chain) shown to the hub; needs client-key; "
		                 "empty: none",
		                 "", false)},
		     {"client-key",
		      JsonSchema(Json::stringValue, "PEM file of the client certificate's private key", "", false)},
		     {"subnodes", subnodes},
		     {"http-upstream",
		      JsonSchema(
		          {{"host", JsonSchema(Json::stringValue, "Host of the local HTTP server", "127.0.0.1", false)},
		           {"port", Bounded(JsonSchema(Json::uintValue, "Port of the local HTTP server", 80, false), 1, 65535)},
		           {"base-path",
		            JsonSchema(Json::stringValue, "Path put in front of every forwarded request", "/", false)},
		           {"timeout",
		            Bounded(JsonSchema(Json::uintValue, "Milliseconds from a request to the server's full answer", 5000,
		                               false),
		                    1, 3600 * 1000)},
		           {"max-body", Bounded(JsonSchema(Json::uintValue, "Largest answer body passed on, in bytes",
		                                           8 * 1024 * 1024, false),
		                                1, 1024ULL * 1024 * 1024)}},
		          "Local HTTP server that serves the hub's HTTP requests", false)},
		     {"ws-upstream", JsonSchema(Json::stringValue,
		                                "ws:// URL of the local WebSocket server for clients; empty: none", "", false)},
		     {"max-message-size",
		      Bounded(JsonSchema(Json::uintValue,
		                         "Largest message on the link, either way, and from a WebSocket upstream, in bytes; "
		                         "as large as the hub's own, and large enough for an answer with a body of "
		                         "http-upstream.max-body packed",
		                         20 * 1024 * 1024, false),
		              1024, 256 * 1024 * 1024)},
		     {"max-ws-upstreams",
		      Bounded(JsonSchema(Json::uintValue, "Most WebSocket upstream connections at once", 64, false), 1,
		              100000)},
		     {"backoff",
		      JsonSchema(
		          {{"initial", Bounded(JsonSchema(Json::uintValue, "First retry delay in milliseconds", 500, false), 1,
		                               3600 * 1000)},
		           {"max", Bounded(JsonSchema(Json::uintValue, "Longest retry delay in milliseconds", 30000, false), 1,
		                           3600 * 1000)}},
		          "Retry delays for registering and linking", false)}});
	}();
	return schema;
}

// A token goes into a header line: anything but a bearer token's characters could break it.
// Both files or neither, and they must load as a certificate and its key.
void CheckClientCertificate(const AgentCredentials& credentials)
{
	if (credentials.CertificateFile.empty() != credentials.KeyFile.empty())
		throw ConfigError(credentials.KeyFile.empty() ? "'client-certificate' is set without 'client-key'"
		                                              : "'client-key' is set without 'client-certificate'");
	if (credentials.CertificateFile.empty())
		return;
	// This context is thrown away: loading the files here turns a bad one into a configuration
	// error, whereas NodeLink::OnTlsInit merely logs it and goes on with the handshake.
	boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
	boost::system::error_code ec;
	ctx.use_certificate_chain_file(credentials.CertificateFile, ec);
	if (ec)
		throw ConfigError("'client-certificate' " + credentials.CertificateFile + " does not load: " + ec.message());
	// The certificate goes in first, because OpenSSL compares the key with the certificate already
	// loaded and reports a mismatch here.
	ctx.use_private_key_file(credentials.KeyFile, boost::asio::ssl::context::pem, ec);
	if (ec)
		throw ConfigError("'client-key' " + credentials.KeyFile +
		                  " does not load or does not match the certificate: " + ec.message());
}

Json::Value Subnode(const SubnodeSettings& subnode)
{
	Json::Value data(Json::objectValue);
	data["name"] = subnode.Name;
	data["group"] = subnode.Group;
	data["pingable"] = subnode.bPingable;
	return data;
}
} // namespace

TNodeAgent::TNodeAgent()
{
	Schema() += AgentSchema();
}

TNodeAgent::~TNodeAgent()
{
	// Destroying a joinable std::thread ends the process, and both threads use this object's
	// members, so they are joined first.
	Stop();
}

// Fills a local AgentSettings and moves it into mSettings as the last step, so a configuration
// that throws halfway leaves the earlier settings untouched.
void TNodeAgent::OnConfigLoaded(const std::filesystem::path& filename)
{
	TConfiguration::OnConfigLoaded(filename);
	AgentSettings s;
	const std::string hub = GetConfig(JsonPath("hub")).asString();
	// The last colon parts host from port, so '[::1]:443' gives '[::1]' and '443'. No colon, an
	// empty host (':443') and an empty port ('hub:') are all refused.
	const size_t colon = hub.rfind(':');
	if (colon == std::string::npos || colon == 0 || colon + 1 == hub.size())
		throw ConfigError("'hub' must be host:port, not '" + hub + "'");
	s.HubHost = hub.substr(0, colon);
	s.HubPort = hub.substr(colon + 1);
	s.CAFile = GetConfig(JsonPath("ca-file")).asString();
	s.Name = GetConfig(JsonPath("name")).asString();
	if (s.Name.empty())
		throw ConfigError("'name' cannot be empty");
	s.Credentials.Token = GetConfig(JsonPath("token")).asString();
	bool bFromEnvironment = false;
	// An empty variable counts as unset and leaves the file's token in place.
	if (const char* token = std::getenv(TokenVariable); token != nullptr && *token != '\0')
	{
		s.Credentials.Token = token;
		bFromEnvironment = true;
	}
	// The message never shows the token.
	if (!s.Credentials.Token.empty() && !httprules::IsBearerToken(s.Credentials.Token))
		throw ConfigError(std::string(bFromEnvironment ? TokenVariable : "'token'") +
		                  " has characters a bearer token cannot have");
	s.Credentials.CertificateFile = GetConfig(JsonPath("client-certificate")).asString();
	s.Credentials.KeyFile = GetConfig(JsonPath("client-key")).asString();
	CheckClientCertificate(s.Credentials);
	for (const auto& subnode : GetConfig(JsonPath("subnodes")))
		s.Subnodes.push_back({subnode["name"].asString(), subnode["group"].asString(), subnode["pingable"].asBool()});
	s.HTTP.Host = GetConfig(JsonPath("http-upstream.host")).asString();
	s.HTTP.Port = static_cast<uint16_t>(GetConfig(JsonPath("http-upstream.port")).asUInt());
	s.HTTP.BasePath = GetConfig(JsonPath("http-upstream.base-path")).asString();
	s.HTTP.TimeoutMs = GetConfig(JsonPath("http-upstream.timeout")).asUInt();
	s.HTTP.MaxBodySize = GetConfig(JsonPath("http-upstream.max-body")).asUInt64();
	s.WebSocketURL = GetConfig(JsonPath("ws-upstream")).asString();
	if (!s.WebSocketURL.empty() && s.WebSocketURL.rfind("ws://", 0) != 0)
		throw ConfigError("'ws-upstream' must start with ws://, not '" + s.WebSocketURL + "'");
	s.MaxWebSockets = GetConfig(JsonPath("max-ws-upstreams")).asUInt64();
	s.MaxMessageSize = GetConfig(JsonPath("max-message-size")).asUInt64();
	// The hub refuses the same configuration on its side.
	if (const uint64_t needed = serverhub::MinMessageSizeFor(s.HTTP.MaxBodySize); s.MaxMessageSize < needed)
		throw ConfigError("'max-message-size' is " + std::to_string(s.MaxMessageSize) + " bytes, below the " +
		                  std::to_string(needed) + " that an answer with a body of 'http-upstream.max-body' (" +
		                  std::to_string(s.HTTP.MaxBodySize) + " bytes) needs packed");
	s.BackoffInitialMs = GetConfig(JsonPath("backoff.initial")).asUInt64();
	// A maximum below the first delay is raised to it: initial 60000 with max 30000 gives 60000
	// for both, a constant delay.
	s.BackoffMaxMs = std::max(s.BackoffInitialMs, GetConfig(JsonPath("backoff.max")).asUInt64());
	mSettings = std::move(s);
}

// Accepts '--config path' and '--config=path'; the first match wins. A '--config' at the very end
// has no value and is passed over. Without a value the result is empty, which TNodeAgentApp::Init
// takes as not given.
std::string TNodeAgent::ConfigArgument(const std::vector<std::string>& args)
{
	static const std::string option = "--config";
	for (size_t i = 0; i < args.size(); ++i)
	{
		if (args[i] == option && i + 1 < args.size())
			return args[i + 1];
		if (args[i].rfind(option + "=", 0) == 0)
			return args[i].substr(option.size() + 1);
	}
	return "";
}

// Doubles the delay up to max. Comparing with half of max first keeps the product from overflowing
// or passing max: 500 with a max of 30000 runs 1000, 2000, 4000, 8000, 16000, then 30000, since
// 16000 is at least 15000.
uint64_t TNodeAgent::NextBackoff(uint64_t current, uint64_t max)
{
	return current >= max / 2 ? max : current * 2;
}

// Takes off a random part of up to a quarter, which spreads out nodes that lost the hub together:
// 1000 becomes 750 to 1000. It never lengthens a delay, so the configured maximum holds; below 4
// ms nothing is taken off.
uint64_t TNodeAgent::Jittered(uint64_t delay, std::mt19937_64& random)
{
	return delay - std::uniform_int_distribution<uint64_t>(0, delay / 4)(random);
}

// Begins with Stop, so that a second call does not assign over a joinable thread. Both upstreams
// are made before either thread starts, which lets the threads use those pointers without a lock.
void TNodeAgent::Start()
{
	Stop();
	{
		std::lock_guard<std::mutex> lock(mMutex);
		bStopping = false;
	}
	mHTTP = std::make_unique<UpstreamHTTP>(mSettings.HTTP);
	// Once stopped, the context's run would return at once without this restart. The work guard
	// made next keeps run from returning while no request is pending.
	mIO.restart();
	mWork =
	    std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(mIO.get_executor());
	if (!mSettings.WebSocketURL.empty())
		mWS =
		    std::make_unique<UpstreamWS>(mIO, mSettings.WebSocketURL, mSettings.MaxWebSockets, mSettings.MaxMessageSize,
		                                 [this](const std::string& uid, const std::string& payload, bool bBinary)
		                                 { PushToClient(uid, payload, bBinary); });
	mIOThread = std::thread([this] { mIO.run(); });
	mLoopThread = std::thread(&TNodeAgent::LinkLoop, this);
}

// Can be called repeatedly, and before Start. The loop thread ends first and LinkOnce takes the
// link down on its way out, so no new request is posted while the upstreams and the I/O thread are
// shut down. The call blocks until a registration or connection attempt in progress returns.
void TNodeAgent::Stop()
{
	{
		// Set under the mutex the waits use: otherwise the flag could change between a waiter's
		// test and its sleep, and the notification would be missed.
		std::lock_guard<std::mutex> lock(mMutex);
		bStopping = true;
	}
	mWake.notify_all();
	if (mLoopThread.joinable())
		mLoopThread.join();
	if (mWS)
		mWS->CloseAll();
	mWork.reset();
	// Handlers still queued (answers for a link that is gone) are dropped with the context.
	mIO.stop();
	if (mIOThread.joinable())
		mIOThread.join();
	// Freed only now, as both joined threads used it.
	mWS.reset();
}

// Returns true when the whole time has passed, false when the agent is stopping. A lost link
// notifies mWake too, but the predicate looks at bStopping alone, so that does not shorten the
// delay.
bool TNodeAgent::Pause(uint64_t ms)
{
	std::unique_lock<std::mutex> lock(mMutex);
	return !mWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return bStopping; });
}

void TNodeAgent::LinkLoop()
{
	std::mt19937_64 random(std::random_device{}());
	uint64_t backoff = mSettings.BackoffInitialMs;
	for (;;)
	{
		{
			std::lock_guard<std::mutex> lock(mMutex);
			if (bStopping)
				break;
		}
		uint64_t atLeastMs = 0;
		// A link that lasted resets the delay for the wait that follows. NextBackoff still runs
		// after that wait, so with an initial 500 a failure right afterwards waits up to 1000.
		if (LinkOnce(atLeastMs))
			backoff = mSettings.BackoffInitialMs;
		// The hub's minimum is applied after the jitter, so chance cannot undercut it: a
		// Retry-After of 60 s gives 60000 ms even at a backoff of 500.
		const uint64_t delay = std::max(Jittered(backoff, random), atLeastMs);
		KEL_LOG(LogNodeAgent, logs::Info, "Next attempt to link to %s:%s in %llu ms", mSettings.HubHost.c_str(),
		        mSettings.HubPort.c_str(), static_cast<unsigned long long>(delay));
		if (!Pause(delay))
			break;
		backoff = NextBackoff(backoff, mSettings.BackoffMaxMs);
	}
	KEL_LOG(LogNodeAgent, logs::Info, "Link loop stopped");
}

// One full round: register, connect, announce, wait for the link's end, take it down. Returns true
// only for a link that was made and lasted HealthyLink. atLeastMs is written on status 429 and
// otherwise left as the caller set it.
bool TNodeAgent::LinkOnce(uint64_t& atLeastMs)
{
	const auto& s = mSettings;
	const RegistrationResult reg =
	    RegisterWithHub(s.HubHost, s.HubPort, s.CAFile, s.Name, s.Credentials, RegistrationTimeout);
	if (reg.Status != 200)
	{
		if (reg.Status == 401)
			KEL_LOG(LogNodeAgent, logs::Error, "The hub at %s:%s refused the credentials of node '%s'%s",
			        s.HubHost.c_str(), s.HubPort.c_str(), s.Name.c_str(),
			        s.Credentials.Token.empty() && s.Credentials.CertificateFile.empty() ? ": it has none" : "");
		else if (reg.Status == 429)
		{
			// Held within limits: 0 becomes 1 s, and 3600 becomes 300 s, or 300000 ms.
			const long seconds = std::min(std::max(reg.RetryAfter, 1L), MaxRetryAfterSeconds);
			atLeastMs = static_cast<uint64_t>(seconds) * 1000;
			KEL_LOG(LogNodeAgent, logs::Warning,
			        "The hub at %s:%s refused node '%s' for now (too many failed attempts): next try in %ld s at the "
			        "earliest",
			        s.HubHost.c_str(), s.HubPort.c_str(), s.Name.c_str(), seconds);
		}
		else if (reg.Status == 0)
			KEL_LOG(LogNodeAgent, logs::Warning, "Registration at %s:%s failed: %s", s.HubHost.c_str(),
			        s.HubPort.c_str(), reg.Error.c_str());
		else
			KEL_LOG(LogNodeAgent, logs::Warning, "Registration at %s:%s refused: %d %s", s.HubHost.c_str(),
			        s.HubPort.c_str(), reg.Status, logs::EscapeForLog(reg.Reason).c_str());
		return false;
	}
	const std::string id = reg.Body;
	// It goes into the link's path: anything but the hub's hexadecimal ID is not trusted there.
	if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
	{
		KEL_LOG(LogNodeAgent, logs::Warning, "Registration at %s:%s gave no node ID but '%s'", s.HubHost.c_str(),
		        s.HubPort.c_str(), logs::EscapeForLog(id.substr(0, 64)).c_str());
		return false;
	}
	KEL_LOG(LogNodeAgent, logs::Important, "Registered '%s' as node %s", s.Name.c_str(), id.c_str());

	// Only this thread changes mLinkGen.
	const uint64_t gen = mLinkGen + 1;
	// The generation travels with each request, so an answer finished after this link is gone can
	// be told from one for its successor.
	auto link = std::make_unique<NodeLink>(
	    s.Name, [this, gen](uint64_t contextID, const std::string& name, const Json::Value& data, bool bBinaryLink)
	    { OnHubRequest(gen, contextID, name, data, bBinaryLink); });
	link->SetAddress(s.HubHost + ":" + s.HubPort);
	link->SetMaxMessageSize(s.MaxMessageSize);
	link->SetCAFile(s.CAFile);
	link->SetCredentials(s.Credentials);
	link->SetReconnectInterval(NoClientRetry);
	// The callback only raises a flag; the link is taken down by LinkOnce on the loop thread, not
	// from inside its own callback.
	link->OnDisconnected.bindLocal(
	    [this](bool)
	    {
		    {
			    std::lock_guard<std::mutex> lock(mMutex);
			    bLinkLost = true;
		    }
		    mWake.notify_all();
	    });
	{
		std::lock_guard<std::mutex> lock(mMutex);
		// Cleared before Connect, so that a loss reported during or right after connecting is
		// still seen by the wait below.
		bLinkLost = false;
	}
	// Only this thread replaces mLink, so raw stays valid until the link is moved out below, and
	// Connect can run without holding mLinkMutex.
	NodeLink* raw = link.get();
	{
		std::lock_guard<std::mutex> lock(mLinkMutex);
		// Published before Connect: requests may come as soon as the link opens, and their answers
		// need mLink and the matching generation in place.
		mLinkGen = gen;
		mLink = std::move(link);
	}
	const auto opened = std::chrono::steady_clock::now();
	bool bLinked = raw->Connect("link/" + id);
	if (bLinked)
	{
		KEL_LOG(LogNodeAgent, logs::Important, "Linked to %s:%s as node %s", s.HubHost.c_str(), s.HubPort.c_str(),
		        id.c_str());
		if (raw->Binary())
			KEL_LOG(LogNodeAgent, logs::Info, "Binary relaying is on for the link of node %s", id.c_str());
		else
			KEL_LOG(LogNodeAgent, logs::Info, "Binary relaying is off for the link of node %s: %s", id.c_str(),
			        OffersBinary(reg.Binary) ? "its 101 did not offer it, though the hub's answer to /reg did"
			                                 : "the hub does not offer it");
		std::lock_guard<std::mutex> lock(mLinkMutex);
		// A subnode that could not be announced fails the round: the wait is skipped, the link is
		// taken down and the next round announces all of them again.
		for (const auto& subnode : s.Subnodes)
			if (!mLink->SendEvent("endpoint-added", Subnode(subnode)))
				bLinked = false;
	}
	if (bLinked)
	{
		std::unique_lock<std::mutex> lock(mMutex);
		// There is no time limit. If the link is already down, bLinkLost is true and the wait ends
		// at once.
		mWake.wait(lock, [this] { return bStopping || bLinkLost; });
	}
	const bool bHealthy = bLinked && std::chrono::steady_clock::now() - opened >= HealthyLink;
	{
		std::unique_ptr<NodeLink> old;
		{
			std::lock_guard<std::mutex> lock(mLinkMutex);
			// Moved out under the lock but stopped outside it, so the shutdown does not hold up
			// the I/O thread, which meanwhile finds mLink empty and drops its answers.
			old = std::move(mLink);
		}
		old->Stop();
	}
	// The hub closes a node's clients with its link.
	if (mWS)
		mWS->CloseAll();
	KEL_LOG(LogNodeAgent, logs::Warning, "Link of node %s to %s:%s %s", id.c_str(), s.HubHost.c_str(),
	        s.HubPort.c_str(), bLinked ? "ended" : "could not be made");
	return bHealthy;
}

// name and data are captured by value: they refer to locals of NodeLink::OnFrame, which may have
// returned when the handler runs.
void TNodeAgent::OnHubRequest(uint64_t gen, uint64_t contextID, const std::string& name, const Json::Value& data,
                              bool bBinaryLink)
{
	// On the link's connection thread: everything happens on the I/O thread. The agent outlives
	// that thread's handlers: Stop joins it before anything is destroyed.
	boost::asio::post(mIO,
	                  [this, gen, contextID, name, data, bBinaryLink]
	                  {
		                  // What the hub sends must not end the I/O thread: a member of the wrong type throws.
		                  try
		                  {
			                  ServeHubRequest(gen, contextID, name, data, bBinaryLink);
		                  }
		                  catch (const std::exception& e)
		                  {
			                  KEL_LOG(LogNodeAgent, logs::Warning, "The hub's request '%s' could not be served: %s",
			                          logs::EscapeForLog(name).c_str(), logs::EscapeForLog(e.what()).c_str());
		                  }
	                  });
}

// Every request shares the I/O thread, so slow work is handed to the upstreams with callbacks. The
// generation and context ID captured there lead each answer back to its request.
void TNodeAgent::ServeHubRequest(uint64_t gen, uint64_t contextID, const std::string& name, const Json::Value& data,
                                 bool bBinaryLink)
{
	if (name == "http")
	{
		mHTTP->AsyncForward(mIO, data,
		                    [this, gen, contextID](Json::Value answer) { AnswerHTTP(gen, contextID, answer); });
	}
	else if (name == "connect")
	{
		if (!mWS)
			return AnswerError(gen, contextID, "denied", "no WebSocket upstream");
		const std::string uid = data["ref"].asString();
		mWS->Open(uid, data["uri"].asString(),
		          [this, gen, contextID, uid](bool bOpen, const std::string& reason)
		          {
			          if (bOpen)
			          {
				          Json::Value accepted(Json::objectValue);
				          accepted["accepted"] = true;
				          Answer(gen, contextID, accepted);
			          }
			          else
				          AnswerError(gen, contextID, "denied", reason);
		          });
	}
	else if (name == "ws")
	{
		// Not answered: every answer's payload would reach the client as a frame of its own. The
		// upstream's messages come back as "client-ws" events instead.
		const std::string uid = data["client"].asString();
		// bBinaryLink is the mode of the link the message came on, read at its arrival, so a later
		// link in another mode does not change how it is unpacked.
		WSFrame frame;
		std::string error;
		if (!UpstreamFrame(data, bBinaryLink, frame, error))
			KEL_LOG(LogNodeAgent, logs::Warning, "Message of client %s dropped: %s", logs::EscapeForLog(uid).c_str(),
			        error.c_str());
		else if (!mWS || !mWS->Send(uid, frame.Payload, frame.bBinary))
			KEL_LOG(LogNodeAgent, logs::Warning, "No WebSocket upstream for client %s: message dropped",
			        logs::EscapeForLog(uid).c_str());
	}
	else if (name == "disconnect")
	{
		// Here data is the client's uid itself, not an object. Without a WebSocket upstream there
		// is nothing to close, and the request is still answered.
		if (mWS)
			mWS->Close(data.asString());
		Answer(gen, contextID, Json::Value(Json::objectValue));
	}
	else
		AnswerError(gen, contextID, "unknown", "Unknown request '" + name + "'");
}

// Drops the answer when no link is up or gen is an earlier one: a request from link 3 is not
// answered on link 4, which never carried it. Holding the lock while sending keeps LinkOnce from
// taking the link away meanwhile.
void TNodeAgent::Answer(uint64_t gen, uint64_t contextID, const Json::Value& payload)
{
	std::lock_guard<std::mutex> lock(mLinkMutex);
	if (mLink && gen == mLinkGen)
		mLink->Answer(contextID, payload);
}

// Replaces an answer over the link's limit with a short 502, so the hub's request still gets one.
// The lock covers both sends, which therefore use the same link; calling this class's own Answer
// here would lock mLinkMutex twice.
void TNodeAgent::AnswerHTTP(uint64_t gen, uint64_t contextID, const Json::Value& payload)
{
	std::lock_guard<std::mutex> lock(mLinkMutex);
	if (!mLink || gen != mLinkGen || mLink->Answer(contextID, payload) != NodeLink::ESent::TooLarge)
		return;
	// Packing and JSON's escapes make a body up to seven times longer on the link.
	mLink->Answer(contextID, UpstreamHTTP::ErrorAnswer(502, "Bad Gateway",
	                                                   "The answer of the upstream is too large for the link to the "
	                                                   "hub (max-message-size " +
	                                                       std::to_string(mLink->MaxMessageSize()) + " bytes)"));
}

void TNodeAgent::AnswerError(uint64_t gen, uint64_t contextID, const std::string& type, const std::string& message)
{
	std::lock_guard<std::mutex> lock(mLinkMutex);
	if (mLink && gen == mLinkGen)
		mLink->AnswerError(contextID, type, message);
}

// Passes an upstream's message on as a client-ws event. No generation is checked: the client is
// named by uid, and LinkOnce closes the upstreams when their link ends. With no link up, the
// message is dropped.
void TNodeAgent::PushToClient(const std::string& uid, const std::string& payload, bool bBinary)
{
	std::lock_guard<std::mutex> lock(mLinkMutex);
	if (!mLink)
		return;
	Json::Value data;
	std::string error;
	if (!ClientEvent(uid, {payload, bBinary}, mLink->Binary(), data, error))
	{
		KEL_LOG(LogNodeAgent, logs::Warning, "Message of the WebSocket upstream for client %s dropped: %s",
		        logs::EscapeForLog(uid).c_str(), error.c_str());
		return;
	}
	mLink->SendEvent("client-ws", data);
}
} // namespace nodeagent
