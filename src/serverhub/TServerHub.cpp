#include "serverhub/TServerHub.h"

#include "HandlerEdge.h"
#include "serverhub/HubHTTP.h"
#include "serverhub/ServerHubUtils.h"

#include "common/Cryptography.h"
#include "common/KelUtils.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <utility>

DEFINE_LOG_CATEGORY(LogServerHub, "server hub");

namespace fs = std::filesystem;
using hubdetail::AtHandlerEdge;
using websocketpp::connection_hdl;
namespace status = websocketpp::http::status_code;

namespace
{
const JsonSchema& ServerHubSchema()
{
	// Function-local: constructors of static servers elsewhere may need it.
	static const JsonSchema schema(
	    {{"cert-authority",
	      JsonSchema(Json::stringValue,
	                 "The path to the certificate authority file to use in verification of connecting nodes")},
	     {"cors",
	      JsonSchema({{"origin", JsonSchema(Json::stringValue, "Access-Control-Allow-Origin header", "*", false)},
	                  {"headers", JsonSchema(Json::stringValue, "Access-Control-Allow-Headers header", "*", false)},
	                  {"methods", JsonSchema(Json::stringValue, "Access-Control-Allow-Methods header", "*", false)},
	                  {"max-age", JsonSchema(Json::uintValue,
	                                         "The maximum time a CORS resource may live in browser cache (minutes)",
	                                         3600, false)}},
	                 "CORS configuration", false)},
	     {"http-timeout",
	      JsonSchema(Json::uintValue, "Timeout (in milliseconds) of HTTP requests on nodes", 5000, false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(TServerHub::MinHTTPTimeoutMs)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxHTTPTimeoutMs)))},
	     {"handshake-timeout",
	      JsonSchema(Json::uintValue,
	                 "How long (in milliseconds) a new connection may take for its TLS handshake, and any request for "
	                 "its head from its first byte; past it the connection is dropped",
	                 Json::UInt64(TServerHub::DefaultHandshakeTimeoutMs), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(TServerHub::MinHandshakeTimeoutMs)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxHandshakeTimeoutMs)))},
	     {"nodes",
	      JsonSchema(
	          {{"require-credentials",
	            JsonSchema(Json::booleanValue,
	                       "Only the nodes named in \"entries\" may register and link; others get 401", false, false)},
	           {"entries",
	            JsonSchema(Json::objectValue,
	                       "Credentials by node name: \"token\" (the salted hash that "
	                       "serverhub-default-config --new-token prints) and/or \"subject\" (of the "
	                       "node's client certificate, signed by \"cert-authority\")",
	                       Json::Value(Json::objectValue), false)
	                .SetChildSchema(JsonSchema(
	                    {{"token", JsonSchema(Json::stringValue, "sha256$<salt>$<digest> of the node's bearer token",
	                                          "", false)},
	                     {"subject",
	                      JsonSchema(Json::stringValue,
	                                 "Subject of the node's client certificate, as in \"CN=node-a,O=Example\"", "",
	                                 false)}},
	                    "One node's credentials"))},
	           {"max-failures",
	            JsonSchema(Json::uintValue,
	                       "Failed credential checks one address may make within \"failure-window\"; past them it "
	                       "gets 429 until the window ends",
	                       10, false)
	                .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	                .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(1000000)))},
	           {"failure-window",
	            JsonSchema(Json::uintValue, "Seconds from an address's first failed check in which they are counted",
	                       60, false)
	                .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	                .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(86400)))}},
	          "Credentials of the nodes that link to the hub; off unless entries are given", false)},
	     {"keep-alive-timeout",
	      JsonSchema(Json::uintValue,
	                 "How long (in milliseconds) an HTTPS connection may stay idle between requests before the hub "
	                 "closes it; also how long a write to a peer may make no progress",
	                 Json::UInt64(TServerHub::DefaultKeepAliveTimeoutMs), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(TServerHub::MinKeepAliveTimeoutMs)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxKeepAliveTimeoutMs)))},
	     {"max-requests-per-connection",
	      JsonSchema(Json::uintValue,
	                 "How many HTTP requests one connection may carry; the answer to the last closes it",
	                 Json::UInt64(TServerHub::DefaultMaxRequestsPerConnection), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxCountLimit)))},
	     {"max-message-size",
	      JsonSchema(Json::uintValue,
	                 "The largest WebSocket message a node or a client may send (bytes); a larger one closes the "
	                 "connection with 1009",
	                 Json::UInt64(TServerHub::DefaultMaxMessageSize), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(TServerHub::MinMaxMessageSize)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxMaxMessageSize)))},
	     {"max-send-buffer",
	      JsonSchema(Json::uintValue,
	                 "How much unsent data (bytes) the hub keeps for one node or client; past it the peer is closed "
	                 "with 1008",
	                 Json::UInt64(TServerHub::DefaultMaxSendBuffer), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(TServerHub::MinMaxSendBuffer)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxMaxSendBuffer)))},
	     {"max-registrations",
	      JsonSchema(Json::uintValue,
	                 "How many registrations of nodes that have not linked are kept; past it the oldest is dropped",
	                 Json::UInt64(TServerHub::DefaultMaxRegistrations), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxCountLimit)))},
	     {"max-waiting-ws",
	      JsonSchema(Json::uintValue,
	                 "How many messages of one WebSocket client may wait for the node's answer; past it the oldest "
	                 "stops waiting and its answer is dropped",
	                 Json::UInt64(TServerHub::DefaultMaxWaitingWS), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxCountLimit)))},
	     {"max-subnodes",
	      JsonSchema(Json::uintValue, "How many subnodes one node may announce; further ones are ignored",
	                 Json::UInt64(TServerHub::DefaultMaxSubnodes), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxCountLimit)))},
	     {"metrics",
	      JsonSchema(
	          {{"enabled",
	            JsonSchema(Json::booleanValue, "Whether GET /metrics answers (Prometheus text format)", false, false)},
	           {"token",
	            JsonSchema(Json::stringValue,
	                       "sha256$<salt>$<digest> of the bearer token a scraper sends (serverhub-default-config "
	                       "--new-token prints one); empty: only loopback addresses may scrape",
	                       "", false)},
	           {"max-node-series",
	            JsonSchema(Json::uintValue, "How many nodes get a series of their own (those with the most clients)",
	                       Json::UInt64(TServerHub::DefaultMetricsNodeSeries), false)
	                .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxCountLimit)))}},
	          "Metrics for monitoring; off by default", false)},
	     {"status",
	      JsonSchema(
	          {{"enabled",
	            JsonSchema(Json::booleanValue, "Whether GET /status shows the live status page", false, false)},
	           {"user",
	            JsonSchema(Json::stringValue,
	                       "User name the page asks for (HTTP Basic); empty: only loopback addresses may see it", "",
	                       false)},
	           {"password",
	            JsonSchema(Json::stringValue,
	                       "sha256$<salt>$<digest> of the password: the token serverhub-default-config --new-token "
	                       "prints, with its digest",
	                       "", false)}},
	          "The live status page; off by default", false)},
	     {"max-body-size",
	      JsonSchema(Json::uintValue,
	                 "The largest HTTP request body the hub reads (bytes); a request with a larger one is answered 413",
	                 Json::UInt64(TServerHub::DefaultMaxBodySize), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(TServerHub::MinMaxBodySize)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxMaxBodySize)))},
	     {"max-pending-requests",
	      JsonSchema(Json::uintValue,
	                 "How many forwarded HTTP requests may wait for one node's answers; past it a request is answered "
	                 "503",
	                 Json::UInt64(TServerHub::DefaultMaxPendingRequests), false)
	          .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(1)))
	          .AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(TServerHub::MaxCountLimit)))}},
	    "", true);
	return schema;
}

const JsonSchema& RegisterSchema()
{
	static const JsonSchema schema({{"name", JsonSchema(Json::stringValue, "The name of this node")},
	                                {"version", JsonSchema(Json::objectValue, "Version information")}},
	                               "", true);
	return schema;
}

std::string Escaped(std::string_view text)
{
	return logs::EscapeForLog(text);
}

} // namespace

// ---- Node and Client ----

Node::Node(const std::string& id, const std::string& name, connection_hdl hdl, TServerHub* parent)
    : KelCommunication(name), Parent(parent), ID(id), Name(name)
{
	mConnectionHandle = hdl;
	mCommunicationState = ECommunicationState::Connected;
}

Node::~Node() = default;

boost::asio::io_service& Node::GetIO()
{
	return Parent->IOContext();
}

void Node::CloseConnection()
{
	Parent->PostClose(mConnectionHandle.getCopy(), websocketpp::close::status::going_away, "Server Hub canceled");
}

std::error_code Node::send_msg(connection_hdl hdl, const std::string& text)
{
	return Parent->send(hdl, text);
}

void Node::Ping()
{
	Parent->PostPing(mConnectionHandle.getCopy(), ID);
}

Node::SubnodeInfo Node::Subnode(const std::string& key)
{
	SharedScopedLock lock(SubNodes);
	const auto found = SubNodes->find(key);
	return found != SubNodes->end() ? found->second : SubnodeInfo{};
}

Client::Client(std::shared_ptr<Node> node, const std::string& id, connection_hdl hdl)
    : NodePtr(node), ID(id), ConnectionHdl(hdl)
{
}

Client::~Client() = default;

// ---- the server ----

TServerHub::TServerHub()
{
	Schema() += ServerHubSchema();
}

TServerHub::~TServerHub()
{
	if (!Listeners.empty())
		Stop();
	JoinStopWatch();
}

const logs::LogCategory& TServerHub::GetLogCategory() const
{
	return LogServerHub;
}

void TServerHub::OnConfigLoaded(const fs::path& path)
{
	WSServerTLS::OnConfigLoaded(path);
	mCertAuthority = GetConfig(JsonPath("cert-authority")).asString();
	if (mCertAuthority.is_relative() && path.has_parent_path())
		mCertAuthority = path.parent_path() / mCertAuthority;
	std::error_code ec;
	if (!fs::exists(mCertAuthority, ec))
	{
		Log(logs::Warning, "Could not find certificate authority file at '%s'", mCertAuthority.c_str());
		mCertAuthority.clear();
	}
	mCORS_Origin = GetConfigOptional(JsonPath("cors.origin"), "*").asString();
	mCORS_Headers = GetConfigOptional(JsonPath("cors.headers"), "*").asString();
	mCORS_Methods = GetConfigOptional(JsonPath("cors.methods"), "*").asString();
	mCORS_MaxAgeMinutes = GetConfigOptional(JsonPath("cors.max-age"), 3600).asUInt64();
	mHTTPTimeoutMs = GetConfig(JsonPath("http-timeout")).asUInt64();
	mHandshakeTimeoutMs = GetConfig(JsonPath("handshake-timeout")).asUInt64();
	mKeepAliveTimeoutMs = GetConfig(JsonPath("keep-alive-timeout")).asUInt64();
	mMaxRequestsPerConnection = GetConfig(JsonPath("max-requests-per-connection")).asUInt64();
	mMaxMessageSize = GetConfig(JsonPath("max-message-size")).asUInt64();
	mMaxSendBuffer = GetConfig(JsonPath("max-send-buffer")).asUInt64();
	mMaxRegistrations = GetConfig(JsonPath("max-registrations")).asUInt64();
	mMaxWaitingWS = GetConfig(JsonPath("max-waiting-ws")).asUInt64();
	mMaxSubnodes = GetConfig(JsonPath("max-subnodes")).asUInt64();
	mMaxBodySize = GetConfig(JsonPath("max-body-size")).asUInt64();
	mMaxPendingRequests = GetConfig(JsonPath("max-pending-requests")).asUInt64();
	try
	{
		// The schema fills an entry's missing "token" or "subject" in as "": absent.
		Json::Value nodes = GetConfigOptional(JsonPath("nodes"), Json::Value(Json::nullValue));
		if (nodes.isObject() && nodes["entries"].isObject())
			for (const std::string& name : nodes["entries"].getMemberNames())
				for (const char* key : {"token", "subject"})
					if (nodes["entries"][name][key].isString() && nodes["entries"][name][key].asString().empty())
						nodes["entries"][name].removeMember(key);
		mCredentials = std::make_unique<serverhub::NodeCredentials>(nodes);
		mCredentialFailures = std::make_unique<serverhub::FailureLimiter>(
		    MaxFailureSources, std::chrono::seconds(GetConfigOptional(JsonPath("nodes.failure-window"), 60).asUInt64()),
		    static_cast<unsigned>(GetConfigOptional(JsonPath("nodes.max-failures"), 10).asUInt64()));
	}
	catch (const std::invalid_argument& e)
	{
		throw SchemaError(VALUE_NOT_VALID, e.what());
	}
	bMetricsEnabled = GetConfigOptional(JsonPath("metrics.enabled"), false).asBool();
	mMetricsNodeSeries =
	    GetConfigOptional(JsonPath("metrics.max-node-series"), Json::UInt64(DefaultMetricsNodeSeries)).asUInt64();
	mMetricsToken.reset();
	if (const std::string token = GetConfigOptional(JsonPath("metrics.token"), "").asString(); !token.empty())
	{
		Json::Value section(Json::objectValue);
		section["entries"]["metrics"]["token"] = token;
		try
		{
			mMetricsToken = std::make_unique<serverhub::NodeCredentials>(section);
		}
		catch (const std::invalid_argument&)
		{
			throw SchemaError(VALUE_NOT_VALID, "Member 'metrics.token' must be sha256$<salt hex>$<digest hex>, as "
			                                   "serverhub-default-config --new-token prints it");
		}
	}
	bStatusEnabled = GetConfigOptional(JsonPath("status.enabled"), false).asBool();
	mStatusUser = GetConfigOptional(JsonPath("status.user"), "").asString();
	mStatusPassword.reset();
	if (!mStatusUser.empty())
	{
		Json::Value section(Json::objectValue);
		section["entries"]["status"]["token"] = GetConfigOptional(JsonPath("status.password"), "").asString();
		try
		{
			mStatusPassword = std::make_unique<serverhub::NodeCredentials>(section);
		}
		catch (const std::invalid_argument&)
		{
			throw SchemaError(VALUE_NOT_VALID, "Member 'status.password' must be sha256$<salt hex>$<digest hex> "
			                                   "when 'status.user' is set, as serverhub-default-config --new-token "
			                                   "prints it");
		}
	}
	if (mCredentials->RequiresSubjects())
	{
		if (mCertAuthority.empty())
			throw SchemaError(VALUE_NOT_VALID,
			                  "Member 'nodes.entries' names client certificate subjects, but 'cert-authority' names no "
			                  "file to verify them with");
		// Checked now: an unreadable CA would refuse every certificate, connection after connection.
		STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(mCertAuthority.c_str());
		if (names == nullptr)
		{
			ERR_clear_error();
			throw SchemaError(VALUE_NOT_VALID, "Member 'cert-authority': " + mCertAuthority.string() +
			                                       " holds no certificate to verify client certificates with");
		}
		sk_X509_NAME_pop_free(names, X509_NAME_free);
		RequestClientCertificates(mCertAuthority);
	}
}

WSServerTLS::SSL_context_ptr TServerHub::create_tls_context(connection_hdl hdl) const
{
	auto ctx = WSServerTLS::create_tls_context(hdl);
	try
	{
		boost::system::error_code ec;
		// Without verify_peer OpenSSL ignores this flag: peers are not asked for a certificate. When
		// they are (client certificates), the base context's mode stands.
		if (ClientCAFile().empty())
			ctx->set_verify_mode(boost::asio::ssl::verify_fail_if_no_peer_cert, ec);
		if (ec)
		{
			ERR_clear_error();
			Log(logs::Warning, "Could not set the verify mode: %s", ec.message().c_str());
		}
		if (!mCertAuthority.empty())
		{
			ctx->load_verify_file(mCertAuthority.string(), ec);
			if (ec)
			{
				ERR_clear_error();
				Log(logs::Warning, "Could not load the certificate authority file %s: %s", mCertAuthority.c_str(),
				    ec.message().c_str());
			}
		}
	}
	catch (const std::exception& e)
	{
		ERR_clear_error();
		Log(logs::Warning, "Could not apply the verification settings: %s", e.what());
	}
	return ctx;
}

bool TServerHub::validate(connection_hdl hdl)
{
	std::error_code ec;
	auto con = mServer.get_con_from_hdl(hdl, ec);
	if (!con)
		return false;
	{
		std::lock_guard<std::mutex> lock(mWebSocketsMutex);
		if (bStopping)
			return false;
	}
	if (con->get_uri()->get_secure() != IsSecure())
		return false;
	// A link proves the registered name's credentials before the upgrade.
	const auto pieces = serverhub::PathPieces(con->get_resource());
	if (pieces.size() < 2 || pieces.front() != "link")
		return true;
	std::string name;
	{
		SharedScopedLock lock(RegisteredClients);
		const auto found = RegisteredClients->find(pieces[1]);
		if (found == RegisteredClients->end() || !found->second)
			return true; // refused in on_open, as before
		name = found->second->Name;
	}
	const PeerIdentity& peer = con->Peer();
	return Admit(name, con->get_remote_endpoint(), con->get_request_header("Authorization"),
	             peer.bVerified ? peer.Subject : std::string(),
	             [&con](unsigned code, long retryAfter)
	             {
		             con->set_status(static_cast<status::value>(code));
		             if (code == status::unauthorized)
			             con->append_header("WWW-Authenticate", "Bearer");
		             else
			             con->append_header("Retry-After", std::to_string(retryAfter));
	             });
}

void TServerHub::InstallHandlers()
{
	mServer.clear_access_channels(websocketpp::log::alevel::all);
	mServer.clear_error_channels(websocketpp::log::elevel::all);
	mServer.set_ping_handler([](connection_hdl, std::string) { return true; });
	mServer.set_validate_handler(
	    [this](connection_hdl hdl)
	    {
		    bool bValid = false;
		    AtHandlerEdge(*this, "validate", [&] { bValid = validate(hdl); });
		    return bValid;
	    });
	mServer.set_open_handler(
	    [this](connection_hdl hdl)
	    {
		    AtHandlerEdge(
		        *this, "open", [&] { on_open(hdl); },
		        [&]
		        {
			        std::error_code ec;
			        mServer.close(hdl, websocketpp::close::status::internal_endpoint_error, "", ec);
		        });
	    });
	SetHTTPHandler(
	    [this](const HTTPExchangePtr& exchange)
	    {
		    AtHandlerEdge(
		        *this, "http", [&] { on_http(exchange); },
		        [&]
		        {
			        // Answered now, deferred or not: a later answer finds it sent.
			        exchange->SetStatus(status::internal_server_error);
			        exchange->SetBody({});
			        exchange->Respond(nullptr);
		        });
	    });
}

bool TServerHub::StartServer()
{
	if (InitServer() == 0)
		InstallHandlers();
	JoinStopWatch();
	{
		std::lock_guard<std::mutex> lock(mWebSocketsMutex);
		bStopping = false;
	}
	// Taken by each new connection; past it websocketpp closes the peer with 1009.
	mServer.set_max_message_size(mMaxMessageSize);
	// Taken by each new connection: a peer that stalls before its request is complete is dropped.
	mServer.set_open_handshake_timeout(static_cast<long>(mHandshakeTimeoutMs));
	TransportSettings transport;
	transport.HandshakeTimeout = std::chrono::milliseconds(mHandshakeTimeoutMs);
	transport.KeepAliveTimeout = std::chrono::milliseconds(mKeepAliveTimeoutMs);
	// Past it the transport answers 413 itself, before reading the body.
	transport.MaxBodySize = mMaxBodySize;
	transport.MaxRequests = mMaxRequestsPerConnection;
	SetTransportSettings(transport);
	if (Listen())
	{
		Log(logs::Error, "Server could not bind to port %d.", mPort);
		return true;
	}
	try
	{
		Start("serverhub");
	}
	catch (const std::exception& e)
	{
		Log(logs::Error, "Server could not start on port %d: %s", mPort, e.what());
		Stop();
		return true;
	}
	Log(logs::Critical, "Server started on port %d.", BoundPort());
	return false;
}

std::error_code TServerHub::send(connection_hdl hdl, const std::string& text)
{
	try
	{
		const size_t queued = QueuedBytes(hdl);
		if (queued + text.size() > mMaxSendBuffer)
		{
			// A peer that does not read must not make the hub hold its data without end.
			Log(logs::Warning, "Closing a peer with %lu bytes unsent: send buffer full",
			    static_cast<unsigned long>(queued));
			PostClose(hdl, websocketpp::close::status::policy_violation, "Send buffer full");
			return std::make_error_code(std::errc::no_buffer_space);
		}
		return PostSend(hdl, text);
	}
	catch (const std::exception&)
	{
		return std::make_error_code(std::errc::io_error);
	}
}

void TServerHub::PingClients()
{
	SharedScopedLock lock(Nodes);
	for (const auto& [id, node] : &Nodes)
	{
		if (!node)
			continue;
		if (node->bAwaitingPong.exchange(true))
			node->CloseConnection();
		else
			node->Ping();
	}
}

bool TServerHub::TrackWebSocket(connection_hdl hdl)
{
	std::lock_guard<std::mutex> lock(mWebSocketsMutex);
	if (bStopping)
		return false;
	if (mWebSockets.size() >= mSweepAt)
	{
		mWebSockets.erase(
		    std::remove_if(mWebSockets.begin(), mWebSockets.end(), [](const connection_hdl& h) { return h.expired(); }),
		    mWebSockets.end());
		mSweepAt = std::max<size_t>(64, mWebSockets.size() * 2);
	}
	mWebSockets.push_back(hdl);
	return true;
}

void TServerHub::PreStop()
{
	std::vector<connection_hdl> webSockets;
	{
		std::lock_guard<std::mutex> lock(mWebSocketsMutex);
		bStopping = true;
		webSockets.swap(mWebSockets);
		mSweepAt = 64;
	}
	// Copied under each table's lock, closed after it: the closes run on the connections' strands.
	std::vector<connection_hdl> clients;
	{
		SharedScopedLock lock(Clients);
		for (const auto& [id, client] : &Clients)
			if (client)
				clients.push_back(client->ConnectionHdl);
	}
	for (const auto& hdl : clients)
		CloseForStop(hdl, "Server Hub closing");
	std::vector<std::shared_ptr<Node>> nodes;
	{
		SharedScopedLock lock(Nodes);
		for (const auto& [id, node] : &Nodes)
			if (node)
				nodes.push_back(node);
	}
	for (const auto& node : nodes)
		CloseForStop(node->Connection(), "Server Hub canceled");
	// Everything else the hub opened; a link or client closed above refuses a second close.
	for (const auto& hdl : webSockets)
		CloseForStop(hdl, "Server Hub closing");

	std::map<std::string, PendingHTTPRequest> pending;
	{
		ScopedLock lock(PendingHTTPRequests);
		pending.swap(&PendingHTTPRequests);
		mPendingPerNode.clear();
	}
	for (const auto& [id, request] : pending)
	{
		if (!request.Exchange)
			continue;
		request.Exchange->Respond(
		    [timer = request.Timer](HTTPExchange& exchange)
		    {
			    if (timer)
				    timer->cancel();
			    exchange.SetStatus(status::request_timeout);
		    });
	}

	WSServerTLS::PreStop();
	WatchStop();
}

void TServerHub::CloseForStop(connection_hdl hdl, const std::string& reason)
{
	PostClose(hdl, websocketpp::close::status::going_away, reason);
}

void TServerHub::WatchStop()
{
	JoinStopWatch();
	if (Listeners.empty())
		return;
	bStopWatchCancelled = false;
	mStopWatch = std::thread(
	    [this]
	    {
		    const auto until = std::chrono::steady_clock::now() + StopGrace;
		    std::unique_lock<std::mutex> lock(mStopWatchMutex);
		    while (!bStopWatchCancelled && !IOStopped())
		    {
			    if (std::chrono::steady_clock::now() >= until)
			    {
				    Log(logs::Warning, "Connections still open %d s after the stop: stopping the server outright.",
				        int(StopGrace.count()));
				    StopOutright();
				    return;
			    }
			    mStopWatchWake.wait_for(lock, std::chrono::milliseconds(50));
		    }
	    });
	kelutils::SetThreadName(mStopWatch, "hub-stopwatch");
}

void TServerHub::JoinStopWatch()
{
	{
		std::lock_guard<std::mutex> lock(mStopWatchMutex);
		bStopWatchCancelled = true;
	}
	mStopWatchWake.notify_all();
	if (mStopWatch.joinable() && mStopWatch.get_id() != std::this_thread::get_id())
		mStopWatch.join();
}

// ---- connections ----

void TServerHub::on_open(connection_hdl hdl)
{
	std::error_code ec;
	auto con = mServer.get_con_from_hdl(hdl, ec);
	if (!con)
		return;
	if (!TrackWebSocket(hdl))
	{
		con->close(websocketpp::close::status::going_away, "Server Hub closing", ec);
		return;
	}
	try
	{
		const auto pieces = serverhub::PathPieces(con->get_resource());
		if (pieces.empty())
			throw std::runtime_error("Not enough data in resource path!");
		if (pieces.front() == "link")
			OpenLink(con, pieces);
		else if (pieces.front() == "nodes")
			OpenClient(con, pieces);
		else
			// Left open, its messages ignored.
			Log(logs::Debug, "WebSocket on an unrouted path '%s': left open.", Escaped(pieces.front()).c_str());
	}
	catch (const std::exception& e)
	{
		Log(logs::Warning, "Rejected connection: %s", Escaped(e.what()).c_str());
		con->close(websocketpp::close::status::policy_violation, serverhub::CloseReason(e.what()), ec);
	}
}

void TServerHub::on_http(const HTTPExchangePtr& exchange)
{
	const serverhub::HTTPRoute route = serverhub::RouteOf(std::string(exchange->Target()));
	switch (route.Route)
	{
		case serverhub::EHTTPRoute::Registration:
			HandleRegistration(*exchange);
			break;
		case serverhub::EHTTPRoute::Listing:
			HandleListing(*exchange, route.Pieces);
			break;
		case serverhub::EHTTPRoute::Forward:
			ForwardRequest(exchange, route.Pieces);
			break;
		case serverhub::EHTTPRoute::Metrics:
			if (bMetricsEnabled)
				HandleMetrics(*exchange);
			else
				exchange->SetStatus(status::bad_request);
			break;
		case serverhub::EHTTPRoute::Status:
		case serverhub::EHTTPRoute::StatusData:
			if (bStatusEnabled)
				HandleStatus(*exchange, route.Route == serverhub::EHTTPRoute::StatusData);
			else
				exchange->SetStatus(status::bad_request);
			break;
		case serverhub::EHTTPRoute::Invalid:
			exchange->SetStatus(status::bad_request);
			break;
	}
}

void TServerHub::HandleRegistration(HTTPExchange& exchange)
{
	const std::string& body = exchange.Body();
	if (body.size() > MaxHTTPBodySize)
	{
		exchange.SetStatus(status::request_entity_too_large);
		return;
	}
	Json::Value request;
	try
	{
		Json::Reader reader;
		if (!reader.parse(body, request, false))
		{
			exchange.SetStatus(status::bad_request);
			return;
		}
	}
	catch (const std::exception&)
	{
		// Past the reader's nesting limit.
		exchange.SetStatus(status::bad_request);
		return;
	}
	try
	{
		RegisterSchema().TestThrow(request);
	}
	catch (const SchemaError& e)
	{
		// A reason phrase ends at the line end: never let one through.
		exchange.SetStatus(status::bad_request, Escaped(e.what()));
		return;
	}
	const std::string name = request["name"].asString();
	if (name.empty())
	{
		exchange.SetStatus(status::bad_request, "Name cannot be empty");
		return;
	}
	if (name.size() > MaxNameLength)
	{
		exchange.SetStatus(status::bad_request, "Name is longer than " + std::to_string(MaxNameLength) + " bytes");
		return;
	}
	const Json::Value& version = request["version"];
	if (Json::FastWriter().write(version).size() > MaxVersionLength + 1)
	{
		exchange.SetStatus(status::bad_request,
		                   "Version is longer than " + std::to_string(MaxVersionLength) + " bytes");
		return;
	}
	const auto refuse = [&exchange](unsigned code, long retryAfter)
	{
		exchange.SetStatus(code);
		if (code == status::unauthorized)
			exchange.AppendHeader("WWW-Authenticate", "Bearer");
		else
			exchange.AppendHeader("Retry-After", std::to_string(retryAfter));
	};
	const PeerIdentity& peer = exchange.Peer();
	if (!Admit(name, exchange.Remote(), exchange.Header("Authorization"), peer.bVerified ? peer.Subject : std::string(),
	           refuse))
		return;
	const std::string id = crypto::HashMD5(name);
	bool bAccepted = false;
	{
		ScopedLock lock(RegisteredClients);
		auto& registrations = &RegisteredClients;
		auto found = registrations.find(id);
		if (found == registrations.end() || !found->second || !found->second->bActive)
		{
			if (found == registrations.end())
				MakeRoomForRegistration();
			auto info = std::make_shared<NodeInfo>();
			info->Name = name;
			info->Version = version;
			info->Order = ++mRegistrationCount;
			registrations[id] = std::move(info);
			bAccepted = true;
		}
	}
	if (!bAccepted)
	{
		exchange.SetStatus(status::not_acceptable, "Node with this name already exists!");
		return;
	}
	Log(logs::Info, "Registered node %s(%s)", id.c_str(), Escaped(name).c_str());
	exchange.SetStatus(status::ok);
	exchange.SetBody(id);
}

bool TServerHub::Admit(const std::string& name, const std::string& remote, std::string_view authorization,
                       const std::string& verifiedSubject, const std::function<void(unsigned, long)>& refuse)
{
	if (!mCredentials || !mCredentials->Enabled())
		return true;
	const std::string source = serverhub::FailureSource(remote);
	const auto now = std::chrono::steady_clock::now();
	long retryAfter = 0;
	if (mCredentialFailures->Blocked(source, now, retryAfter))
	{
		refuse(status::too_many_requests, retryAfter);
		return false;
	}
	using EVerdict = serverhub::NodeCredentials::EVerdict;
	if (mCredentials->CheckToken(name, serverhub::BearerToken(authorization)) == EVerdict::Allowed ||
	    (!verifiedSubject.empty() && mCredentials->CheckSubject(name, verifiedSubject) == EVerdict::Allowed))
		return true;
	mCredentialFailures->Failed(source, now);
	LogRefusal(name, source, now);
	refuse(status::unauthorized, 0);
	return false;
}

void TServerHub::LogRefusal(const std::string& name, const std::string& source,
                            std::chrono::steady_clock::time_point now)
{
	unsigned long left = 0;
	{
		std::lock_guard<std::mutex> lock(mRefusalLogMutex);
		if (mLastRefusalLog != std::chrono::steady_clock::time_point() &&
		    now - mLastRefusalLog < std::chrono::seconds(1))
		{
			++mRefusalsNotLogged;
			return;
		}
		mLastRefusalLog = now;
		std::swap(left, mRefusalsNotLogged);
	}
	if (left == 0)
		Log(logs::Warning, "Refused the credentials for node %s from %s", Escaped(name).c_str(),
		    Escaped(source).c_str());
	else
		Log(logs::Warning, "Refused the credentials for node %s from %s (and %lu refusals not logged before it)",
		    Escaped(name).c_str(), Escaped(source).c_str(), left);
}

void TServerHub::MakeRoomForRegistration()
{
	auto& registrations = &RegisteredClients;
	if (registrations.size() < mMaxRegistrations)
		return;
	// Linked nodes are never dropped: only inactive entries count against the cap.
	while (true)
	{
		size_t inactive = 0;
		auto oldest = registrations.end();
		for (auto it = registrations.begin(); it != registrations.end(); ++it)
		{
			if (it->second && it->second->bActive)
				continue;
			++inactive;
			if (oldest == registrations.end() || !it->second ||
			    (oldest->second && it->second->Order < oldest->second->Order))
				oldest = it;
		}
		if (inactive < mMaxRegistrations || oldest == registrations.end())
			return;
		Log(logs::Info, "Registration of %s dropped: %lu registrations wait for their link", oldest->first.c_str(),
		    static_cast<unsigned long>(inactive));
		registrations.erase(oldest);
	}
}

void TServerHub::HandleListing(HTTPExchange& exchange, const std::vector<std::string>& pieces)
{
	const bool bFiltered = pieces.size() == 2;
	Json::Value result(Json::objectValue);
	{
		SharedScopedLock nodesLock(Nodes);
		for (const auto& [id, node] : &Nodes)
		{
			if (!node || (bFiltered && node->Name != pieces[1]))
				continue;
			Json::Value entry(Json::objectValue);
			entry["name"] = node->Name;
			{
				ScopedLock nodeLock(*node);
				entry["ws-clients"] = Json::UInt64(node->Clients.size());
			}
			Json::Value subnodes(Json::objectValue);
			{
				SharedScopedLock subnodesLock(node->SubNodes);
				for (const auto& [key, subnode] : &node->SubNodes)
				{
					subnodes[key]["name"] = subnode.Name;
					subnodes[key]["group"] = subnode.Group;
				}
			}
			entry["subnodes"] = std::move(subnodes);
			result[id] = std::move(entry);
		}
	}
	exchange.SetStatus(status::ok);
	// Compact, members in key order, one line feed at the end.
	exchange.SetBody(Json::FastWriter().write(result));
}

void TServerHub::HandleMetrics(HTTPExchange& exchange)
{
	if (exchange.Method() != "GET" && exchange.Method() != "HEAD")
	{
		exchange.SetStatus(status::method_not_allowed);
		exchange.AppendHeader("Allow", "GET, HEAD");
		return;
	}
	const std::string source = serverhub::FailureSource(exchange.Remote());
	if (mMetricsToken)
	{
		const auto now = std::chrono::steady_clock::now();
		long retryAfter = 0;
		if (mCredentialFailures->Blocked(source, now, retryAfter))
		{
			exchange.SetStatus(status::too_many_requests);
			exchange.AppendHeader("Retry-After", std::to_string(retryAfter));
			return;
		}
		if (mMetricsToken->CheckToken("metrics", serverhub::BearerToken(exchange.Header("Authorization"))) !=
		    serverhub::NodeCredentials::EVerdict::Allowed)
		{
			mCredentialFailures->Failed(source, now);
			exchange.SetStatus(status::unauthorized);
			exchange.AppendHeader("WWW-Authenticate", "Bearer");
			return;
		}
	}
	else if (!serverhub::IsLoopbackPeer(exchange.Remote()))
	{
		exchange.SetStatus(status::forbidden);
		return;
	}
	exchange.SetStatus(status::ok);
	exchange.AppendHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
	exchange.SetBody(mMetrics.Render(MetricsGauges(), mMetricsNodeSeries));
}

serverhub::HubMetrics::Gauges TServerHub::MetricsGauges()
{
	serverhub::HubMetrics::Gauges gauges;
	{
		SharedScopedLock nodesLock(Nodes);
		for (const auto& [id, node] : &Nodes)
		{
			if (!node)
				continue;
			++gauges.NodesLinked;
			size_t clients = 0;
			{
				ScopedLock nodeLock(*node);
				clients = node->Clients.size();
			}
			gauges.ClientsConnected += clients;
			gauges.ClientsPerNode.emplace_back(node->Name, clients);
		}
	}
	// The busiest first; equal counts by name, so that the series stay put between scrapes.
	std::sort(gauges.ClientsPerNode.begin(), gauges.ClientsPerNode.end(),
	          [](const auto& a, const auto& b)
	          { return a.second != b.second ? a.second > b.second : a.first < b.first; });
	{
		ScopedLock lock(PendingHTTPRequests);
		gauges.PendingRequests = PendingHTTPRequests->size();
	}
	const TransportCounters transport = GetTransportCounters();
	gauges.TLSHandshakes = transport.Handshakes;
	gauges.TLSHandshakeFailures = transport.HandshakeFailures;
	gauges.UptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mCreatedAt).count();
	gauges.Version = mBuildVersion;
	return gauges;
}

bool TServerHub::AdmitStatus(HTTPExchange& exchange)
{
	if (!mStatusPassword)
	{
		if (serverhub::IsLoopbackPeer(exchange.Remote()))
			return true;
		exchange.SetStatus(status::forbidden);
		return false;
	}
	const std::string source = serverhub::FailureSource(exchange.Remote());
	const auto now = std::chrono::steady_clock::now();
	long retryAfter = 0;
	if (mCredentialFailures->Blocked(source, now, retryAfter))
	{
		exchange.SetStatus(status::too_many_requests);
		exchange.AppendHeader("Retry-After", std::to_string(retryAfter));
		return false;
	}
	std::string user;
	std::string password;
	const bool bBasic = serverhub::BasicCredentials(exchange.Header("Authorization"), user, password);
	// Both compared whatever the user: the time taken does not tell which part was wrong.
	const bool bUser =
	    user.size() == mStatusUser.size() && CRYPTO_memcmp(user.data(), mStatusUser.data(), user.size()) == 0;
	const bool bPassword =
	    mStatusPassword->CheckToken("status", password) == serverhub::NodeCredentials::EVerdict::Allowed;
	if (bBasic && bUser && bPassword)
		return true;
	// A browser asks first without credentials: only a wrong pair counts as a failure.
	if (bBasic)
		mCredentialFailures->Failed(source, now);
	exchange.SetStatus(status::unauthorized);
	exchange.AppendHeader("WWW-Authenticate", "Basic realm=\"server hub status\", charset=\"UTF-8\"");
	return false;
}

void TServerHub::HandleStatus(HTTPExchange& exchange, bool bData)
{
	if (exchange.Method() != "GET" && exchange.Method() != "HEAD")
	{
		exchange.SetStatus(status::method_not_allowed);
		exchange.AppendHeader("Allow", "GET, HEAD");
		return;
	}
	if (!AdmitStatus(exchange))
		return;
	exchange.SetStatus(status::ok);
	exchange.AppendHeader("Cache-Control", "no-store");
	exchange.AppendHeader("X-Content-Type-Options", "nosniff");
	exchange.AppendHeader("Referrer-Policy", "no-referrer");
	if (bData)
	{
		exchange.AppendHeader("Content-Type", "application/json");
		exchange.SetBody(Json::FastWriter().write(StatusData()));
		return;
	}
	exchange.AppendHeader("Content-Type", "text/html; charset=utf-8");
	exchange.AppendHeader("Content-Security-Policy", serverhub::StatusPagePolicy());
	exchange.AppendHeader("X-Frame-Options", "DENY");
	exchange.SetBody(serverhub::StatusPage());
}

Json::Value TServerHub::StatusData()
{
	Json::Value data(Json::objectValue);
	data["version"] = mBuildVersion;
	data["uptime"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - mCreatedAt).count();
	Json::Value nodes(Json::arrayValue);
	Json::UInt64 clients = 0;
	{
		SharedScopedLock nodesLock(Nodes);
		for (const auto& [id, node] : &Nodes)
		{
			if (!node)
				continue;
			Json::Value entry(Json::objectValue);
			entry["id"] = id;
			entry["name"] = node->Name;
			{
				ScopedLock nodeLock(*node);
				entry["clients"] = Json::UInt64(node->Clients.size());
			}
			clients += entry["clients"].asUInt64();
			entry["requests"] = Json::UInt64(node->RequestsForwarded.load(std::memory_order_relaxed));
			Json::Value subnodes(Json::arrayValue);
			{
				SharedScopedLock subnodesLock(node->SubNodes);
				for (const auto& [key, subnode] : &node->SubNodes)
				{
					Json::Value item(Json::objectValue);
					item["name"] = subnode.Name;
					item["group"] = subnode.Group;
					subnodes.append(std::move(item));
				}
			}
			entry["subnodes"] = std::move(subnodes);
			nodes.append(std::move(entry));
		}
	}
	data["nodes"] = std::move(nodes);
	data["clients"] = clients;
	data["errors"] = mRecentErrors.ToJson();
	return data;
}
