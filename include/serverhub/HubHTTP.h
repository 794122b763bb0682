#pragma once
// What the hub decides about an HTTP request and a node's answer to "http" from their contents
// alone: the route of a request target, whether a request can be forwarded at all, the request a
// node is sent, and the response a node's answer becomes. The server code applies these to its
// connections; the fuzz targets and tests call them without one.

#include <json/json.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace serverhub
{
// The path of a request target without its query, split at "/" with empty pieces dropped.
std::vector<std::string> PathPieces(const std::string& resource);

enum class EHTTPRoute
{
	Invalid,      // 400
	Registration, // /reg
	Listing,      // /list[/{name}]
	Forward,      // /nodes/{node ID}/{subnode key}[/...]
	Metrics,      // /metrics
	Status,       // /status
	StatusData    // /status.json
};

struct HTTPRoute
{
	EHTTPRoute Route = EHTTPRoute::Invalid;
	std::vector<std::string> Pieces; // PathPieces of the target
};

HTTPRoute RouteOf(const std::string& resource);

// A request's headers as the connection holds them: one entry per name, names compared without case.
using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

// A status and its reason phrase; an empty reason is the status's standard one.
struct HTTPStatus
{
	int Code = 0;
	std::string Reason;
};

// Why a forwarded request cannot reach any node, checked before the node is looked up: 400 without
// node ID and subnode key, 400 for a target, header name or header value that is not UTF-8 (the
// node protocol is JSON text: it would reach the node altered), 411 with a Transfer-Encoding (the
// transport decodes a chunked body and shows it with a Content-Length, so one left here is a coding
// the node could not undo). Code 0 when it can go on.
HTTPStatus CheckForwardable(const std::vector<std::string>& pieces, std::string_view target,
                            const HeaderViews& headers);

// Whether a node can be given the body: 415 for one that is not UTF-8 unless the node takes packed
// bodies. Code 0 when it can.
HTTPStatus CheckBody(std::string_view body, bool bPackedNode);

// The data of the request "http" that asks subnode target to answer the request. For a node that
// takes packed bodies "utf8" says whether "body" is the body (true) or its packing (false); the body
// is packed when it is not UTF-8 or when its packing is shorter as JSON text.
Json::Value ForwardedRequestData(const std::string& target, const std::string& resource, const std::string& method,
                                 const HeaderViews& headers, const std::string& body, bool bPackedNode);

// What the client gets.
struct ForwardedResponse
{
	int Status = 500;
	std::string Reason; // empty: the status's standard one
	std::vector<std::pair<std::string, std::string>> Headers;
	std::string Body;
	// For a HEAD request: the Content-Length the node announced (the length a GET would get), when
	// it is a plain number; the body stays empty.
	std::optional<uint64_t> HeadLength;
};

// The response for a node's answer to "http" (to a HEAD request when bHead); false, with out
// untouched and the reason in error, when it cannot be one. The answer is untrusted: a status
// outside 200..599 (a 1xx would announce an interim answer or a protocol switch that never comes)
// or above 511 (the highest with a registered meaning), a header value or body of the wrong type,
// or a packed body that packing cannot produce is refused. Reason and header values lose their
// control characters, and framing and hop-by-hop headers are the hub's own: the node's are dropped,
// as are names that are no HTTP token. A HEAD answer's Content-Length is kept as HeadLength.
bool ReadNodeAnswer(const Json::Value& answer, bool bHead, ForwardedResponse& out, std::string& error);

// Text for a line of the response head, which would end at a CR or LF: without control characters.
std::string WithoutControls(const std::string& text);
} // namespace serverhub
