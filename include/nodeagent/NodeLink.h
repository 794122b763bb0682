#pragma once
// The agent's link to the hub: a node-protocol client over TLS that also takes the hub's requests
// (which the client side of the protocol does not handle) and sends answers and events. Requests
// reach OnHubRequest on the link's connection thread: whoever handles them must not block it. The
// node's credentials go with the handshake: the token as its Authorization header, the client
// certificate in the TLS handshake.

#include "kelserver/KelClientTLS.h"
#include "nodeagent/HubRegistration.h"

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace nodeagent
{
class NodeLink : public KelClientTLS
{
public:
	// (context ID, request name, request data).
	using RequestHandler = std::function<void(uint64_t, const std::string&, const Json::Value&)>;

	// handler is set once, before Connect.
	NodeLink(const std::string& name, RequestHandler handler);
	~NodeLink() override;

	// Before Connect; read at each connection attempt.
	void SetCredentials(const AgentCredentials& credentials);

	// Each is one frame on the link; false when it could not be sent (no link).
	bool SendEvent(const std::string& name, const Json::Value& data);
	bool Answer(uint64_t contextID, const Json::Value& payload);
	bool AnswerError(uint64_t contextID, const std::string& type, const std::string& message);

	// The envelope of one message; type is "response", "error" or "event".
	static std::string Envelope(const std::string& type, uint64_t contextID, const Json::Value& payload);

private:
	void OnFrame(const std::string& text);
	SSL_context_ptr OnTlsInit(websocketpp::connection_hdl hdl);
	void OnFailed(websocketpp::connection_hdl hdl);
	bool SendText(const std::string& text);

	const std::string mName;
	const RequestHandler mRequestHandler;
	// Under the object's own lock.
	AgentCredentials mCredentials;
	// The node's own messages take even context IDs; the hub's requests come with odd ones.
	std::atomic<uint64_t> mEventContext{0};
};
} // namespace nodeagent
