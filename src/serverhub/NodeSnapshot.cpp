/*
 * Renders one snapshot of the linked nodes in three forms: a JSON object keyed by node ID, metric
 * gauges, and a JSON array in snapshot order. The functions work only on their arguments and share
 * no state.
 */
#include "serverhub/NodeSnapshot.h"

#include <algorithm>

namespace serverhub
{
Json::Value Listing(const NodeSnapshot& nodes, const std::string* onlyName)
{
	Json::Value result(Json::objectValue);
	for (const NodeView& node : nodes)
	{
		if (onlyName != nullptr && node.Name != *onlyName)
			continue;
		// Keyed by ID, so nodes that share a name keep separate entries, also when onlyName
		// selects them.
		Json::Value& entry = result[node.ID];
		entry["name"] = node.Name;
		entry["ws-clients"] = Json::UInt64(node.Clients);
		// Set to an object up front, so that a node without subnodes shows {} and not a missing
		// member.
		Json::Value& subnodes = entry["subnodes"] = Json::Value(Json::objectValue);
		for (const SubnodeView& subnode : node.Subnodes)
		{
			subnodes[subnode.Key]["name"] = subnode.Name;
			subnodes[subnode.Key]["group"] = subnode.Group;
		}
	}
	return result;
}

void AddNodeGauges(const NodeSnapshot& nodes, HubMetrics::Gauges& gauges)
{
	for (const NodeView& node : nodes)
	{
		// Adds to what gauges already holds: a second call on the same object would count the
		// nodes twice.
		++gauges.NodesLinked;
		gauges.ClientsConnected += node.Clients;
		// Counts of a 3, b 5 and c 3 come out of the sort below as b, a, c.
		gauges.ClientsPerNode.emplace_back(node.Name, node.Clients);
	}
	// The busiest first; equal counts by name, so that the series stay put between scrapes.
	std::sort(gauges.ClientsPerNode.begin(), gauges.ClientsPerNode.end(),
	          [](const auto& a, const auto& b)
	          { return a.second != b.second ? a.second > b.second : a.first < b.first; });
}

Json::Value StatusNodes(const NodeSnapshot& nodes)
{
	Json::Value result(Json::arrayValue);
	for (const NodeView& node : nodes)
	{
		Json::Value entry(Json::objectValue);
		entry["id"] = node.ID;
		entry["name"] = node.Name;
		entry["clients"] = Json::UInt64(node.Clients);
		entry["requests"] = Json::UInt64(node.RequestsForwarded);
		Json::Value subnodes(Json::arrayValue);
		for (const SubnodeView& subnode : node.Subnodes)
		{
			Json::Value item(Json::objectValue);
			item["name"] = subnode.Name;
			item["group"] = subnode.Group;
			subnodes.append(std::move(item));
		}
		entry["subnodes"] = std::move(subnodes);
		result.append(std::move(entry));
	}
	return result;
}
} // namespace serverhub
