#pragma once
// The agent's link to the hub: a node-protocol client over TLS that also takes the hub's requests
// (which the client side of the protocol does not handle) and sends answers and events. Requests
// reach OnHubRequest on the link's connection thread: whoever handles them must not block it. The
// node's credentials go with the handshake: the token as its Authorization header, the client
// certificate in the TLS handshake. The hub's 101 says whether it relays binary frames (Binary()),
// read in the open handler before any request can come.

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
	// (context ID, request name, request data, whether the link relays binary frames).
	using RequestHandler = std::function<void(uint64_t, const std::string&, const Json::Value&, bool)>;

	// What became of a message: an answer too large for the link is not sent, and its request can
	// still be answered otherwise.
	enum class ESent
	{
		Sent,
		NotSent,
		TooLarge,
	};

	// handler is set once, before Connect.
	NodeLink(const std::string& name, RequestHandler handler);
	~NodeLink() override;

	// Before Connect; read at each connection attempt.
	void SetCredentials(const AgentCredentials& credentials);
	// Before Connect: the largest message taken from the hub and sent to it (the hub has the same
	// limit); a larger one from the hub closes the link with 1009, and a larger one of ours is not sent.
	void SetMaxMessageSize(size_t bytes);
	size_t MaxMessageSize() const { return mMaxMessageSize.load(); }
	// Whether the current link's 101 offered binary relaying.
	bool Binary() const { return bBinary.load(); }

	// Each is one frame on the link; false when it could not be sent (no link, or too large, which
	// is logged).
	bool SendEvent(const std::string& name, const Json::Value& data);
	ESent Answer(uint64_t contextID, const Json::Value& payload);
	bool AnswerError(uint64_t contextID, const std::string& type, const std::string& message);

	// The envelope of one message; type is "response", "error" or "event".
	static std::string Envelope(const std::string& type, uint64_t contextID, const Json::Value& payload);

private:
	void OnFrame(const std::string& text);
	SSL_context_ptr OnTlsInit(websocketpp::connection_hdl hdl);
	void OnOpened(websocketpp::connection_hdl hdl);
	void OnFailed(websocketpp::connection_hdl hdl);
	ESent SendText(const std::string& text);

	const std::string mName;
	const RequestHandler mRequestHandler;
	// Under the object's own lock.
	AgentCredentials mCredentials;
	// The node's own messages take even context IDs; the hub's requests come with odd ones.
	std::atomic<uint64_t> mEventContext{0};
	std::atomic<size_t> mMaxMessageSize;
	// Set on the connection thread as the link opens, before its first message.
	std::atomic<bool> bBinary{false};
};
} // namespace nodeagent
