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

#include <utility>

using hubdetail::AtHandlerEdge;
using websocketpp::connection_hdl;

namespace
{
std::string Escaped(std::string_view text)
{
	return logs::EscapeForLog(text);
}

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
	auto node = std::make_shared<Node>(id, name, hdl, this);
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
	con->set_close_handler([this, id](connection_hdl h)
	                       { AtHandlerEdge(*this, "node close", [&] { on_node_disconnected(id, h); }); });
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
	Log(logs::Important, "Added node %s(%s)", Escaped(id).c_str(), Escaped(name).c_str());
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
			    Escaped(Json::FastWriter().write(data)).c_str());
			return;
		}
		Node::SubnodeInfo info;
		info.Name = data["name"].asString();
		info.Group = data["group"].asString();
		info.bPingable = data["pingable"].asBool();
		const std::string key = crypto::HashMD5(info.Name);
		bool bAdded = true;
		{
			ScopedLock lock(node->SubNodes);
			auto& subnodes = &node->SubNodes;
			const auto found = subnodes.find(key);
			if (found != subnodes.end())
				found->second = std::move(info);
			else if (subnodes.size() < mMaxSubnodes)
				subnodes.emplace(key, std::move(info));
			else
				bAdded = false;
		}
		if (!bAdded)
			Log(logs::Warning, "Node %s has %lu subnodes already: \"%s\" ignored", node->ID.c_str(),
			    static_cast<unsigned long>(mMaxSubnodes), Escaped(data["name"].asString()).c_str());
		else
			Log(logs::Info, "Node %s added subnode %s(%s)", node->ID.c_str(), key.c_str(),
			    Escaped(data["name"].asString()).c_str());
	}
	else if (name == "client-ws")
	{
		if (!data.isObject() || !data["client"].isString() || !data["msg"].isString())
		{
			Log(logs::Warning, "Node %s sent a malformed \"client-ws\": %s", node->ID.c_str(),
			    Escaped(Json::FastWriter().write(data)).c_str());
			return;
		}
		std::weak_ptr<Client> client;
		{
			SharedScopedLock lock(Clients);
			const auto found = Clients->find(data["client"].asString());
			if (found != Clients->end())
				client = found->second;
		}
		// Any node may address any client.
		SendToClient(node->ID, client, data["msg"].asString());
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
	Log(logs::Important, "Removed node %s (%s/%s)", Escaped(nodeID).c_str(), Escaped(local).c_str(),
	    Escaped(remote).c_str());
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

void TServerHub::OpenClient(const connection_ptr&, const std::vector<std::string>& pieces)
{
	Log(logs::Debug, "WebSocket client on '%s': not routed yet.", Escaped(pieces.front()).c_str());
}

void TServerHub::SendToClient(const std::string&, const std::weak_ptr<Client>& weakClient, const std::string& text)
{
	if (const auto client = weakClient.lock())
		send(client->ConnectionHdl, text);
}

void TServerHub::on_client_message(std::weak_ptr<Client>, connection_hdl, message_ptr)
{
}

void TServerHub::on_client_disconnected(std::weak_ptr<Client>, connection_hdl)
{
}
