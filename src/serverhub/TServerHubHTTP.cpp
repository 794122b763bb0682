// The hub's own HTTP routes (/reg, /list, /metrics, /status, /status.json) and the credentials a
// link shows before its upgrade. Every credential check goes through the access gate; each route
// answers its refusals itself.

#include "serverhub/TServerHub.h"

#include "common/Cryptography.h"
#include "serverhub/HubHTTP.h"

#include <openssl/crypto.h>

namespace status = websocketpp::http::status_code;
using serverhub::AccessGate;
using serverhub::HubSettings;

namespace
{
// Built on the first call and shared afterwards; the language makes that first construction happen
// once even with concurrent callers.
const JsonSchema& RegisterSchema()
{
	static const JsonSchema schema({{"name", JsonSchema(Json::stringValue, "The name of this node")},
	                                {"version", JsonSchema(Json::objectValue, "Version information")}},
	                               "", true);
	return schema;
}

// True when the gate let the peer in; otherwise answers 429 with Retry-After, or 401 with the
// route's challenge.
bool Admitted(HTTPExchange& exchange, const AccessGate::Verdict& verdict, const char* challenge)
{
	// The exchange is left untouched when the peer is let in, so the route sets its own status.
	// After false the answer is complete and the caller must just return.
	switch (verdict.Outcome)
	{
		case AccessGate::EVerdict::Allowed:
			return true;
		case AccessGate::EVerdict::Refused:
			exchange.SetStatus(status::unauthorized);
			exchange.AppendHeader("WWW-Authenticate", challenge);
			return false;
		case AccessGate::EVerdict::Blocked:
			exchange.SetStatus(status::too_many_requests);
			exchange.AppendHeader("Retry-After", std::to_string(verdict.RetryAfterSeconds));
			return false;
	}
	// Reached only by a value outside the cases above, which counts as not admitted.
	return false;
}

// GET and HEAD only; false after answering 405.
bool Readable(HTTPExchange& exchange)
{
	if (exchange.Method() == "GET" || exchange.Method() == "HEAD")
		return true;
	exchange.SetStatus(status::method_not_allowed);
	exchange.AppendHeader("Allow", "GET, HEAD");
	return false;
}

// The request's JSON body; false after answering 400 (or 413).
bool ReadBody(HTTPExchange& exchange, Json::Value& out)
{
	const std::string& body = exchange.Body();
	// Checked before parsing, so an oversized body costs no parser work.
	if (body.size() > HubSettings::MaxRegistrationBody)
	{
		exchange.SetStatus(status::request_entity_too_large);
		return false;
	}
	try
	{
		Json::Reader reader;
		// The last argument tells the reader not to collect comments from the JSON text.
		if (reader.parse(body, out, false))
			return true;
	}
	catch (const std::exception&)
	{
		// Past the reader's nesting limit.
	}
	// Shared by text that does not parse and by a reader that threw.
	exchange.SetStatus(status::bad_request);
	return false;
}
} // namespace

// ---- /reg ----

void TServerHub::HandleRegistration(HTTPExchange& exchange, const HubSettings& settings)
{
	// The body is read before the credentials are checked because they are checked for the name it
	// contains. The registration table is touched last, once shape, lengths and credentials have
	// passed.
	Json::Value request;
	if (!ReadBody(exchange, request))
		return;
	try
	{
		// The conversions below rely on this: asString would throw on an object or array.
		RegisterSchema().TestThrow(request);
	}
	catch (const SchemaError& e)
	{
		// A reason phrase ends at the line end: never let one through.
		exchange.SetStatus(status::bad_request, logs::EscapeForLog(e.what()));
		return;
	}
	const std::string name = request["name"].asString();
	if (name.empty())
	{
		exchange.SetStatus(status::bad_request, "Name cannot be empty");
		return;
	}
	if (name.size() > HubSettings::MaxNameLength)
	{
		exchange.SetStatus(status::bad_request,
		                   "Name is longer than " + std::to_string(HubSettings::MaxNameLength) + " bytes");
		return;
	}
	const Json::Value& version = request["version"];
	// FastWriter ends its text with a line feed, which the added 1 allows for. The version {"a":1}
	// has 7 bytes and is written as 8, so a limit of 7 still accepts it.
	if (Json::FastWriter().write(version).size() > HubSettings::MaxVersionLength + 1)
	{
		exchange.SetStatus(status::bad_request,
		                   "Version is longer than " + std::to_string(HubSettings::MaxVersionLength) + " bytes");
		return;
	}
	// The same name gives the same ID, so the table's key is also what keeps two active nodes from
	// sharing a name.
	const std::string id = crypto::HashMD5(name);
	// Comes before the table look-up, so a peer without valid credentials is not told whether the
	// name is in use.
	if (!AdmitNode(exchange, settings, &name, id))
		return;
	bool bAccepted = false;
	{
		// Held from the look-up to the insertion: otherwise two registrations of one name could
		// both find it free. MakeRoomForRegistration relies on this lock too.
		ScopedLock lock(RegisteredClients);
		auto& registrations = &RegisteredClients;
		auto found = registrations.find(id);
		// An entry that is not active has no link yet, so the same name may register again and
		// replaces it. This lets a node retry after it registered but failed to connect.
		if (found == registrations.end() || !found->second || !found->second->bActive)
		{
			// Replacing an entry does not make the table grow, so room is made for new IDs only.
			// Erasing may invalidate iterators; the insertion below looks the ID up again instead
			// of using found.
			if (found == registrations.end())
				MakeRoomForRegistration(settings.MaxRegistrations);
			auto info = std::make_shared<NodeInfo>();
			info->Name = name;
			info->Version = version;
			// Numbers rise with each accepted registration, so a replaced entry counts as the
			// newest when room is made.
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
	Log(logs::Info, "Registered node %s(%s)", id.c_str(), logs::EscapeForLog(name).c_str());
	exchange.SetStatus(status::ok);
	// Tells the node that its request for packed binary data was understood; without the header
	// the body is still just the ID.
	if (serverhub::AsksForBinary(version))
		exchange.AppendHeader(serverhub::BinaryHeader, serverhub::BinaryHeaderValue);
	exchange.SetBody(id);
}

// The caller must hold the exclusive lock on RegisteredClients. On return there is room for one
// more entry that waits for its link.
void TServerHub::MakeRoomForRegistration(uint64_t maxRegistrations)
{
	auto& registrations = &RegisteredClients;
	// Fewer entries in total means fewer inactive ones as well, so the scan can be skipped.
	if (registrations.size() < maxRegistrations)
		return;
	// Linked nodes are never dropped: only inactive entries count against the cap.
	while (true)
	{
		// Counted anew on each pass. With a cap of 3, two active and three inactive entries, the
		// first pass drops the oldest inactive one; the second counts 2 and returns, and the
		// caller's new entry makes it 3 again.
		size_t inactive = 0;
		auto oldest = registrations.end();
		for (auto it = registrations.begin(); it != registrations.end(); ++it)
		{
			if (it->second && it->second->bActive)
				continue;
			++inactive;
			// An empty pointer has no Order to compare and is preferred for removal; once chosen,
			// an entry with data cannot displace it.
			if (oldest == registrations.end() || !it->second ||
			    (oldest->second && it->second->Order < oldest->second->Order))
				oldest = it;
		}
		// The second test matters for a cap of 0: with no inactive entry left the first one never
		// holds, and erasing end() would be undefined.
		if (inactive < maxRegistrations || oldest == registrations.end())
			return;
		Log(logs::Info, "Registration of %s dropped: %lu registrations wait for their link", oldest->first.c_str(),
		    static_cast<unsigned long>(inactive));
		registrations.erase(oldest);
	}
}

// ---- node credentials ----

bool TServerHub::AdmitUpgrade(HTTPExchange& exchange)
{
	// Targets other than /link/{node ID} need no node credentials and pass here.
	const auto pieces = serverhub::PathPieces(std::string(exchange.Target()));
	if (pieces.size() < 2 || pieces.front() != "link")
		return true;
	const std::string& id = pieces[1];
	// The name is copied under the shared lock, so the credential check runs without holding the
	// table.
	std::optional<std::string> name;
	{
		SharedScopedLock lock(RegisteredClients);
		const auto found = RegisteredClients->find(id);
		if (found != RegisteredClients->end() && found->second)
			name = found->second->Name;
	}
	// A null name stands for an ID without a registration. The pointer refers to the local copy,
	// which outlives the call.
	return AdmitNode(exchange, *Settings(), name ? &*name : nullptr, id);
}

// Used for both /reg and the link's upgrade. Without configured credentials everyone is admitted
// and the gate is not asked.
bool TServerHub::AdmitNode(HTTPExchange& exchange, const HubSettings& settings, const std::string* name,
                           const std::string& id)
{
	const serverhub::NodeCredentials& credentials = settings.Credentials;
	if (!credentials.Enabled())
		return true;
	using EVerdict = serverhub::NodeCredentials::EVerdict;
	const std::string_view token = serverhub::BearerToken(exchange.Header("Authorization"));
	const PeerIdentity& peer = exchange.Peer();
	// Everything is captured by reference, so the check is valid only during the Attempt call
	// below. A matching token is enough; failing that, a certificate subject counts if the peer
	// was verified and the subject is not empty.
	const auto check = [&]
	{
		bool bAllowed = false;
		if (name == nullptr)
			// Refused like a name without an entry: which IDs are registered is nobody's business.
			bAllowed = credentials.CheckUnregistered(token) == EVerdict::Allowed;
		else
			bAllowed = credentials.CheckToken(*name, token) == EVerdict::Allowed ||
			           (peer.bVerified && !peer.Subject.empty() &&
			            credentials.CheckSubject(*name, peer.Subject) == EVerdict::Allowed);
		return bAllowed ? AccessGate::ECheck::Passed : AccessGate::ECheck::Failed;
	};
	// Labels the attempt for the gate, with the name where one is known and the bare ID otherwise.
	const std::string who = name != nullptr ? "node " + *name : "unregistered node ID " + id;
	return Admitted(exchange, mGate.Attempt(exchange.Remote(), who, check), "Bearer");
}

// ---- /list ----

serverhub::NodeSnapshot TServerHub::SnapshotNodes()
{
	// Copies what the routes show, so they can build their output after all the locks are
	// released. Nodes stays locked for reading throughout, which keeps the entries in place during
	// the walk.
	serverhub::NodeSnapshot snapshot;
	SharedScopedLock nodesLock(Nodes);
	snapshot.reserve(Nodes->size());
	for (const auto& [id, node] : &Nodes)
	{
		if (!node)
			continue;
		serverhub::NodeView& view = snapshot.emplace_back();
		view.ID = id;
		view.Name = node->Name;
		view.RequestsForwarded = node->RequestsForwarded.load(std::memory_order_relaxed);
		{
			// The inner block releases the node's own lock before the lock on its subnodes is
			// taken, so the two are never held together here.
			ScopedLock nodeLock(*node);
			view.Clients = node->Clients.size();
		}
		SharedScopedLock subnodesLock(node->SubNodes);
		view.Subnodes.reserve(node->SubNodes->size());
		for (const auto& [key, subnode] : &node->SubNodes)
			view.Subnodes.push_back({key, subnode.Name, subnode.Group});
	}
	return snapshot;
}

void TServerHub::HandleListing(HTTPExchange& exchange, const std::vector<std::string>& pieces)
{
	// With exactly two path pieces the second is passed on as the node to list; otherwise a null
	// pointer is passed.
	const serverhub::NodeSnapshot nodes = SnapshotNodes();
	exchange.SetStatus(status::ok);
	// Compact, members in key order, one line feed at the end.
	exchange.SetBody(Json::FastWriter().write(serverhub::Listing(nodes, pieces.size() == 2 ? &pieces[1] : nullptr)));
}

// ---- /metrics ----

void TServerHub::HandleMetrics(HTTPExchange& exchange, const HubSettings& settings)
{
	if (!Readable(exchange))
		return;
	// A configured token is required of local peers too. Without one, the peer's address decides:
	// loopback is served and others get 403.
	if (settings.MetricsToken)
	{
		const auto check = [&]
		{
			return settings.MetricsToken->Matches(serverhub::BearerToken(exchange.Header("Authorization")))
			           ? AccessGate::ECheck::Passed
			           : AccessGate::ECheck::Failed;
		};
		if (!Admitted(exchange, mGate.Attempt(exchange.Remote(), "/metrics", check), "Bearer"))
			return;
	}
	else if (!serverhub::IsLoopbackPeer(exchange.Remote()))
	{
		exchange.SetStatus(status::forbidden);
		return;
	}
	serverhub::HubMetrics::Gauges gauges;
	serverhub::AddNodeGauges(SnapshotNodes(), gauges);
	{
		// SnapshotNodes has released its locks by now, so this one is not nested in them. It is
		// held just long enough to read the size.
		ScopedLock lock(PendingHTTPRequests);
		gauges.PendingRequests = PendingHTTPRequests->size();
	}
	const TransportCounters transport = GetTransportCounters();
	gauges.TLSHandshakes = transport.Handshakes;
	gauges.TLSHandshakeFailures = transport.HandshakeFailures;
	// The steady clock does not jump when the system time is changed, so the uptime cannot run
	// backwards.
	gauges.UptimeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mCreatedAt).count();
	gauges.Version = mBuildVersion;
	exchange.SetStatus(status::ok);
	// The media type of the Prometheus text format.
	exchange.AppendHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
	exchange.SetBody(mMetrics.Render(gauges, settings.MetricsNodeSeries));
}

// ---- /status ----

bool TServerHub::AdmitStatus(HTTPExchange& exchange, const HubSettings& settings)
{
	// Without a password the page is for loopback peers only. Once one is set, local peers have to
	// log in as well.
	if (!settings.StatusPassword)
	{
		if (serverhub::IsLoopbackPeer(exchange.Remote()))
			return true;
		exchange.SetStatus(status::forbidden);
		return false;
	}
	const auto check = [&]
	{
		std::string user;
		std::string password;
		if (!serverhub::BasicCredentials(exchange.Header("Authorization"), user, password))
			// A browser asks first without credentials: not a failure.
			return AccessGate::ECheck::NotOffered;
		// Both compared whatever the user: the time taken does not tell which part was wrong.
		const std::string& expected = settings.StatusUser;
		// CRYPTO_memcmp reads the given number of bytes from both buffers, so equal sizes must be
		// established first.
		const bool bUser =
		    user.size() == expected.size() && CRYPTO_memcmp(user.data(), expected.data(), user.size()) == 0;
		// Kept in its own variable: calling it behind the && below would skip it for a wrong user.
		const bool bPassword = settings.StatusPassword->Matches(password);
		return bUser && bPassword ? AccessGate::ECheck::Passed : AccessGate::ECheck::Failed;
	};
	return Admitted(exchange, mGate.Attempt(exchange.Remote(), "/status", check),
	                "Basic realm=\"server hub status\", charset=\"UTF-8\"");
}

void TServerHub::HandleStatus(HTTPExchange& exchange, const HubSettings& settings, bool bData)
{
	// The method is tested first, so a request answered with 405 does not count as an attempt at
	// the gate.
	if (!Readable(exchange) || !AdmitStatus(exchange, settings))
		return;
	exchange.SetStatus(status::ok);
	// These headers are set before the branch and so apply to both the page and its data. Answers
	// behind a login should not stay in a cache.
	exchange.AppendHeader("Cache-Control", "no-store");
	exchange.AppendHeader("X-Content-Type-Options", "nosniff");
	exchange.AppendHeader("Referrer-Policy", "no-referrer");
	// The page is sent without taking a snapshot; node data goes out only in the JSON answer.
	if (!bData)
	{
		exchange.AppendHeader("Content-Type", "text/html; charset=utf-8");
		exchange.AppendHeader("Content-Security-Policy", serverhub::StatusPagePolicy());
		exchange.AppendHeader("X-Frame-Options", "DENY");
		exchange.SetBody(serverhub::StatusPage());
		return;
	}
	// One snapshot serves both the client total and the node list, so the two figures agree within
	// an answer.
	const serverhub::NodeSnapshot nodes = SnapshotNodes();
	Json::UInt64 clients = 0;
	for (const serverhub::NodeView& node : nodes)
		clients += node.Clients;
	Json::Value data(Json::objectValue);
	data["version"] = mBuildVersion;
	data["uptime"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - mCreatedAt).count();
	data["nodes"] = serverhub::StatusNodes(nodes);
	data["clients"] = clients;
	data["errors"] = mRecentErrors.ToJson();
	exchange.AppendHeader("Content-Type", "application/json");
	exchange.SetBody(Json::FastWriter().write(data));
}
