// HTTPS requests forwarded to nodes: /nodes/{node ID}/{subnode key}[/...].
//
// Flow: on_http hands the request to ForwardRequest, which refuses what cannot cross the node
// protocol, starts the "http-timeout" timer on the connection, stores the pending entry, defers the
// response and sends the node the request "http". Three things end the wait: the node's answer (or
// the node protocol's failure after 3 s) in OnHTTPAnswer, the timer, and the connection's close.
// Each first takes the entry out of PendingHTTPRequests; only the one that gets it touches the
// response, on the connection's strand, and sends it with the error_code overload.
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
std::string Escaped(std::string_view text)
{
	return logs::EscapeForLog(text);
}

// Sets the deferred response on the connection's strand; a connection that cannot take it any more
// is left as it is.
template <class ConnectionPtr>
void SetResponse(const ConnectionPtr& con, const ForwardedResponse& response)
{
	try
	{
		const auto code = static_cast<status::value>(response.Status);
		if (response.Reason.empty())
			con->set_status(code);
		else
			con->set_status(code, response.Reason);
		for (const auto& [name, value] : response.Headers)
			con->append_header(name, value);
		con->set_body(response.Body);
	}
	catch (const std::exception&)
	{
	}
}

template <class ConnectionPtr>
void SendResponse(const ConnectionPtr& con, const ForwardedResponse& response)
{
	SetResponse(con, response);
	std::error_code ec;
	con->send_http_response(ec);
}

ForwardedResponse StatusOnly(status::value code, std::string reason = "")
{
	ForwardedResponse response;
	response.Status = code;
	response.Reason = std::move(reason);
	return response;
}
} // namespace

void TServerHub::ForwardRequest(const connection_ptr& con, const std::vector<std::string>& pieces)
{
	const auto& request = con->get_request();
	serverhub::HeaderViews headers;
	headers.reserve(request.get_headers().size());
	for (const auto& [name, value] : request.get_headers())
		headers.emplace_back(name, value);
	if (const serverhub::HTTPStatus refused = serverhub::CheckForwardable(pieces, headers, request.get_body());
	    refused.Code != 0)
	{
		const auto code = static_cast<status::value>(refused.Code);
		if (refused.Reason.empty())
			con->set_status(code);
		else
			con->set_status(code, refused.Reason);
		return;
	}
	const std::shared_ptr<Node> node = FindNode(pieces[1]);
	if (!node)
	{
		con->set_status(status::not_found, "Node not found");
		return;
	}
	const Node::SubnodeInfo subnode = node->Subnode(pieces[2]);
	if (subnode.Name.empty())
	{
		con->set_status(status::not_found, "Sub node not found");
		return;
	}

	const std::string requestID = crypto::GenRandID(8);
	PendingHTTPRequest entry;
	entry.Connection = con;
	entry.NodeID = node->ID;
	entry.TimerHandle =
	    con->set_timer(static_cast<long>(mHTTPTimeoutMs), [this, requestID](const std::error_code& ec)
	                   { AtHandlerEdge(*this, "HTTP timer", [&] { on_http_timeout(requestID, ec); }); });
	bool bBusy = false;
	bool bStored = false;
	{
		ScopedLock lock(PendingHTTPRequests);
		const auto count = mPendingPerNode.find(node->ID);
		if (count != mPendingPerNode.end() && count->second >= mMaxPendingRequests)
			bBusy = true;
		else if (PendingHTTPRequests->emplace(requestID, entry).second)
		{
			++mPendingPerNode[node->ID];
			bStored = true;
		}
	}
	if (!bStored)
	{
		entry.TimerHandle->cancel();
		if (bBusy)
		{
			Log(logs::Warning, "Node %s has %lu HTTP requests waiting: refused one", node->ID.c_str(),
			    static_cast<unsigned long>(mMaxPendingRequests));
			con->set_status(status::service_unavailable, "Node is busy");
		}
		else
			con->set_status(status::internal_server_error);
		return;
	}
	if (const std::error_code ec = con->defer_http_response())
	{
		TakePendingRequest(requestID);
		entry.TimerHandle->cancel();
		con->set_status(status::internal_server_error);
		return;
	}
	con->set_close_handler([this, requestID](connection_hdl)
	                       { AtHandlerEdge(*this, "HTTP close", [&] { on_http_closed(requestID); }); });

	const Json::Value data = serverhub::ForwardedRequestData(subnode.Name, con->get_resource(), request.get_method(),
	                                                         headers, request.get_body());
	const bool bTaken = node->Request(
	    "http", data,
	    [this, requestID, nodeID = node->ID, name = subnode.Name](bool bSuccess, KelCommunication::Message* message)
	    { OnHTTPAnswer(requestID, nodeID, name, bSuccess, message); });
	if (!bTaken)
	{
		if (const auto taken = TakePendingRequest(requestID))
		{
			taken->TimerHandle->cancel();
			SendResponse(con, StatusOnly(status::internal_server_error));
		}
	}
}

std::optional<TServerHub::PendingHTTPRequest> TServerHub::TakePendingRequest(const std::string& requestID)
{
	ScopedLock lock(PendingHTTPRequests);
	const auto found = PendingHTTPRequests->find(requestID);
	if (found == PendingHTTPRequests->end())
		return std::nullopt;
	PendingHTTPRequest entry = std::move(found->second);
	PendingHTTPRequests->erase(found);
	const auto count = mPendingPerNode.find(entry.NodeID);
	if (count != mPendingPerNode.end() && --count->second == 0)
		mPendingPerNode.erase(count);
	return entry;
}

void TServerHub::OnHTTPAnswer(const std::string& requestID, const std::string& nodeID, const std::string& subnode,
                              bool bSuccess, KelCommunication::Message* message)
{
	auto entry = TakePendingRequest(requestID);
	if (!entry)
	{
		Log(logs::Warning, "Node %s(%s) sent a HTTP response too late!", nodeID.c_str(), Escaped(subnode).c_str());
		return;
	}
	ForwardedResponse response;
	try
	{
		std::string error;
		if (!bSuccess || message == nullptr)
			response.Reason = WithoutControls(FailureReason(message));
		else if (!serverhub::ReadNodeAnswer(message->Body(), response, error))
			Log(logs::Warning, "Node %s(%s) sent a HTTP response that cannot be sent on: %s", nodeID.c_str(),
			    Escaped(subnode).c_str(), Escaped(error).c_str());
	}
	catch (const std::exception& e)
	{
		// Whatever went wrong, the request is this callback's to finish.
		Log(logs::Error, "Could not read the HTTP response of node %s(%s): %s", nodeID.c_str(),
		    Escaped(subnode).c_str(), Escaped(e.what()).c_str());
		response = ForwardedResponse();
	}
	// Built here, set on the connection's strand.
	PostHTTPResponse(entry->Connection->get_handle(),
	                 [timer = entry->TimerHandle, response = std::move(response)](const connection_ptr& con)
	                 {
		                 timer->cancel();
		                 SetResponse(con, response);
	                 });
}

void TServerHub::on_http_timeout(std::string requestID, const std::error_code& ec)
{
	// Cancelled: the request was finished by someone else.
	if (ec)
		return;
	if (const auto entry = TakePendingRequest(requestID))
		SendResponse(entry->Connection, StatusOnly(status::request_timeout));
}

void TServerHub::on_http_closed(std::string requestID)
{
	if (const auto entry = TakePendingRequest(requestID))
		entry->TimerHandle->cancel();
}
