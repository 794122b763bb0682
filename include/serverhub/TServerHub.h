#pragma once
// The hub server: the TLS WebSocket/HTTPS server with the hub's settings, its tables of linked
// nodes, routed clients, registrations and forwarded HTTP requests, and the hub's connection
// handlers. The hub application owns one.
//
// Where things live: settings in HubSettings (one immutable snapshot, swapped whole), credential
// checks in AccessGate, what the node pages show in NodeSnapshot, the stop's bookkeeping in
// HubShutdown. The routes: /reg, /list, /metrics, /status in TServerHubHTTP.cpp; links and clients
// in TServerHubLinks.cpp; forwarding in TServerHubForward.cpp.
//
// Threads: every connection handler runs on a listener thread ("serverhub"), PingClients on the
// "client-pinger" thread, StartServer and Stop on the thread that starts and stops the application.
// Each handler catches whatever its work throws at the edge where the endpoint calls it: one
// escaping exception would end the event loop of that thread.
//
// Lock order, never reversed: Nodes -> a node's lock -> its SubNodes; a node's or a client's lock ->
// the node's reply table. Clients, RegisteredClients, PendingHTTPRequests and the open WebSocket
// list are never held while another hub lock is taken.
//
// Stopping: PreStop refuses new WebSockets, closes every WebSocket the hub opened (clients and
// unrouted ones with 1001 "Server Hub closing", node links with 1001 "Server Hub canceled"),
// answers waiting forwarded requests 408, stops accepting, and StopGrace later stops the endpoint
// outright should a connection still keep the event loop running, so that Stop always returns.
//
// This header pulls in websocketpp (heavy): include it only where the hub is built or used.

#include "common/Logger.h"
#include "common/ThreadSafeProperty.h"
#include "common/WSServerTLS.h"
#include "kelserver/KelClientBase.h"
#include "serverhub/AccessGate.h"
#include "serverhub/HubMetrics.h"
#include "serverhub/HubSettings.h"
#include "serverhub/HubShutdown.h"
#include "serverhub/HubStatus.h"
#include "serverhub/NodeProtocol.h"
#include "serverhub/NodeSnapshot.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

DECLARE_LOG_CATEGORY(LogServerHub, VeryVerbose);

class TServerHub;
class Client;

// One node link: the node protocol's endpoint bound to the link's connection. Owned by the hub's
// Nodes table; everything else holds it weakly.
class Node : public KelCommunication, public Lockable<std::recursive_mutex>
{
public:
	struct SubnodeInfo
	{
		// Empty: no such subnode.
		std::string Name;
		std::string Group;
		bool bPingable = false;
		uint64_t mLastPing = 0;
	};

	// Usable at once: a link needs no greeting.
	// bBinary: the link's 101 told the node that binary data travels packed.
	Node(const std::string& id, const std::string& name, websocketpp::connection_hdl hdl, TServerHub* parent,
	     bool bBinary);
	~Node() override;

	// The hub's event loop, so that reply timers run on the listener threads.
	boost::asio::io_service& GetIO() override;
	// 1001 "Server Hub canceled", on the connection's strand; errors are ignored.
	void CloseConnection() override;
	std::error_code send_msg(websocketpp::connection_hdl hdl, const std::string& text) override;
	// A ping with the node ID as payload, on the connection's strand; errors are ignored.
	void Ping();
	// A copy of the subnode's entry; its Name is empty when the node has no such key.
	SubnodeInfo Subnode(const std::string& key);

	TServerHub* const Parent;
	const std::string ID;
	const std::string Name;
	const bool bBinary;
	// Set by the ping pass, cleared by a pong.
	std::atomic<bool> bAwaitingPong{false};
	// HTTP requests sent to this node, for the status page's rates.
	std::atomic<uint64_t> RequestsForwarded{0};
	// The clients routed to this node, by client UID; under the node lock.
	std::map<std::string, std::weak_ptr<Client>> Clients;
	ThreadSafeProperty<std::map<std::string, SubnodeInfo>, std::shared_mutex> SubNodes;
	// Set under the node lock once the link has gone: a client that finds it set is refused, so
	// that none is added after the gone link's clients were closed.
	bool bGone = false;

	websocketpp::connection_hdl Connection() const { return mConnectionHandle.getCopy(); }
};

// One WebSocket client routed to a node's subnode. Owned by the hub's Clients table.
class Client : public Lockable<std::mutex>
{
public:
	Client(std::shared_ptr<Node> node, const std::string& id, websocketpp::connection_hdl hdl);
	virtual ~Client();

	const std::weak_ptr<Node> NodePtr;
	const std::string ID;
	const websocketpp::connection_hdl ConnectionHdl;
	std::string Name;

	// Context IDs of the "ws" requests waiting for the node's answer, oldest first. A leaf lock of
	// its own: a request's callback may run inside the send, under the client lock. A vector: an
	// idle client's empty one holds no memory (a deque's does), and it is short ("max-waiting-ws").
	std::mutex WaitingMutex;
	std::vector<uint64_t> WaitingWS;
};

class TServerHub : public WSServerTLS
{
public:
	// A registration made by /reg, by node ID.
	struct NodeInfo
	{
		std::string Name;
		Json::Value Version;
		// Set when the node links; the entry is removed (never reset) when the link closes.
		std::atomic<bool> bActive{false};
		// When it was made, among registrations: the oldest inactive ones go first past the cap.
		uint64_t Order = 0;
	};

	// A forwarded HTTP request waiting for the node's answer. Whoever takes it out of the table
	// (answer, timer, close, stop) finishes the request.
	struct PendingHTTPRequest
	{
		HTTPExchangePtr Exchange;
		// "http-timeout", on the connection's strand.
		std::shared_ptr<boost::asio::steady_timer> Timer;
		// The node it waits for, for the per-node cap.
		std::string NodeID = {};
		std::chrono::steady_clock::time_point Started = {};
		// For the status page's errors: the node's name, the method and the path.
		std::string NodeName = {};
		std::string What = {};
	};

	// How long Stop lets connections close before stopping the endpoint outright.
	static constexpr std::chrono::seconds StopGrace{5};

	TServerHub();
	// Stops the server when its owner has not.
	~TServerHub() override;

	void OnConfigLoaded(const std::filesystem::path& path) override;
	// The settings in force: one consistent set, until a configuration is loaded again.
	std::shared_ptr<const serverhub::HubSettings> Settings() const { return std::atomic_load(&mSettings); }
	// The version /metrics reports.
	void SetBuildVersion(std::string version) { mBuildVersion = std::move(version); }
	serverhub::HubMetrics& Metrics() { return mMetrics; }
	// WebSockets opened and not yet closed.
	size_t OpenWebSocketCount() const { return mWebSockets.Size(); }
	void PreStop() override;
	// Joins the watch PreStop started: a thread left behind outlives the stop.
	void PostStop() override;
	// The base context with peer verification as configured (and the CA file when there is one).
	// Never throws and never returns null: a step that fails is a warning.
	SSL_context_ptr create_tls_context(websocketpp::connection_hdl hdl) const override;
	const logs::LogCategory& GetLogCategory() const override;

	bool validate(websocketpp::connection_hdl hdl);
	// Initialises, binds and starts the listener threads. False on success, true on failure.
	bool StartServer();
	// One frame, text unless told otherwise; never throws.
	std::error_code send(websocketpp::connection_hdl hdl, const std::string& text,
	                     websocketpp::frame::opcode::value opcode = websocketpp::frame::opcode::text);
	// The liveness pass over the node links: pings each, closes those that did not answer the last.
	void PingClients();

	// The endpoint's handlers. Virtual so that a derived hub can add routes; whatever they throw is
	// caught where the endpoint calls them.
	virtual void on_open(websocketpp::connection_hdl hdl);
	virtual void on_http(const HTTPExchangePtr& exchange);

	using message_ptr = server::message_ptr;
	void on_node_message(std::weak_ptr<Node> node, websocketpp::connection_hdl hdl, message_ptr msg);
	void on_node_disconnected(std::string nodeID, websocketpp::connection_hdl hdl);
	void on_client_message(std::weak_ptr<Client> client, websocketpp::connection_hdl hdl, message_ptr msg);
	void on_client_disconnected(std::weak_ptr<Client> client, websocketpp::connection_hdl hdl);
	// A waiting request's "http-timeout" timer and its connection's close, by request ID; each runs
	// on the connection's strand.
	void on_http_timeout(std::string requestID, const boost::system::error_code& ec);
	void on_http_closed(std::string requestID);

	// Linked nodes by node ID.
	ThreadSafeProperty<std::map<std::string, std::shared_ptr<Node>>, std::shared_mutex> Nodes;
	// Group name to nodes by ID; kept for groups of nodes, filled by nothing yet.
	ThreadSafeProperty<std::map<std::string, std::map<std::string, std::weak_ptr<Node>>>, std::shared_mutex> NodeGroups;
	// Routed WebSocket clients by client UID.
	ThreadSafeProperty<std::map<std::string, std::shared_ptr<Client>>, std::shared_mutex> Clients;
	// Registrations by node ID.
	ThreadSafeProperty<std::map<std::string, std::shared_ptr<TServerHub::NodeInfo>>, std::shared_mutex>
	    RegisteredClients;
	// Forwarded HTTP requests by request ID.
	ThreadSafeProperty<std::map<std::string, TServerHub::PendingHTTPRequest>, std::mutex> PendingHTTPRequests;

private:
	void InstallHandlers();
	void CloseForStop(websocketpp::connection_hdl hdl, const std::string& reason);

	// ---- /reg, /list, /metrics, /status and the link's credentials (TServerHubHTTP.cpp) ----
	void HandleRegistration(HTTPExchange& exchange, const serverhub::HubSettings& settings);
	// Under RegisteredClients exclusively: drops the oldest inactive registrations until there is
	// room for one more.
	void MakeRoomForRegistration(uint64_t maxRegistrations);
	void HandleListing(HTTPExchange& exchange, const std::vector<std::string>& pieces);
	void HandleMetrics(HTTPExchange& exchange, const serverhub::HubSettings& settings);
	void HandleStatus(HTTPExchange& exchange, const serverhub::HubSettings& settings, bool bData);
	// Whether the peer may see the status page; false after answering 401, 403 or 429.
	bool AdmitStatus(HTTPExchange& exchange, const serverhub::HubSettings& settings);
	// Before the upgrade of a link: the credentials of the registered name. False after answering.
	bool AdmitUpgrade(HTTPExchange& exchange);
	// Whether the peer may act as the node registered as name (null: the ID it named is not
	// registered); false after answering 401 or 429.
	bool AdmitNode(HTTPExchange& exchange, const serverhub::HubSettings& settings, const std::string* name,
	               const std::string& id);
	// The nodes as the pages show them: one walk under the locks, in their order.
	serverhub::NodeSnapshot SnapshotNodes();

	// ---- HTTP forwarding to nodes (TServerHubForward.cpp) ----
	void ForwardRequest(const HTTPExchangePtr& exchange, const std::vector<std::string>& pieces,
	                    const serverhub::HubSettings& settings);
	// Takes a waiting request out of PendingHTTPRequests: whoever gets it finishes the request.
	std::optional<PendingHTTPRequest> TakePendingRequest(const std::string& requestID);
	// The node's answer to "http", or the node protocol's failure.
	void OnHTTPAnswer(const std::string& requestID, const std::string& nodeID, const std::string& subnode,
	                  bool bSuccess, KelCommunication::Message* message);

	// ---- node links and WebSocket clients (TServerHubLinks.cpp) ----
	// On a link's handshake: the 101 tells a node that asked for binary data that it travels packed.
	void AcknowledgeBinary(const connection_ptr& con);
	void OpenLink(const connection_ptr& con, const std::vector<std::string>& pieces);
	void OpenClient(const connection_ptr& con, const std::vector<std::string>& pieces);
	void OnNodeEvent(const std::weak_ptr<Node>& node, const std::string& name, const Json::Value& data);
	// The linked node with this ID; null when there is none.
	std::shared_ptr<Node> FindNode(const std::string& id);
	// The node's reason for a failed request: the error answer's "message", or "unknown error".
	static std::string FailureReason(KelCommunication::Message* message);
	// Marks the node gone and closes its clients with 1001 "Node went offline".
	void DropNodeClients(Node& node);
	std::error_code SendToClient(const std::weak_ptr<Client>& client, const serverhub::ClientFrame& frame);

	// Swapped whole (atomic_load/atomic_store): listener threads read it while a load replaces it.
	std::shared_ptr<const serverhub::HubSettings> mSettings = serverhub::HubSettings::Defaults();
	serverhub::AccessGate mGate{*this};
	serverhub::HubMetrics mMetrics;
	serverhub::RecentErrors mRecentErrors;
	std::string mBuildVersion;
	const std::chrono::steady_clock::time_point mCreatedAt = std::chrono::steady_clock::now();
	// Waiting requests per node ID; under the PendingHTTPRequests lock.
	std::map<std::string, size_t> mPendingPerNode;
	// Registrations made so far; under RegisteredClients.
	uint64_t mRegistrationCount = 0;
	serverhub::OpenWebSockets mWebSockets;
	serverhub::StopWatch mStopWatch;
};
