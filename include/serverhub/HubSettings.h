#pragma once
// The hub's own configuration keys, declared once: each row of the key table gives a key's path,
// type, default, limits and description, and from that table come the schema entries the hub adds
// to its configuration, the reading of a loaded file and the typed fields below.
//
// A loaded configuration becomes one immutable HubSettings; the hub swaps its pointer to it as a
// whole, so that a listener thread that took one sees a consistent set.

#include "common/JsonSchema.h"
#include "common/Logger.h"
#include "common/TConfiguration.h"
#include "serverhub/NodeCredentials.h"
#include "serverhub/TokenDigest.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace serverhub
{
struct HubSettings
{
	// Limits of what a peer may make the hub keep or read; fixed, not configured.
	static constexpr size_t MaxNameLength = 256;
	static constexpr size_t MaxVersionLength = 4096;
	static constexpr size_t MaxRegistrationBody = 1024 * 1024;

	// The configured keys; their defaults and limits are in the key table.
	// "cert-authority", resolved against the configuration's folder; empty when there is no such file.
	std::filesystem::path CertAuthority;
	std::string CORSOrigin;
	std::string CORSHeaders;
	std::string CORSMethods;
	uint64_t CORSMaxAgeMinutes{};
	uint64_t HTTPTimeoutMs{};
	uint64_t HandshakeTimeoutMs{};
	uint64_t KeepAliveTimeoutMs{};
	uint64_t MaxRequestsPerConnection{};
	uint64_t MaxMessageSize{};
	uint64_t MaxSendBuffer{};
	uint64_t MaxRegistrations{};
	uint64_t MaxWaitingWS{};
	uint64_t MaxSubnodes{};
	uint64_t MaxBodySize{};
	uint64_t MaxPendingRequests{};

	// Who may register and link; nobody is checked unless "nodes" names entries.
	NodeCredentials Credentials;
	uint64_t MaxFailures{};
	uint64_t FailureWindowSeconds{};

	// GET /metrics: off unless enabled; then from loopback, or with the token of MetricsToken.
	bool bMetricsEnabled{};
	std::optional<TokenDigest> MetricsToken;
	uint64_t MetricsNodeSeries{};
	// GET /status and /status.json: off unless enabled; then from loopback, or with StatusUser and
	// the password of StatusPassword when a user is set.
	bool bStatusEnabled{};
	std::string StatusUser;
	std::optional<TokenDigest> StatusPassword;

	// The hub's keys, to be merged into the server's schema.
	static const JsonSchema& Schema();
	// Every key at its default: what a hub runs with before a configuration is loaded.
	static std::shared_ptr<const HubSettings> Defaults();
	// Reads a loaded and validated configuration that came from file; what needs the operator's
	// attention is logged as log's lines. Throws SchemaError naming the key whose value cannot be used.
	static std::shared_ptr<const HubSettings> Read(const TConfiguration& config, const std::filesystem::path& file,
	                                               const logs::LoggingComponent& log);
};
} // namespace serverhub
