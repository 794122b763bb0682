// Raw bytes read as an HTTPS request the way websocketpp reads one, up to what the hub's on_http
// decides from it: the route, whether a request for a node can be forwarded, and the "http" request
// the node gets, with and without packed bodies. Nothing may throw past the hub's functions, and the
// node must get exactly what the client sent: its method, its body, every header and the rest of the
// target after the subnode key.

#include "serverhub/HubHTTP.h"
#include "serverhub/ServerHubUtils.h"

#include <websocketpp/http/request.hpp>
#include <websocketpp/processors/processor.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void Check(bool bCondition)
{
	if (!bCondition)
		std::abort();
}

// The node protocol's round trip of a message body.
Json::Value ThroughNodeProtocol(const Json::Value& data)
{
	Json::Value back;
	Check(Json::Reader().parse(Json::FastWriter().write(data), back));
	return back;
}

void CheckRoute(const serverhub::HTTPRoute& route)
{
	for (const std::string& piece : route.Pieces)
		Check(!piece.empty() && piece.find('/') == std::string::npos && piece.find('?') == std::string::npos);
	const std::string first = route.Pieces.empty() ? "" : route.Pieces.front();
	switch (route.Route)
	{
		case serverhub::EHTTPRoute::Registration:
			Check(first == "reg");
			break;
		case serverhub::EHTTPRoute::Listing:
			Check(first == "list");
			break;
		case serverhub::EHTTPRoute::Forward:
			Check(first == "nodes");
			break;
		case serverhub::EHTTPRoute::Metrics:
			Check(first == "metrics" && route.Pieces.size() == 1);
			break;
		case serverhub::EHTTPRoute::Status:
			Check(first == "status" && route.Pieces.size() == 1);
			break;
		case serverhub::EHTTPRoute::StatusData:
			Check(first == "status.json" && route.Pieces.size() == 1);
			break;
		case serverhub::EHTTPRoute::Invalid:
			Check(first != "reg" && first != "list" && first != "nodes" &&
			      !(route.Pieces.size() == 1 && (first == "metrics" || first == "status" || first == "status.json")));
			break;
	}
}

void CheckForward(const websocketpp::http::parser::request& request, const std::string& resource,
                  const serverhub::HTTPRoute& route)
{
	serverhub::HeaderViews headers;
	for (const auto& [name, value] : request.get_headers())
		headers.emplace_back(name, value);
	const serverhub::HTTPStatus refused = serverhub::CheckForwardable(route.Pieces, resource, headers);
	if (refused.Code != 0)
	{
		Check(refused.Code == 400 || refused.Code == 411);
		return;
	}
	Check(route.Pieces.size() >= 3 && serverhub::IsValidUTF8(resource));
	Check(request.get_header("Transfer-Encoding").empty());

	const std::string& body = request.get_body();
	for (const bool bPackedNode : {false, true})
	{
		if (serverhub::CheckBody(body, bPackedNode).Code != 0)
		{
			Check(!bPackedNode && !serverhub::IsValidUTF8(body));
			continue;
		}
		const std::string& target = route.Pieces[2];
		const Json::Value data = ThroughNodeProtocol(
		    serverhub::ForwardedRequestData(target, resource, request.get_method(), headers, body, bPackedNode));
		Check(data["method"].asString() == request.get_method());
		Check(data["target"].asString() == target);
		if (bPackedNode && !data["utf8"].asBool())
			Check(serverhub::IsPackedText(data["body"].asString()) &&
			      serverhub::UTF8ToBin(data["body"].asString()) == body);
		else
			Check(data["body"].asString() == body && data.isMember("utf8") == bPackedNode);
		const std::string uri = data["uri"].asString();
		Check(resource.size() >= uri.size() && resource.compare(resource.size() - uri.size(), uri.size(), uri) == 0);
		for (const auto& [name, value] : headers)
			Check(data["headers"][std::string(name)].asString() == value);
		Check(data["headers"].size() == headers.size());
	}
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	websocketpp::http::parser::request request;
	try
	{
		request.consume(reinterpret_cast<const char*>(data), size);
	}
	catch (const websocketpp::http::exception&)
	{
		// websocketpp answers it itself.
		return 0;
	}
	// Incomplete, or a WebSocket handshake: not for on_http.
	if (!request.ready() || websocketpp::processor::is_websocket_handshake(request))
		return 0;
	const websocketpp::uri_ptr uri = websocketpp::processor::get_uri_from_host(request, "https");
	if (!uri->get_valid())
		return 0;
	const std::string& resource = uri->get_resource();

	const serverhub::HTTPRoute route = serverhub::RouteOf(resource);
	CheckRoute(route);
	if (route.Route == serverhub::EHTTPRoute::Forward)
		CheckForward(request, resource, route);
	return 0;
}
