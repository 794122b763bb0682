/*
 * Runs the hub's WebSocket and HTTP server, to which nodes link and clients connect. StartServer()
 * installs the handlers, applies the settings, listens and starts; after that a new WebSocket goes
 * through validate() and on_open(), and an HTTP request through on_http(), each routed by its
 * path. The settings are one shared object that a reload replaces whole, while the tables of
 * nodes, clients and pending requests each have their own lock. PreStop() closes what is open and
 * answers what is pending, with a watch that ends the server if connections linger.
 */
#include "serverhub/TServerHub.h"

#include "HandlerEdge.h"
#include "serverhub/HubHTTP.h"
#include "serverhub/ServerHubUtils.h"

#include <openssl/err.h>

#include <exception>
#include <utility>

DEFINE_LOG_CATEGORY(LogServerHub, "server hub");

namespace fs = std::filesystem;
using hubdetail::AtHandlerEdge;
using websocketpp::connection_hdl;
namespace status = websocketpp::http::status_code;

// ---- Node and Client ----

Node::Node(const std::string& id, const std::string& name, connection_hdl hdl, TServerHub* parent, bool bBinary)
    : KelCommunication(name), Parent(parent), ID(id), Name(name), bBinary(bBinary)
{
	mConnectionHandle = hdl;
	mCommunicationState = ECommunicationState::Connected;
}

Node::~Node() = default;

boost::asio::io_service& Node::GetIO()
{
	// Parent is used unchecked here and in the methods below, so the hub must outlive its nodes'
	// use of it.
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
	// The entry is copied out under the lock, so the caller's result stays valid when the table
	// changes. An unknown key gives a default SubnodeInfo, not an error.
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
	Schema() += serverhub::HubSettings::Schema();
}

TServerHub::~TServerHub()
{
	if (!Listeners.empty())
		Stop();
	// The watch's callbacks use this object, so none may be left to run after the destructor.
	mStopWatch.Cancel();
}

const logs::LogCategory& TServerHub::GetLogCategory() const
{
	return LogServerHub;
}

void TServerHub::OnConfigLoaded(const fs::path& path)
{
	WSServerTLS::OnConfigLoaded(path);
	// If Read() throws, the gate and the published settings stay as they were.
	auto settings = serverhub::HubSettings::Read(*this, path, *this);
	mGate.SetLimits(std::chrono::seconds(settings->FailureWindowSeconds), static_cast<unsigned>(settings->MaxFailures));
	// Client certificates are asked for only where some node is known by one.
	RequestClientCertificates(settings->Credentials.RequiresSubjects() ? settings->CertAuthority : fs::path());
	// Published last and in one step: a thread sees either the old settings or the new, and one
	// that still holds the old object keeps it alive.
	std::atomic_store(&mSettings, std::shared_ptr<const serverhub::HubSettings>(std::move(settings)));
}

WSServerTLS::SSL_context_ptr TServerHub::create_tls_context(connection_hdl hdl) const
{
	auto ctx = WSServerTLS::create_tls_context(hdl);
	const fs::path& certAuthority = Settings()->CertAuthority;
	try
	{
		boost::system::error_code ec;
		// Without verify_peer OpenSSL ignores this flag: peers are not asked for a certificate. When
		// they are (client certificates), the base context's mode stands.
		if (ClientCAFile().empty())
			ctx->set_verify_mode(boost::asio::ssl::verify_fail_if_no_peer_cert, ec);
		if (ec)
		{
			// OpenSSL's error queue belongs to the thread. An entry left in it could be taken for
			// the failure of a later, unrelated TLS operation on the same thread.
			ERR_clear_error();
			Log(logs::Warning, "Could not set the verify mode: %s", ec.message().c_str());
		}
		if (!certAuthority.empty())
		{
			ctx->load_verify_file(certAuthority.string(), ec);
			if (ec)
			{
				ERR_clear_error();
				Log(logs::Warning, "Could not load the certificate authority file %s: %s", certAuthority.c_str(),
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
	const auto con = ConFromHdl(hdl);
	if (!con || mWebSockets.Stopping() || con->get_uri()->get_secure() != IsSecure())
		return false;
	AcknowledgeBinary(con);
	return true;
}

// Called from validate() because the header must be in the handshake response, which has gone out
// by the time on_open() runs. The second piece of a "link" path is the key into RegisteredClients,
// where the registration's Version tells whether binary was asked for.
void TServerHub::AcknowledgeBinary(const connection_ptr& con)
{
	const auto pieces = serverhub::PathPieces(con->get_resource());
	if (pieces.size() < 2 || pieces.front() != "link")
		return;
	bool bBinary = false;
	{
		// Only the lookup is done under the lock; the flag carries the answer out.
		SharedScopedLock lock(RegisteredClients);
		const auto found = RegisteredClients->find(pieces[1]);
		bBinary =
		    found != RegisteredClients->end() && found->second && serverhub::AsksForBinary(found->second->Version);
	}
	if (bBinary)
		con->append_header(serverhub::BinaryHeader, serverhub::BinaryHeaderValue);
}

void TServerHub::InstallHandlers()
{
	mServer.clear_access_channels(websocketpp::log::alevel::all);
	mServer.clear_error_channels(websocketpp::log::elevel::all);
	// Returning true lets websocketpp answer the ping with a pong.
	mServer.set_ping_handler([](connection_hdl, std::string) { return true; });
	mServer.set_validate_handler(
	    [this](connection_hdl hdl)
	    {
		    // Starts as false, so a validate() that ends in an exception refuses the connection.
		    // bAdmitted below works the same way.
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
	SetUpgradeHandler(
	    [this](const HTTPExchangePtr& exchange)
	    {
		    bool bAdmitted = false;
		    AtHandlerEdge(
		        *this, "upgrade", [&] { bAdmitted = AdmitUpgrade(*exchange); },
		        [&] { exchange->SetStatus(status::internal_server_error); });
		    return bAdmitted;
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

// Returns true on failure and false once the server runs, so a caller must read true as an error.
bool TServerHub::StartServer()
{
	if (InitServer() == 0)
		InstallHandlers();
	// These undo an earlier stop, so that the hub can be started again: a watch still running from
	// that stop could otherwise end the new run.
	mStopWatch.Cancel();
	mWebSockets.Restart();
	const auto settings = Settings();
	// Taken by each new connection; past it websocketpp closes the peer with 1009.
	mServer.set_max_message_size(settings->MaxMessageSize);
	// Taken by each new connection: a peer that stalls before its request is complete is dropped.
	mServer.set_open_handshake_timeout(static_cast<long>(settings->HandshakeTimeoutMs));
	TransportSettings transport;
	transport.HandshakeTimeout = std::chrono::milliseconds(settings->HandshakeTimeoutMs);
	transport.KeepAliveTimeout = std::chrono::milliseconds(settings->KeepAliveTimeoutMs);
	// Past it the transport answers 413 itself, before reading the body.
	transport.MaxBodySize = settings->MaxBodySize;
	transport.MaxRequests = settings->MaxRequestsPerConnection;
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
		// Listen() has succeeded by now, so the listeners must be taken down again before
		// reporting the failure.
		Stop();
		return true;
	}
	Log(logs::Critical, "Server started on port %d.", BoundPort());
	return false;
}

std::error_code TServerHub::send(connection_hdl hdl, const std::string& text, websocketpp::frame::opcode::value opcode)
{
	try
	{
		const size_t queued = QueuedBytes(hdl);
		// The new message counts too: with a limit of 1000 and 900 bytes queued, 100 more are
		// accepted and 101 are refused. A refused message is not queued, and the caller gets
		// no_buffer_space.
		if (queued + text.size() > Settings()->MaxSendBuffer)
		{
			// A peer that does not read must not make the hub hold its data without end. Once per
			// connection: every further message would otherwise log and close again.
			if (MarkSendOverflow(hdl))
			{
				Log(logs::Warning, "Closing a peer with %lu bytes unsent: send buffer full",
				    static_cast<unsigned long>(queued));
				PostClose(hdl, websocketpp::close::status::policy_violation, "Send buffer full");
			}
			return std::make_error_code(std::errc::no_buffer_space);
		}
		return PostSend(hdl, text, opcode);
	}
	catch (const std::exception&)
	{
		// Callers learn of failures from the returned code alone, so a standard exception is
		// turned into one here.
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
		// The flag is set with each ping, and finding it still set means no pong came since the
		// last round. A silent node is thus pinged in one round and closed in the next, so the
		// time between calls is also the time a node has to answer.
		if (node->bAwaitingPong.exchange(true))
			node->CloseConnection();
		else
			node->Ping();
	}
}

void TServerHub::PostStop()
{
	// Its work is done once the event loop has ended; a loop left running on a listener that
	// stopped the hub itself still needs it.
	if (IOStopped())
		mStopWatch.Cancel();
}

void TServerHub::PreStop()
{
	// Comes before the tables are read: from here on on_open() gets false from Add() and closes
	// the newcomer itself, so a connection opened during the stop is not missed.
	const std::vector<serverhub::OpenWebSockets::Handle> webSockets = mWebSockets.BeginStop();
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
	// Links are closed before the general pass below because the first close decides the reason
	// the peer is given.
	for (const auto& node : nodes)
		CloseForStop(node->Connection(), "Server Hub canceled");
	// Everything else the hub opened; a link or client closed above refuses a second close.
	for (const auto& hdl : webSockets)
		CloseForStop(hdl, "Server Hub closing");

	std::map<std::string, PendingHTTPRequest> pending;
	{
		// The table is emptied under the lock and the requests are answered after it, so Respond()
		// never runs with the lock held. The per-node counts are cleared in the same step to stay
		// in line with the empty table.
		ScopedLock lock(PendingHTTPRequests);
		pending.swap(&PendingHTTPRequests);
		mPendingPerNode.clear();
	}
	for (const auto& [id, request] : pending)
	{
		if (!request.Exchange)
			continue;
		// The timer is captured by copy because the callback must not depend on the local map,
		// which ends with this method.
		request.Exchange->Respond(
		    [timer = request.Timer](HTTPExchange& exchange)
		    {
			    if (timer)
				    timer->cancel();
			    exchange.SetStatus(status::request_timeout);
		    });
	}

	WSServerTLS::PreStop();
	// Without listeners there is no running server to wait for. Otherwise the watch looks for the
	// end of the event loop and calls StopOutright() when StopGrace runs out first.
	if (!Listeners.empty())
		mStopWatch.Start(
		    StopGrace, [this] { return IOStopped(); },
		    [this]
		    {
			    Log(logs::Warning, "Connections still open %d s after the stop: stopping the server outright.",
			        int(StopGrace.count()));
			    StopOutright();
		    });
}

void TServerHub::CloseForStop(connection_hdl hdl, const std::string& reason)
{
	PostClose(hdl, websocketpp::close::status::going_away, reason);
}

// ---- connections ----

void TServerHub::on_open(connection_hdl hdl)
{
	std::error_code ec;
	auto con = mServer.get_con_from_hdl(hdl, ec);
	if (!con)
		return;
	// Add() refuses once a stop has begun; the connection is then closed here, as PreStop() no
	// longer sees it.
	if (!mWebSockets.Add(hdl))
	{
		con->close(websocketpp::close::status::going_away, "Server Hub closing", ec);
		return;
	}
	// Links and clients replace it with handlers that forget it too.
	con->set_close_handler([this](connection_hdl h) { mWebSockets.Remove(h); });
	try
	{
		// Throwing is how a connection is rejected from here on, also inside OpenLink() and
		// OpenClient().
		const auto pieces = serverhub::PathPieces(con->get_resource());
		if (pieces.empty())
			throw std::runtime_error("Not enough data in resource path!");
		if (pieces.front() == "link")
			OpenLink(con, pieces);
		else if (pieces.front() == "nodes")
			OpenClient(con, pieces);
		else
			// Left open, its messages ignored.
			Log(logs::Debug, "WebSocket on an unrouted path '%s': left open.",
			    logs::EscapeForLog(pieces.front()).c_str());
	}
	catch (const std::exception& e)
	{
		Log(logs::Warning, "Rejected connection: %s", logs::EscapeForLog(e.what()).c_str());
		// The exception's text goes to the peer, so what is thrown above must be fit for it to
		// read. A WebSocket control frame holds 125 bytes, two of them for the code, hence
		// CloseReason() cuts the text to 123 at a character boundary.
		con->close(websocketpp::close::status::policy_violation, serverhub::CloseReason(e.what()), ec);
	}
}

void TServerHub::on_http(const HTTPExchangePtr& exchange)
{
	const serverhub::HTTPRoute route = serverhub::RouteOf(std::string(exchange->Target()));
	// Taken once, so that the whole request sees the same settings even if a reload comes in
	// between.
	const auto settings = Settings();
	switch (route.Route)
	{
		case serverhub::EHTTPRoute::Registration:
			HandleRegistration(*exchange, *settings);
			break;
		case serverhub::EHTTPRoute::Listing:
			HandleListing(*exchange, route.Pieces);
			break;
		// Gets the shared pointer, not a reference like the other handlers, because the node's
		// answer can arrive after this method has returned and the exchange must still exist.
		case serverhub::EHTTPRoute::Forward:
			ForwardRequest(exchange, route.Pieces, *settings);
			break;
		case serverhub::EHTTPRoute::Metrics:
			// Switched off, the page answers 400 just as an unknown path does; the status pages
			// below do the same.
			if (settings->bMetricsEnabled)
				HandleMetrics(*exchange, *settings);
			else
				exchange->SetStatus(status::bad_request);
			break;
		case serverhub::EHTTPRoute::Status:
		case serverhub::EHTTPRoute::StatusData:
			if (settings->bStatusEnabled)
				HandleStatus(*exchange, *settings, route.Route == serverhub::EHTTPRoute::StatusData);
			else
				exchange->SetStatus(status::bad_request);
			break;
		case serverhub::EHTTPRoute::Invalid:
			exchange->SetStatus(status::bad_request);
			break;
	}
}
