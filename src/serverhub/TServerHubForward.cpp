// HTTPS requests forwarded to nodes: /nodes/{node ID}/{subnode key}[/...].
//
// Flow: on_http hands the request to ForwardRequest, which refuses what cannot cross the node
// protocol, starts the "http-timeout" timer on the connection, stores the pending entry, defers the
// response and sends the node the request "http". Three things end the wait: the node's answer (or
// the node protocol's failure after 3 s) in OnHTTPAnswer, the timer, and the connection's close.
// Each first takes the entry out of PendingHTTPRequests; only the one that gets it touches the
// response, on the connection's strand, and sends it with the error_code overload.
//
// The node's answer is untrusted: a status outside 200..599 (a 101 would turn the HTTP connection
// into a WebSocket without a processor), a header value or body of the wrong type, or a packed body
// that packing cannot produce gives 500. Reason and header values lose their control characters, and
// headers that frame the message are the hub's own: the node's are dropped.

#include "serverhub/TServerHub.h"

#include "HandlerEdge.h"

#include "common/Cryptography.h"
#include "serverhub/ServerHubUtils.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <utility>

using hubdetail::AtHandlerEdge;
using websocketpp::connection_hdl;
namespace status = websocketpp::http::status_code;

namespace
{
std::string Escaped(std::string_view text)
{
	return logs::EscapeForLog(text);
}

// What the client gets; an empty reason is the status's standard one.
struct ForwardedResponse
{
	status::value Status = status::internal_server_error;
	std::string Reason;
	std::vector<std::pair<std::string, std::string>> Headers;
	std::string Body;
};

// An HTTP token (RFC 7230 tchar), which a header name must be.
bool IsToken(const std::string& name)
{
	if (name.empty())
		return false;
	return std::all_of(name.begin(), name.end(),
	                   [](char c)
	                   {
		                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		                          (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
	                   });
}

// Headers that frame the response or the connection: the hub sets them, never the node.
bool IsFramingHeader(const std::string& name)
{
	static const char* const framing[] = {"content-length", "transfer-encoding", "connection", "upgrade", "keep-alive"};
	return std::any_of(std::begin(framing), std::end(framing),
	                   [&](const char* f) { return strcasecmp(f, name.c_str()) == 0; });
}

// A line of the response head ends at CR or LF: control characters would split it.
std::string WithoutControls(const std::string& text)
{
	std::string out;
	out.reserve(text.size());
	for (const char c : text)
	{
		const auto u = static_cast<unsigned char>(c);
		if (u >= 0x20 && u != 0x7F)
			out += c;
	}
	return out;
}

// Packing gives bytes below 0x80, 8 per full block of 7 and m + 1 for a last block of m: never a
// length of 8k + 1.
bool CanBePacked(const std::string& text)
{
	return text.size() % 8 != 1 &&
	       std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The response for the node's answer; false with the reason in error when it cannot be one.
bool ReadAnswer(const Json::Value& answer, ForwardedResponse& out, std::string& error)
{
	if (!answer.isObject())
	{
		error = "the answer is not an object";
		return false;
	}
	const Json::Value& code = answer["statusCode"];
	if ((code.type() != Json::intValue && code.type() != Json::uintValue) || !code.isInt() || code.asInt() < 200 ||
	    code.asInt() > 599)
	{
		error = "\"statusCode\" is not an integer from 200 to 599";
		return false;
	}
	const Json::Value& headers = answer["headers"];
	if (!headers.isNull() && !headers.isObject())
	{
		error = "\"headers\" is not an object";
		return false;
	}
	const Json::Value& body = answer["body"];
	if (!body.isNull() && !body.isString())
	{
		error = "\"body\" is not a string";
		return false;
	}
	ForwardedResponse response;
	response.Status = static_cast<status::value>(code.asInt());
	if (answer["statusMsg"].isString())
		response.Reason = WithoutControls(answer["statusMsg"].asString());
	for (const std::string& name : headers.getMemberNames())
	{
		if (!headers[name].isString())
		{
			error = "the value of header \"" + name + "\" is not a string";
			return false;
		}
		if (IsToken(name) && !IsFramingHeader(name))
			response.Headers.emplace_back(name, WithoutControls(headers[name].asString()));
	}
	const std::string text = body.isString() ? body.asString() : std::string();
	if (answer["utf8"].isBool() && answer["utf8"].asBool())
		response.Body = text;
	else if (CanBePacked(text))
		response.Body = serverhub::UTF8ToBin(text);
	else
	{
		error = "\"body\" is not a packed body";
		return false;
	}
	out = std::move(response);
	return true;
}

// Sets the deferred response on the connection's strand; a connection that cannot take it any more
// is left as it is.
template <class ConnectionPtr>
void SetResponse(const ConnectionPtr& con, const ForwardedResponse& response)
{
	try
	{
		if (response.Reason.empty())
			con->set_status(response.Status);
		else
			con->set_status(response.Status, response.Reason);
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
	if (pieces.size() < 3)
	{
		con->set_status(status::bad_request, "Missing node or subnode ID");
		return;
	}
	const auto& request = con->get_request();
	// websocketpp reads only Content-Length bodies: anything else would reach the node empty.
	if (request.get_headers().count("Transfer-Encoding") != 0)
	{
		con->set_status(status::length_required);
		return;
	}
	// The node protocol is JSON text: other bytes would reach the node altered.
	if (!serverhub::IsValidUTF8(request.get_body()))
	{
		con->set_status(status::unsupported_media_type);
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

	Json::Value data(Json::objectValue);
	data["target"] = subnode.Name;
	data["uri"] = serverhub::SubnodeURI(con->get_resource());
	if (!request.get_headers().empty())
	{
		Json::Value& headers = data["headers"];
		for (const auto& [name, value] : request.get_headers())
			headers[name] = value;
	}
	data["method"] = request.get_method();
	data["body"] = request.get_body();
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
		else if (!ReadAnswer(message->Body(), response, error))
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
