// Node links (/link/{node ID}) and the WebSocket clients routed to them
// (/nodes/{node ID}/{subnode key}[/...]).
//
// Flow of a link: on_open checks the registration, inserts the Node into Nodes, activates the
// registration by ID and installs the link's message, close and pong handlers. The node's frames go
// to its endpoint's ProcessMessage, which answers the hub's requests and raises its events
// ("endpoint-added", "client-ws") on the oneTBB workers. When the link closes, on_node_disconnected
// removes the node and its registration and closes its clients with 1001 "Node went offline".
//
// Flow of a client: on_open finds the node and subnode, inserts the Client into Clients and the
// node's client map and asks the node "connect"; a refusal closes the client with 1008. Each frame
// becomes a "ws" request whose answer goes back to the client; when the client closes, the node is
// told "disconnect".
//
// Every handler holds nodes and clients weakly (or by ID); tables are copied under their locks and
// connections are acted on after release. Lock order as in TServerHub.h.

#include "serverhub/TServerHub.h"

#include "HandlerEdge.h"

#include "common/Cryptography.h"
#include "serverhub/ServerHubUtils.h"

#include <algorithm>
#include <optional>
#include <utility>

using hubdetail::AtHandlerEdge;
using websocketpp::connection_hdl;

namespace
{
// How much of a malformed message a log line shows.
constexpr size_t MaxMalformedShown = 256;

bool SameConnection(const connection_hdl& a, const connection_hdl& b)
{
	return !a.owner_before(b) && !b.owner_before(a);
}
} // namespace

// ---- node links ----

void TServerHub::OpenLink(const connection_ptr& con, const std::vector<std::string>& pieces)
{
	if (pieces.size() < 2 || pieces[1].empty())
		throw std::runtime_error("Node ID cannot be empty");
	const std::string& id = pieces[1];
	std::string name;
	{
		SharedScopedLock lock(RegisteredClients);
		const auto found = RegisteredClients->find(id);
		if (found == RegisteredClients->end() || !found->second)
			throw std::runtime_error("No such node is registered!");
		name = found->second->Name;
	}

	const connection_hdl hdl = con->get_handle();
	// What the 101 said is what the node goes by.
	const bool bBinary = con->get_response_header(serverhub::BinaryHeader) == serverhub::BinaryHeaderValue;
	auto node = std::make_shared<Node>(id, name, hdl, this, bBinary);
	const std::weak_ptr<Node> weakNode = node;
	node->OnEvent +=
	    [this, weakNode](const std::string& event, const Json::Value& data) { OnNodeEvent(weakNode, event, data); };

	{
		ScopedLock lock(Nodes);
		if (!Nodes->emplace(id, node).second)
			throw std::runtime_error("Node ID already exists!");
	}
	// Activated by ID under the exclusive lock: a /reg that replaced the entry meanwhile is what
	// gets activated, and one that comes after finds it active.
	bool bRegistered = false;
	{
		ScopedLock lock(RegisteredClients);
		const auto found = RegisteredClients->find(id);
		if (found != RegisteredClients->end() && found->second)
		{
			found->second->bActive = true;
			bRegistered = true;
		}
	}
	if (!bRegistered)
	{
		{
			ScopedLock lock(Nodes);
			const auto found = Nodes->find(id);
			if (found != Nodes->end() && found->second == node)
				Nodes->erase(found);
		}
		// A client may have found the node in the meantime.
		DropNodeClients(*node);
		throw std::runtime_error("No such node is registered!");
	}

	con->set_message_handler([this, weakNode](connection_hdl h, message_ptr msg)
	                         { AtHandlerEdge(*this, "node message", [&] { on_node_message(weakNode, h, msg); }); });
	con->set_close_handler(
	    [this, id](connection_hdl h)
	    {
		    mWebSockets.Remove(h);
		    AtHandlerEdge(*this, "node close", [&] { on_node_disconnected(id, h); });
	    });
	con->set_pong_handler(
	    [this, weakNode](connection_hdl, std::string)
	    {
		    AtHandlerEdge(*this, "pong",
		                  [&]
		                  {
			                  if (const auto linked = weakNode.lock())
				                  linked->bAwaitingPong = false;
		                  });
	    });
	Log(logs::Important, "Added node %s(%s)%s", logs::EscapeForLog(id).c_str(), logs::EscapeForLog(name).c_str(),
	    bBinary ? ", binary data packed" : "");
}

void TServerHub::OnNodeEvent(const std::weak_ptr<Node>& weakNode, const std::string& name, const Json::Value& data)
{
	const auto node = weakNode.lock();
	if (!node)
		return;
	if (name == "endpoint-added")
	{
		// A node's data is untrusted: members of other types drop the event, never the link.
		if (!data.isObject() || !data["name"].isString() || !(data["group"].isString() || data["group"].isNull()) ||
		    !(data["pingable"].isBool() || data["pingable"].isNull()))
		{
			Log(logs::Warning, "Node %s sent a malformed \"endpoint-added\": %s", node->ID.c_str(),
			    logs::EscapeForLog(Json::FastWriter().write(data)).c_str());
			return;
		}
		Node::SubnodeInfo info;
		info.Name = data["name"].asString();
		info.Group = data["group"].asString();
		info.bPingable = data["pingable"].asBool();
		const std::string key = crypto::HashMD5(info.Name);
		const uint64_t maxSubnodes = Settings()->MaxSubnodes;
		bool bAdded = true;
		{
			ScopedLock lock(node->SubNodes);
			auto& subnodes = &node->SubNodes;
			const auto found = subnodes.find(key);
			if (found != subnodes.end())
				found->second = std::move(info);
			else if (subnodes.size() < maxSubnodes)
				subnodes.emplace(key, std::move(info));
			else
				bAdded = false;
		}
		if (!bAdded)
			Log(logs::Warning, "Node %s has %lu subnodes already: \"%s\" ignored", node->ID.c_str(),
			    static_cast<unsigned long>(maxSubnodes), logs::EscapeForLog(data["name"].asString()).c_str());
		else
			Log(logs::Info, "Node %s added subnode %s(%s)", node->ID.c_str(), key.c_str(),
			    logs::EscapeForLog(data["name"].asString()).c_str());
	}
	else if (name == "client-ws")
	{
		std::string uid;
		serverhub::ClientFrame frame;
		std::string error;
		if (!serverhub::ReadPushedFrame(data, node->bBinary, uid, frame, error))
		{
			Log(logs::Warning, "Node %s sent a malformed \"client-ws\": %s(%s)", node->ID.c_str(),
			    logs::EscapeForLog(Json::FastWriter().write(data).substr(0, MaxMalformedShown)).c_str(), error.c_str());
			return;
		}
		std::weak_ptr<Client> client;
		{
			SharedScopedLock lock(Clients);
			const auto found = Clients->find(uid);
			if (found != Clients->end())
				client = found->second;
		}
		// Any node may address any client; send errors are the client's own close to handle.
		SendToClient(client, frame);
	}
}

void TServerHub::on_node_message(std::weak_ptr<Node> weakNode, connection_hdl, message_ptr msg)
{
	if (const auto node = weakNode.lock())
		node->ProcessMessage(msg->get_payload());
}

void TServerHub::on_node_disconnected(std::string nodeID, connection_hdl hdl)
{
	std::shared_ptr<Node> node;
	{
		ScopedLock lock(Nodes);
		const auto found = Nodes->find(nodeID);
		// Only this link's node: a refused second link never gets here, but be sure.
		if (found == Nodes->end() || !found->second || !SameConnection(found->second->Connection(), hdl))
			return;
		node = std::move(found->second);
		Nodes->erase(found);
	}
	std::string local = "destroyed";
	std::string remote = "destroyed";
	if (const auto con = ConFromHdl(hdl))
	{
		local = con->get_local_close_reason();
		remote = con->get_remote_close_reason();
	}
	Log(logs::Important, "Removed node %s (%s/%s)", logs::EscapeForLog(nodeID).c_str(),
	    logs::EscapeForLog(local).c_str(), logs::EscapeForLog(remote).c_str());
	{
		ScopedLock lock(RegisteredClients);
		RegisteredClients->erase(nodeID);
	}
	DropNodeClients(*node);
}

void TServerHub::DropNodeClients(Node& node)
{
	std::vector<connection_hdl> clients;
	{
		ScopedLock lock(node);
		node.bGone = true;
		for (const auto& [uid, weakClient] : node.Clients)
			if (const auto client = weakClient.lock())
				clients.push_back(client->ConnectionHdl);
	}
	for (const auto& hdl : clients)
		PostClose(hdl, websocketpp::close::status::going_away, "Node went offline");
}

// ---- WebSocket clients ----

std::string TServerHub::FailureReason(KelCommunication::Message* message)
{
	if (message != nullptr && message->Type() && *message->Type() == kelserver::EServerMessageType::Error &&
	    message->Body().isObject() && message->Body()["message"].isString())
		return message->Body()["message"].asString();
	return "unknown error";
}

std::shared_ptr<Node> TServerHub::FindNode(const std::string& id)
{
	SharedScopedLock lock(Nodes);
	const auto found = Nodes->find(id);
	return found != Nodes->end() ? found->second : nullptr;
}

void TServerHub::OpenClient(const connection_ptr& con, const std::vector<std::string>& pieces)
{
	if (pieces.size() < 3 || pieces[1].empty() || pieces[2].empty())
		throw std::runtime_error("Node and subnode ID cannot be empty");
	const std::string& nodeID = pieces[1];
	const std::shared_ptr<Node> node = FindNode(nodeID);
	if (!node)
		throw std::runtime_error("No node exists with ID '" + nodeID + "'");
	const Node::SubnodeInfo subnode = node->Subnode(pieces[2]);
	if (subnode.Name.empty())
		throw std::runtime_error("Sub node not found");
	// The "uri" is JSON text: other bytes would reach the node altered.
	if (!serverhub::IsValidUTF8(con->get_resource()))
		throw std::runtime_error("Request target is not valid UTF-8");

	const std::string uid = crypto::GenRandID(8);
	const connection_hdl hdl = con->get_handle();
	auto client = std::make_shared<Client>(node, uid, hdl);
	const std::weak_ptr<Client> weakClient = client;
	con->set_message_handler(
	    [this, weakClient](connection_hdl h, message_ptr msg)
	    { AtHandlerEdge(*this, "client message", [&] { on_client_message(weakClient, h, msg); }); });
	con->set_close_handler(
	    [this, weakClient](connection_hdl h)
	    {
		    mWebSockets.Remove(h);
		    AtHandlerEdge(*this, "client close", [&] { on_client_disconnected(weakClient, h); });
	    });
	{
		ScopedLock lock(Clients);
		if (!Clients->emplace(uid, client).second)
			throw std::runtime_error("Client UID collision");
	}
	bool bAdded = false;
	{
		ScopedLock lock(*node);
		if (!node->bGone)
		{
			node->Clients[uid] = client;
			bAdded = true;
		}
	}
	if (!bAdded)
	{
		// The link closed after the look-up; its clients were closed already.
		{
			ScopedLock lock(Clients);
			Clients->erase(uid);
		}
		throw std::runtime_error("No node exists with ID '" + nodeID + "'");
	}
	Log(logs::Important, "Added WS client %s to node %s", uid.c_str(), node->ID.c_str());

	Json::Value data(Json::objectValue);
	data["uri"] = serverhub::SubnodeURI(con->get_resource());
	data["target"] = subnode.Name;
	data["ref"] = uid;
	const bool bTaken = node->Request(
	    "connect", data,
	    [this, hdl, uid, nodeID = node->ID](bool bSuccess, KelCommunication::Message* message)
	    {
		    if (bSuccess)
		    {
			    Log(logs::Important, "Connection of WS client %s to node %s opened", uid.c_str(), nodeID.c_str());
			    return;
		    }
		    const std::string reason = FailureReason(message);
		    Log(logs::Warning, "Connection of WS client %s to node %s failed: %s", uid.c_str(), nodeID.c_str(),
		        logs::EscapeForLog(reason).c_str());
		    PostClose(hdl, websocketpp::close::status::policy_violation,
		              serverhub::CloseReason("Target server denied connection: " + reason));
	    });
	if (!bTaken)
		throw std::runtime_error("Failed to do anything");
}

std::error_code TServerHub::SendToClient(const std::weak_ptr<Client>& weakClient, const serverhub::ClientFrame& frame)
{
	if (const auto client = weakClient.lock())
	{
		const std::error_code ec =
		    send(client->ConnectionHdl, frame.Payload,
		         frame.bBinary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text);
		if (!ec)
			mMetrics.ToClient(frame.Payload.size());
		return ec;
	}
	return std::make_error_code(std::errc::not_connected);
}

void TServerHub::on_client_message(std::weak_ptr<Client> weakClient, connection_hdl hdl, message_ptr msg)
{
	const auto client = weakClient.lock();
	if (!client)
		return;
	const auto node = client->NodePtr.lock();
	if (!node)
		return;
	const std::string& text = msg->get_payload();
	const bool bBinaryFrame = msg->get_opcode() == websocketpp::frame::opcode::binary;
	// Without packing the node protocol is JSON text: bytes that are not UTF-8 would reach the node
	// altered. (A text frame is UTF-8: the endpoint checks it.)
	if (!node->bBinary && !serverhub::IsValidUTF8(text))
	{
		Log(logs::Warning, "WS client %s sent a message that is not valid UTF-8: closed", client->ID.c_str());
		std::error_code ec;
		mServer.close(hdl, websocketpp::close::status::unsupported_data, "Message is not valid UTF-8", ec);
		return;
	}

	const auto settings = Settings();
	Json::Value payload(Json::objectValue);
	payload["request"] = "ws";
	payload["data"] = serverhub::ClientMessageData(client->ID, text, bBinaryFrame, node->bBinary);
	if (!serverhub::FitsLink(payload["data"]["msg"], settings->MaxMessageSize))
	{
		// The node would close its link on it, and every client of the node with it.
		Log(logs::Warning, "WS client %s sent a message of %lu bytes, past \"max-message-size\" as JSON text: closed",
		    client->ID.c_str(), static_cast<unsigned long>(text.size()));
		std::error_code ec;
		mServer.close(hdl, websocketpp::close::status::message_too_big, "Message too big for the node link", ec);
		return;
	}

	const uint64_t maxWaiting = settings->MaxWaitingWS;
	ScopedLock lock(*client);
	const uint64_t contextID = node->ContextID(true);
	std::optional<uint64_t> released;
	{
		// Entered before the send: the answer may be processed on another thread before it returns.
		std::lock_guard<std::mutex> waiting(client->WaitingMutex);
		client->WaitingWS.push_back(contextID);
		if (client->WaitingWS.size() > maxWaiting)
		{
			released = client->WaitingWS.front();
			client->WaitingWS.erase(client->WaitingWS.begin());
		}
	}
	const bool bTaken = node->SendMessage(
	    kelserver::EClientMessageType::Request, contextID, payload,
	    [this, weakClient, contextID, uid = client->ID, nodeID = node->ID,
	     bBinaryLink = node->bBinary](bool, KelCommunication::Message* message)
	    {
		    const auto target = weakClient.lock();
		    if (target)
		    {
			    std::lock_guard<std::mutex> waiting(target->WaitingMutex);
			    auto& entries = target->WaitingWS;
			    const auto found = std::find(entries.begin(), entries.end(), contextID);
			    // Released to make room: its answer is dropped.
			    if (found == entries.end())
				    return;
			    entries.erase(found);
		    }
		    if (message == nullptr)
			    return;
		    if (!target)
		    {
			    Log(logs::Warning, "Node %s sent a message targeting a non-existing client '%s'", nodeID.c_str(),
			        uid.c_str());
			    return;
		    }
		    serverhub::ClientFrame frame;
		    std::string error;
		    if (!serverhub::ReadAnswerFrame(message->Body(), bBinaryLink, frame, error))
		    {
			    Log(logs::Warning, "Node %s answered a message of client %s with a malformed frame: %s", nodeID.c_str(),
			        uid.c_str(), error.c_str());
			    return;
		    }
		    const std::error_code ec = SendToClient(target, frame);
		    if (ec)
			    Log(logs::Warning, "Could not forward message from node %s to client %s: %s", nodeID.c_str(),
			        uid.c_str(), ec.message().c_str());
	    });
	if (bTaken)
		mMetrics.ToNode(text.size());
	else
		Log(logs::Warning, "Could not forward message from client %s to node %s", client->ID.c_str(), node->ID.c_str());
	if (released)
	{
		// Its reply entry goes too, timer and all; a late answer then finds nothing.
		std::shared_ptr<KelCommunication::HandlerContainer> entry;
		{
			ScopedLock handlers(node->Handlers);
			const auto found = node->Handlers->find(*released);
			if (found != node->Handlers->end())
			{
				entry = std::move(found->second);
				node->Handlers->erase(found);
			}
		}
		if (entry)
			entry->Timer.cancel();
		Log(logs::Verbose, "WS client %s has %lu messages waiting: the oldest stops waiting", client->ID.c_str(),
		    static_cast<unsigned long>(maxWaiting));
	}
}

void TServerHub::on_client_disconnected(std::weak_ptr<Client> weakClient, connection_hdl)
{
	const auto client = weakClient.lock();
	if (!client)
		return;
	{
		ScopedLock lock(Clients);
		const auto found = Clients->find(client->ID);
		if (found != Clients->end() && found->second == client)
			Clients->erase(found);
	}
	const auto node = client->NodePtr.lock();
	if (!node)
		return;
	ScopedLock lock(*node);
	// A gone link is not told; a client refused before it was added was never the node's.
	if (node->Clients.erase(client->ID) == 0 || node->bGone)
		return;
	Log(logs::Important, "Removed WS client %s from node %s", client->ID.c_str(), node->ID.c_str());
	node->Request("disconnect", Json::Value(client->ID),
	              [this, uid = client->ID, nodeID = node->ID](bool bSuccess, KelCommunication::Message* message)
	              {
		              if (!bSuccess)
			              Log(logs::Warning, "Error disconnecting WS client %s on node %s: %s", uid.c_str(),
			                  nodeID.c_str(), logs::EscapeForLog(FailureReason(message)).c_str());
	              });
}
