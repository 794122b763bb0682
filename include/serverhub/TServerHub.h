#pragma once
// The hub server: the TLS WebSocket/HTTPS server with the hub's settings, its tables of linked
// nodes, routed clients, registrations and forwarded HTTP requests, and the hub's connection
// handlers. The hub application owns one.
//
// Threads: every connection handler runs on a listener thread ("serverhub"), PingClients on the
// "client-pinger" thread, StartServer and Stop on the thread that starts and stops the application.
// Each handler catches whatever its work throws at the edge where the endpoint calls it: websocketpp
// catches nothing there, and one escaping exception would end the event loop of that thread.
//
// Lock order, never reversed: Nodes -> a node's lock -> its SubNodes; a node's or a client's lock ->
// the node's reply table. Clients, RegisteredClients, PendingHTTPRequests and the open WebSocket
// list are never held while another hub lock is taken.
//
// Stopping: PreStop refuses new WebSockets, closes every WebSocket the hub opened (clients and
// unrouted ones with 1001 "Server Hub closing", node links with 1001 "Server Hub canceled"),
// answers waiting forwarded requests 408, stops accepting, and 5 s later stops the endpoint
// outright should a connection still keep the event loop running, so that Stop always returns.
//
// This header pulls in websocketpp (heavy): include it only where the hub is built or used.

#include "common/Logger.h"
#include "common/ThreadSafeProperty.h"
#include "common/WSServerTLS.h"
#include "kelserver/KelClientBase.h"
#include "serverhub/FailureLimiter.h"
#include "serverhub/HubMetrics.h"
#include "serverhub/HubStatus.h"
#include "serverhub/NodeCredentials.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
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
	Node(const std::string& id, const std::string& name, websocketpp::connection_hdl hdl, TServerHub* parent);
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
	// its own: a request's callback may run inside the send, under the client lock.
	std::mutex WaitingMutex;
	std::deque<uint64_t> WaitingWS;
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

	// Limits of what a peer may make the hub keep or read.
	static constexpr size_t MaxNameLength = 256;
	static constexpr size_t MaxVersionLength = 4096;
	static constexpr size_t MaxHTTPBodySize = 1024 * 1024;
	// websocketpp's timers take a long of milliseconds; an hour is far from its limit.
	static constexpr uint64_t MinHTTPTimeoutMs = 1000;
	static constexpr uint64_t MaxHTTPTimeoutMs = 3600 * 1000;
	// How long a new connection may take for its TLS handshake, and any request for its head.
	static constexpr uint64_t DefaultHandshakeTimeoutMs = 5000;
	static constexpr uint64_t MinHandshakeTimeoutMs = 1000;
	static constexpr uint64_t MaxHandshakeTimeoutMs = 60 * 1000;
	// How long a keep-alive connection may stay idle between requests.
	static constexpr uint64_t DefaultKeepAliveTimeoutMs = 60 * 1000;
	static constexpr uint64_t MinKeepAliveTimeoutMs = 1000;
	static constexpr uint64_t MaxKeepAliveTimeoutMs = 3600 * 1000;
	static constexpr uint64_t DefaultMaxRequestsPerConnection = 1000;
	// How long Stop lets connections close before stopping the endpoint outright.
	static constexpr std::chrono::seconds StopGrace{5};
	// Bounds of what links and clients may make the hub hold (configurable, these are the limits).
	static constexpr uint64_t DefaultMaxMessageSize = 16 * 1024 * 1024;
	static constexpr uint64_t MinMaxMessageSize = 1024;
	static constexpr uint64_t MaxMaxMessageSize = 256 * 1024 * 1024;
	static constexpr uint64_t DefaultMaxSendBuffer = 64 * 1024 * 1024;
	static constexpr uint64_t MinMaxSendBuffer = 1024;
	static constexpr uint64_t MaxMaxSendBuffer = 1024 * 1024 * 1024;
	static constexpr uint64_t DefaultMaxRegistrations = 10000;
	static constexpr uint64_t DefaultMaxWaitingWS = 100;
	static constexpr uint64_t DefaultMaxSubnodes = 1000;
	static constexpr uint64_t MaxCountLimit = 1000000;
	// Per-node series of /metrics: the nodes with the most clients, at most this many.
	static constexpr uint64_t DefaultMetricsNodeSeries = 100;

	TServerHub();
	// Stops the server when its owner has not.
	~TServerHub() override;

	void OnConfigLoaded(const std::filesystem::path& path) override;
	// The version /metrics reports.
	void SetBuildVersion(std::string version) { mBuildVersion = std::move(version); }
	serverhub::HubMetrics& Metrics() { return mMetrics; }
	void PreStop() override;
	// The base context with peer verification as configured (and the CA file when there is one).
	// Never throws and never returns null: a step that fails is a warning.
	SSL_context_ptr create_tls_context(websocketpp::connection_hdl hdl) const override;
	const logs::LogCategory& GetLogCategory() const override;

	bool validate(websocketpp::connection_hdl hdl);
	// Initialises, binds and starts the listener threads. False on success, true on failure.
	bool StartServer();
	// One text frame; never throws.
	std::error_code send(websocketpp::connection_hdl hdl, const std::string& text);
	// The liveness pass over the node links: pings each, closes those that did not answer the last.
	void PingClients();

	// The endpoint's handlers. Virtual so that a derived hub can add routes; whatever they throw is
	// caught where the endpoint calls them.
	virtual void on_open(websocketpp::connection_hdl hdl);
	virtual void on_http(const HTTPExchangePtr& exchange);

	// ---- node links and WebSocket clients (TServerHubLinks.cpp) ----
	using message_ptr = server::message_ptr;
	void on_node_message(std::weak_ptr<Node> node, websocketpp::connection_hdl hdl, message_ptr msg);
	void on_node_disconnected(std::string nodeID, websocketpp::connection_hdl hdl);
	void on_client_message(std::weak_ptr<Client> client, websocketpp::connection_hdl hdl, message_ptr msg);
	void on_client_disconnected(std::weak_ptr<Client> client, websocketpp::connection_hdl hdl);

	// ---- HTTP forwarding to nodes (TServerHubForward.cpp) ----
	// Bounds of forwarded requests (configurable, these are the limits).
	static constexpr uint64_t DefaultMaxBodySize = 16 * 1024 * 1024;
	static constexpr uint64_t MinMaxBodySize = 1024;
	static constexpr uint64_t MaxMaxBodySize = 256 * 1024 * 1024;
	static constexpr uint64_t DefaultMaxPendingRequests = 1000;
	uint64_t MaxBodySize() const { return mMaxBodySize; }
	uint64_t MaxPendingRequests() const { return mMaxPendingRequests; }
	// A waiting request's "http-timeout" timer and its connection's close, by request ID; each runs
	// on the connection's strand.
	void on_http_timeout(std::string requestID, const boost::system::error_code& ec);
	void on_http_closed(std::string requestID);

	const std::filesystem::path& CertAuthority() const { return mCertAuthority; }
	const std::string& CORSOrigin() const { return mCORS_Origin; }
	const std::string& CORSHeaders() const { return mCORS_Headers; }
	const std::string& CORSMethods() const { return mCORS_Methods; }
	uint64_t CORSMaxAgeMinutes() const { return mCORS_MaxAgeMinutes; }
	uint64_t HTTPTimeoutMs() const { return mHTTPTimeoutMs; }
	uint64_t HandshakeTimeoutMs() const { return mHandshakeTimeoutMs; }
	uint64_t KeepAliveTimeoutMs() const { return mKeepAliveTimeoutMs; }
	uint64_t MaxRequestsPerConnection() const { return mMaxRequestsPerConnection; }
	uint64_t MaxMessageSize() const { return mMaxMessageSize; }
	uint64_t MaxSendBuffer() const { return mMaxSendBuffer; }
	uint64_t MaxRegistrations() const { return mMaxRegistrations; }
	uint64_t MaxWaitingWS() const { return mMaxWaitingWS; }
	uint64_t MaxSubnodes() const { return mMaxSubnodes; }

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

protected:
	std::filesystem::path mCertAuthority;
	std::string mCORS_Origin;
	std::string mCORS_Headers;
	std::string mCORS_Methods;
	uint64_t mCORS_MaxAgeMinutes = 3600;
	uint64_t mHTTPTimeoutMs = 5000;
	uint64_t mHandshakeTimeoutMs = DefaultHandshakeTimeoutMs;
	uint64_t mKeepAliveTimeoutMs = DefaultKeepAliveTimeoutMs;
	uint64_t mMaxRequestsPerConnection = DefaultMaxRequestsPerConnection;
	// GET /metrics: off unless "metrics.enabled"; then from loopback, or with the token of
	// "metrics.token" when one is set.
	serverhub::HubMetrics mMetrics;
	bool bMetricsEnabled = false;
	std::unique_ptr<serverhub::NodeCredentials> mMetricsToken;
	uint64_t mMetricsNodeSeries = DefaultMetricsNodeSeries;
	std::string mBuildVersion;
	// GET /status and /status.json: off unless "status.enabled"; then from loopback, or with the
	// user and password of "status.user" and "status.password" when a user is set.
	bool bStatusEnabled = false;
	std::string mStatusUser;
	std::unique_ptr<serverhub::NodeCredentials> mStatusPassword;
	serverhub::RecentErrors mRecentErrors;
	const std::chrono::steady_clock::time_point mCreatedAt = std::chrono::steady_clock::now();
	// Who may register and link; off unless the "nodes" section names entries.
	std::unique_ptr<serverhub::NodeCredentials> mCredentials;
	// Failed credential checks by source address: past the bound the source gets 429 for a while.
	std::unique_ptr<serverhub::FailureLimiter> mCredentialFailures;
	static constexpr size_t MaxFailureSources = 4096;
	// Refusals are logged at most once a second, with the count of those left out.
	std::mutex mRefusalLogMutex;
	std::chrono::steady_clock::time_point mLastRefusalLog;
	unsigned long mRefusalsNotLogged = 0;
	uint64_t mMaxMessageSize = DefaultMaxMessageSize;
	uint64_t mMaxSendBuffer = DefaultMaxSendBuffer;
	uint64_t mMaxRegistrations = DefaultMaxRegistrations;
	uint64_t mMaxWaitingWS = DefaultMaxWaitingWS;
	uint64_t mMaxSubnodes = DefaultMaxSubnodes;

private:
	void InstallHandlers();
	void HandleRegistration(HTTPExchange& exchange);
	void HandleListing(HTTPExchange& exchange, const std::vector<std::string>& pieces);
	void HandleMetrics(HTTPExchange& exchange);
	void HandleStatus(HTTPExchange& exchange, bool bData);
	// Whether the peer may see the status page; false after answering 401, 403 or 429.
	bool AdmitStatus(HTTPExchange& exchange);
	Json::Value StatusData();
	serverhub::HubMetrics::Gauges MetricsGauges();
	// Under RegisteredClients exclusively: drops the oldest inactive registrations until there is
	// room for one more.
	void MakeRoomForRegistration();
	// Whether a peer at remote ("address:port") with this bearer token (and verified client
	// certificate subject) may act as the node name; false after answering it 401 or 429 through
	// refuse(status, retryAfterSeconds).
	bool Admit(const std::string& name, const std::string& remote, std::string_view authorization,
	           const std::string& verifiedSubject, const std::function<void(unsigned, long)>& refuse);
	// A refused credential check, logged at most once a second (a guesser must not flood the log).
	void LogRefusal(const std::string& name, const std::string& source, std::chrono::steady_clock::time_point now);
	// Remembers an opened WebSocket for PreStop; false once stopping has begun.
	bool TrackWebSocket(websocketpp::connection_hdl hdl);
	// 1001 with reason, on the connection's strand.
	void CloseForStop(websocketpp::connection_hdl hdl, const std::string& reason);
	// Stops the endpoint outright when the event loop has not ended within StopGrace.
	void WatchStop();
	void JoinStopWatch();

	// ---- HTTP forwarding to nodes (TServerHubForward.cpp) ----
	void ForwardRequest(const HTTPExchangePtr& exchange, const std::vector<std::string>& pieces);
	// Takes a waiting request out of PendingHTTPRequests: whoever gets it finishes the request.
	std::optional<PendingHTTPRequest> TakePendingRequest(const std::string& requestID);
	// The node's answer to "http", or the node protocol's failure.
	void OnHTTPAnswer(const std::string& requestID, const std::string& nodeID, const std::string& subnode,
	                  bool bSuccess, KelCommunication::Message* message);
	uint64_t mMaxBodySize = DefaultMaxBodySize;
	uint64_t mMaxPendingRequests = DefaultMaxPendingRequests;
	// Waiting requests per node ID; under the PendingHTTPRequests lock.
	std::map<std::string, size_t> mPendingPerNode;

	// ---- node links and WebSocket clients (TServerHubLinks.cpp) ----
	void OpenLink(const connection_ptr& con, const std::vector<std::string>& pieces);
	void OpenClient(const connection_ptr& con, const std::vector<std::string>& pieces);
	void OnNodeEvent(const std::weak_ptr<Node>& node, const std::string& name, const Json::Value& data);
	// The linked node with this ID; null when there is none.
	std::shared_ptr<Node> FindNode(const std::string& id);
	// The node's reason for a failed request: the error answer's "message", or "unknown error".
	static std::string FailureReason(KelCommunication::Message* message);
	// Marks the node gone and closes its clients with 1001 "Node went offline".
	void DropNodeClients(Node& node);
	std::error_code SendToClient(const std::weak_ptr<Client>& client, const std::string& text);

	// Every WebSocket the hub opened and that may still be open; expired handles are dropped when
	// the list has doubled since the last sweep.
	std::mutex mWebSocketsMutex;
	std::vector<websocketpp::connection_hdl> mWebSockets;
	size_t mSweepAt = 64;
	bool bStopping = false;
	// Registrations made so far; under RegisteredClients.
	uint64_t mRegistrationCount = 0;

	std::mutex mStopWatchMutex;
	std::condition_variable mStopWatchWake;
	bool bStopWatchCancelled = false;
	std::thread mStopWatch;
};
