#pragma once
// What the pages that show the linked nodes (/list, /metrics, /status.json) need of them, copied in
// one walk over the hub's tables (under their locks, in their order) and rendered after the locks
// are released.

#include "serverhub/HubMetrics.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace serverhub
{
struct SubnodeView
{
	std::string Key;
	std::string Name;
	std::string Group;
};

struct NodeView
{
	std::string ID;
	std::string Name;
	uint64_t Clients = 0;
	// HTTP requests sent to the node so far.
	uint64_t RequestsForwarded = 0;
	// In key order.
	std::vector<SubnodeView> Subnodes;
};

// In node ID order.
using NodeSnapshot = std::vector<NodeView>;

// /list: {node ID: {"name", "ws-clients", "subnodes": {key: {"name", "group"}}}}, only the nodes
// named onlyName when it is not null.
Json::Value Listing(const NodeSnapshot& nodes, const std::string* onlyName);

// /metrics: nodes linked, clients connected, and clients per node name, the busiest first.
void AddNodeGauges(const NodeSnapshot& nodes, HubMetrics::Gauges& gauges);

// /status.json's "nodes": [{"id", "name", "clients", "requests", "subnodes": [{"name", "group"}]}].
Json::Value StatusNodes(const NodeSnapshot& nodes);
} // namespace serverhub
