// HTTPS requests forwarded to nodes: /nodes/{node ID}/{subnode key}[/...].
//
// Flow: on_http hands the request to ForwardRequest, which refuses what cannot cross the node
// protocol, starts the "http-timeout" timer on the connection's strand, stores the pending entry,
// defers the answer and sends the node the request "http". Three things end the wait: the node's
// answer (or the node protocol's failure after 3 s) in OnHTTPAnswer, the timer, and the
// connection's end. Each first takes the entry out of PendingHTTPRequests; only the one that gets it
// touches the answer, on the connection's strand.
//
// What the request and the answer become is decided in HubHTTP, from their contents alone.

#include "serverhub/TServerHub.h"

#include "HandlerEdge.h"

#include "common/Cryptography.h"
#include "serverhub/HubHTTP.h"

#include <utility>

using hubdetail::AtHandlerEdge;
using serverhub::ForwardedResponse;
using serverhub::WithoutControls;
using websocketpp::connection_hdl;
namespace status = websocketpp::http::status_code;

namespace
{
// On the connection's strand.
void SetResponse(HTTPExchange& exchange, const ForwardedResponse& response)
{
	// Writes the response into the exchange piece by piece: status and reason, headers in the
	// order they are held, then the body.
	exchange.SetStatus(static_cast<unsigned>(response.Status), response.Reason);
	for (const auto& [name, value] : response.Headers)
		exchange.AppendHeader(name, value);
	exchange.SetBody(response.Body);
	// HeadLength is optional. When it holds no value, the exchange is told no separate length.
	if (response.HeadLength)
		exchange.SetHeadLength(*response.HeadLength);
}
} // namespace

// Refusals answer on the exchange at once and return before anything is stored or deferred. The
// checks go from the request alone to the node, the subnode and the body, since later ones need
// what earlier ones found. By the look-ups, pieces must hold at least three elements.
void TServerHub::ForwardRequest(const HTTPExchangePtr& exchange, const std::vector<std::string>& pieces,
                                const serverhub::HubSettings& settings)
{
	// Built once and used twice: for the check here and for the data sent to the node.
	serverhub::HeaderViews headers;
	headers.reserve(exchange->Headers().size());
	for (const auto& [name, value] : exchange->Headers())
		headers.emplace_back(name, value);
	if (const serverhub::HTTPStatus refused = serverhub::CheckForwardable(pieces, exchange->Target(), headers);
	    refused.Code != 0)
	{
		mMetrics.Forwarded(serverhub::HubMetrics::Refused);
		exchange->SetStatus(static_cast<unsigned>(refused.Code), refused.Reason);
		return;
	}
	const std::shared_ptr<Node> node = FindNode(pieces[1]);
	if (!node)
	{
		mMetrics.Forwarded(serverhub::HubMetrics::Refused);
		exchange->SetStatus(status::not_found, "Node not found");
		return;
	}
	// A copy, so the name stays usable whatever happens to the node's subnode table afterwards. An
	// empty name means the key is not known.
	const Node::SubnodeInfo subnode = node->Subnode(pieces[2]);
	if (subnode.Name.empty())
	{
		mMetrics.Forwarded(serverhub::HubMetrics::Refused);
		exchange->SetStatus(status::not_found, "Sub node not found");
		return;
	}
	// Comes after the node look-up because the answer depends on whether this node's link packs
	// binary data.
	if (const serverhub::HTTPStatus refused = serverhub::CheckBody(exchange->Body(), node->bBinary); refused.Code != 0)
	{
		mMetrics.Forwarded(serverhub::HubMetrics::Refused);
		exchange->SetStatus(static_cast<unsigned>(refused.Code), refused.Reason);
		return;
	}

	// The key of the pending entry. The close handler, the timer and the node's callback carry
	// this ID instead of the entry, so each has to go through TakePendingRequest to reach the
	// exchange.
	const std::string requestID = crypto::GenRandID(8);
	PendingHTTPRequest entry;
	entry.Exchange = exchange;
	entry.NodeID = node->ID;
	entry.Started = std::chrono::steady_clock::now();
	entry.NodeName = node->Name;
	entry.What = std::string(exchange->Method()) + " " + serverhub::PathForDisplay(exchange->Target());
	// Bound to the exchange's strand, so its handler runs there. The time runs from this
	// construction, though nothing waits on it until async_wait below. Shared, because copies of
	// the entry and the answer's callback refer to the same timer.
	entry.Timer = std::make_shared<boost::asio::steady_timer>(exchange->GetStrand(),
	                                                          std::chrono::milliseconds(settings.HTTPTimeoutMs));
	bool bBusy = false;
	bool bStored = false;
	{
		// The limit check and the insertion share one lock, so two requests cannot both take a
		// node's last place. With a limit of 2 and a count of 2 the request is busy; with a count
		// of 1 it is stored and the count becomes 2. A node without a counter has none waiting.
		ScopedLock lock(PendingHTTPRequests);
		const auto count = mPendingPerNode.find(node->ID);
		if (count != mPendingPerNode.end() && count->second >= settings.MaxPendingRequests)
			bBusy = true;
		else if (PendingHTTPRequests->emplace(requestID, entry).second)
		{
			// Raised only after the insertion succeeded, so the counter matches the entries in the
			// table. An ID already in use leaves both as they were, and the request ends with 500.
			++mPendingPerNode[node->ID];
			bStored = true;
		}
	}
	if (!bStored)
	{
		mMetrics.Forwarded(bBusy ? serverhub::HubMetrics::Busy : serverhub::HubMetrics::NodeError);
		if (bBusy)
		{
			mRecentErrors.Add("503 " + entry.What + ": node " + node->Name + " has " +
			                  std::to_string(settings.MaxPendingRequests) + " requests waiting");
			Log(logs::Warning, "Node %s has %lu HTTP requests waiting: refused one", node->ID.c_str(),
			    static_cast<unsigned long>(settings.MaxPendingRequests));
			exchange->SetStatus(status::service_unavailable, "Node is busy");
		}
		else
			exchange->SetStatus(status::internal_server_error);
		return;
	}
	// Relaxed order is enough for a plain statistic: no other data is published through it.
	node->RequestsForwarded.fetch_add(1, std::memory_order_relaxed);
	mMetrics.HTTPBodyToNode(exchange->Body().size());
	// Must come before the node is asked: its answer may arrive on another thread, and from then
	// on whoever takes the entry responds.
	exchange->Defer();
	exchange->SetCloseHandler([this, requestID]
	                          { AtHandlerEdge(*this, "HTTP close", [&] { on_http_closed(requestID); }); });
	// Armed before the node is asked, so a silent node cannot leave the request waiting.
	entry.Timer->async_wait([this, requestID](const boost::system::error_code& ec)
	                        { AtHandlerEdge(*this, "HTTP timer", [&] { on_http_timeout(requestID, ec); }); });

	const Json::Value data =
	    serverhub::ForwardedRequestData(subnode.Name, std::string(exchange->Target()), std::string(exchange->Method()),
	                                    headers, exchange->Body(), node->bBinary);
	// The callback can outlive this call and the node's link, so it copies the IDs and the subnode
	// name it needs for its log lines.
	const bool bTaken = node->Request(
	    "http", data,
	    [this, requestID, nodeID = node->ID, name = subnode.Name](bool bSuccess, KelCommunication::Message* message)
	    { OnHTTPAnswer(requestID, nodeID, name, bSuccess, message); });
	if (!bTaken)
	{
		// Even here the entry may already have been taken; then that side answers and this one
		// does nothing.
		if (const auto taken = TakePendingRequest(requestID))
		{
			mMetrics.Forwarded(serverhub::HubMetrics::NodeError);
			mRecentErrors.Add("500 " + taken->What + ": node " + taken->NodeName + " could not be asked");
			taken->Timer->cancel();
			// Inside the handler, on the strand: the answer is this exchange's own.
			taken->Exchange->SetStatus(status::internal_server_error);
			// The status is already set, so no function is passed to change the exchange further.
			taken->Exchange->Respond(nullptr);
		}
	}
}

// Find, move out, erase and count down happen under one lock. The first caller gets the entry; a
// later one for the same ID gets nullopt and must leave the exchange alone.
std::optional<TServerHub::PendingHTTPRequest> TServerHub::TakePendingRequest(const std::string& requestID)
{
	ScopedLock lock(PendingHTTPRequests);
	const auto found = PendingHTTPRequests->find(requestID);
	if (found == PendingHTTPRequests->end())
		return std::nullopt;
	PendingHTTPRequest entry = std::move(found->second);
	PendingHTTPRequests->erase(found);
	const auto count = mPendingPerNode.find(entry.NodeID);
	// A counter of 2 drops to 1 and stays; one of 1 drops to 0 and is removed, so nodes with
	// nothing waiting take no room in the map.
	if (count != mPendingPerNode.end() && --count->second == 0)
		mPendingPerNode.erase(count);
	return entry;
}

// Turns the node's message into a complete response first and hands over just that, so the
// strand's function does not depend on the message pointer.
void TServerHub::OnHTTPAnswer(const std::string& requestID, const std::string& nodeID, const std::string& subnode,
                              bool bSuccess, KelCommunication::Message* message)
{
	// Nothing is found when the timer or the connection's end came first; the node's answer is
	// then dropped.
	auto entry = TakePendingRequest(requestID);
	if (!entry)
	{
		Log(logs::Warning, "Node %s(%s) sent a HTTP response too late!", nodeID.c_str(),
		    logs::EscapeForLog(subnode).c_str());
		return;
	}
	// Measured for failures as well as answers, and for timeouts in on_http_timeout. Requests
	// whose client left are not measured.
	mMetrics.ForwardLatency(std::chrono::steady_clock::now() - entry->Started);
	ForwardedResponse response;
	bool bAnswered = false;
	try
	{
		std::string error;
		// On failure the response keeps its defaults apart from the reason. That text can come
		// from the node and goes into the status line, hence the removal of control characters.
		if (!bSuccess || message == nullptr)
			response.Reason = WithoutControls(FailureReason(message));
		else if (serverhub::ReadNodeAnswer(message->Body(), entry->Exchange->Method() == "HEAD", response, error))
			bAnswered = true;
		else
			Log(logs::Warning, "Node %s(%s) sent a HTTP response that cannot be sent on: %s", nodeID.c_str(),
			    logs::EscapeForLog(subnode).c_str(), logs::EscapeForLog(error).c_str());
	}
	catch (const std::exception& e)
	{
		// Whatever went wrong, the request is this callback's to finish.
		Log(logs::Error, "Could not read the HTTP response of node %s(%s): %s", nodeID.c_str(),
		    logs::EscapeForLog(subnode).c_str(), logs::EscapeForLog(e.what()).c_str());
		// Reading may have filled part of the response before it threw; starting afresh keeps
		// those parts from the client.
		response = ForwardedResponse();
		bAnswered = false;
	}
	mMetrics.Forwarded(bAnswered ? serverhub::HubMetrics::Answered : serverhub::HubMetrics::NodeError);
	if (bAnswered)
		mMetrics.HTTPBodyToClient(response.Body.size());
	else
		mRecentErrors.Add("500 " + entry->What + ": node " + entry->NodeName + " failed" +
		                  (response.Reason.empty() ? std::string() : ": " + response.Reason));
	// Built here, set on the connection's strand.
	entry->Exchange->Respond(
	    [timer = entry->Timer, response = std::move(response)](HTTPExchange& exchange) mutable
	    {
		    // Cancelled on the strand because a timer object must not be used from several threads
		    // at once. If it has already expired, its handler finds no entry.
		    timer->cancel();
		    SetResponse(exchange, response);
	    });
}

void TServerHub::on_http_timeout(std::string requestID, const boost::system::error_code& ec)
{
	// Cancelled: the request was finished by someone else.
	if (ec)
		return;
	// A clear error code does not prove the request is still open: cancelling cannot recall a
	// handler already queued. Taking the entry decides it.
	if (const auto entry = TakePendingRequest(requestID))
	{
		mMetrics.ForwardLatency(std::chrono::steady_clock::now() - entry->Started);
		mMetrics.Forwarded(serverhub::HubMetrics::Timeout);
		mRecentErrors.Add("408 " + entry->What + ": node " + entry->NodeName + " gave no answer within " +
		                  std::to_string(Settings()->HTTPTimeoutMs) + " ms");
		entry->Exchange->Respond([](HTTPExchange& exchange) { exchange.SetStatus(status::request_timeout); });
	}
}

void TServerHub::on_http_closed(std::string requestID)
{
	// There is nobody left to respond to. The node is not told, and its later answer finds no
	// entry.
	if (const auto entry = TakePendingRequest(requestID))
		entry->Timer->cancel();
}
