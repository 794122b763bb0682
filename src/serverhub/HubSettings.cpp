/*
 * Describes the hub's settings once, in the table Keys(), and derives the rest from it: Schema()
 * builds the JSON schema, Defaults() the settings without a configuration and Read() those of a
 * given one. Values that need more than a conversion, such as digests, credentials and the
 * certificate file, have no target in the table and are read by functions of their own. Read()
 * then checks settings that depend on each other and throws SchemaError when they do not fit. The
 * result is handed out as a pointer to const.
 */
#include "serverhub/HubSettings.h"

#include "serverhub/ServerHubUtils.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <variant>
#include <vector>

namespace serverhub
{
namespace
{
namespace fs = std::filesystem;

// Where a key's value goes; a section has none.
using Field = std::variant<std::monostate, uint64_t HubSettings::*, bool HubSettings::*, std::string HubSettings::*>;

// One row of the table. A new number, flag or text needs a member in HubSettings and a row here;
// Schema(), Defaults() and Read() then pick it up.
struct Key
{
	const char* Path;
	// Json::objectValue for a section; the type of the value otherwise.
	Json::ValueType Type;
	const char* Description;
	// Empty too for values with a reader of their own, such as "cert-authority" and
	// "metrics.token"; Assign skips them.
	Field Target;
	// Null: the key is required.
	Json::Value Default;
	// Both limits are inclusive, and only the schema carries them: Assign stores whatever number
	// it is given.
	std::optional<uint64_t> Min = std::nullopt;
	std::optional<uint64_t> Max = std::nullopt;
};

constexpr uint64_t MaxCount = 1000000;
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// The hub's keys. Sections come before their members.
const std::vector<Key>& Keys()
{
	using S = HubSettings;
	using U = Json::UInt64;
	// Type and Target have to fit each other by hand: the schema goes by Type, while Assign
	// chooses its conversion by the member's type.
	static const std::vector<Key> keys = {
	    {"cert-authority",
	     Json::stringValue,
	     "The path to the certificate authority file to use in verification of connecting nodes",
	     {},
	     {}},
	    {"cors", Json::objectValue, "CORS configuration", {}, {}},
	    {"cors.origin", Json::stringValue, "Access-Control-Allow-Origin header", &S::CORSOrigin, "*"},
	    {"cors.headers", Json::stringValue, "Access-Control-Allow-Headers header", &S::CORSHeaders, "*"},
	    {"cors.methods", Json::stringValue, "Access-Control-Allow-Methods header", &S::CORSMethods, "*"},
	    {"cors.max-age", Json::uintValue, "The maximum time a CORS resource may live in browser cache (minutes)",
	     &S::CORSMaxAgeMinutes, 3600},
	    {"http-timeout", Json::uintValue, "Timeout (in milliseconds) of HTTP requests on nodes", &S::HTTPTimeoutMs,
	     5000, 1000, 3600 * 1000},
	    {"handshake-timeout", Json::uintValue,
	     "How long (in milliseconds) a new connection may take for its TLS handshake, and any request for its head "
	     "from its first byte; past it the connection is dropped",
	     &S::HandshakeTimeoutMs, U(5000), 1000, 60 * 1000},
	    {"keep-alive-timeout", Json::uintValue,
	     "How long (in milliseconds) an HTTPS connection may stay idle between requests before the hub closes it; "
	     "also how long a write to a peer may make no progress",
	     &S::KeepAliveTimeoutMs, U(60 * 1000), 1000, 3600 * 1000},
	    {"max-requests-per-connection", Json::uintValue,
	     "How many HTTP requests one connection may carry; the answer to the last closes it",
	     &S::MaxRequestsPerConnection, U(1000), 1, MaxCount},
	    {"max-message-size", Json::uintValue,
	     "The largest WebSocket message a node or a client may send (bytes); a larger one closes the connection "
	     "with 1009",
	     &S::MaxMessageSize, U(20 * MiB), KiB, 256 * MiB},
	    {"max-send-buffer", Json::uintValue,
	     "How much unsent data (bytes) the hub keeps for one node or client; past it the peer is closed with 1008",
	     &S::MaxSendBuffer, U(64 * MiB), KiB, 1024 * MiB},
	    {"max-registrations", Json::uintValue,
	     "How many registrations of nodes that have not linked are kept; past it the oldest is dropped",
	     &S::MaxRegistrations, U(10000), 1, MaxCount},
	    {"max-waiting-ws", Json::uintValue,
	     "How many messages of one WebSocket client may wait for the node's answer; past it the oldest stops "
	     "waiting and its answer is dropped",
	     &S::MaxWaitingWS, U(100), 1, MaxCount},
	    {"max-subnodes", Json::uintValue, "How many subnodes one node may announce; further ones are ignored",
	     &S::MaxSubnodes, U(1000), 1, MaxCount},
	    {"max-body-size", Json::uintValue,
	     "The largest HTTP request body the hub reads (bytes); a request with a larger one is answered 413",
	     &S::MaxBodySize, U(16 * MiB), KiB, 256 * MiB},
	    {"max-pending-requests", Json::uintValue,
	     "How many forwarded HTTP requests may wait for one node's answers; past it a request is answered 503",
	     &S::MaxPendingRequests, U(1000), 1, MaxCount},
	    {"nodes",
	     Json::objectValue,
	     "Credentials of the nodes that link to the hub; off unless entries are given",
	     {},
	     {}},
	    {"nodes.require-credentials",
	     Json::booleanValue,
	     "Only the nodes named in \"entries\" may register and link; others get 401",
	     {},
	     false},
	    {"nodes.max-failures", Json::uintValue,
	     "Failed credential checks one address may make within \"failure-window\"; past them it gets 429 until the "
	     "window ends",
	     &S::MaxFailures, 10, 1, MaxCount},
	    {"nodes.failure-window", Json::uintValue,
	     "Seconds from an address's first failed check in which they are counted", &S::FailureWindowSeconds, 60, 1,
	     86400},
	    {"metrics", Json::objectValue, "Metrics for monitoring; off by default", {}, {}},
	    {"metrics.enabled", Json::booleanValue, "Whether GET /metrics answers (Prometheus text format)",
	     &S::bMetricsEnabled, false},
	    {"metrics.token",
	     Json::stringValue,
	     "sha256$<salt>$<digest> of the bearer token a scraper sends (serverhub-default-config --new-token prints "
	     "one); empty: only loopback addresses may scrape",
	     {},
	     ""},
	    {"metrics.max-node-series", Json::uintValue,
	     "How many nodes get a series of their own (those with the most clients)", &S::MetricsNodeSeries, U(100),
	     std::nullopt, MaxCount},
	    {"status", Json::objectValue, "The live status page; off by default", {}, {}},
	    {"status.enabled", Json::booleanValue, "Whether GET /status shows the live status page", &S::bStatusEnabled,
	     false},
	    {"status.user", Json::stringValue,
	     "User name the page asks for (HTTP Basic); empty: only loopback addresses may see it", &S::StatusUser, ""},
	    {"status.password",
	     Json::stringValue,
	     "sha256$<salt>$<digest> of the password: the token serverhub-default-config --new-token prints, with its "
	     "digest",
	     {},
	     ""},
	};
	return keys;
}

JsonSchema SchemaOf(const Key& key)
{
	// Sections leave first: their Default is null too, and the last argument below would make each
	// of them required.
	if (key.Type == Json::objectValue)
		return JsonSchema(Json::objectValue, key.Description, Json::Value(), false);
	// A null Default makes the key required; "cert-authority" is the one such key in the table.
	JsonSchema schema(key.Type, key.Description, key.Default, key.Default.isNull());
	if (key.Min)
		schema.AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, Json::UInt64(*key.Min)));
	if (key.Max)
		schema.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::UInt64(*key.Max)));
	return schema;
}

// "entries" of "nodes": credentials by node name.
JsonSchema EntriesSchema()
{
	// Node names are free, so they cannot be rows of the table; the child schema describes what
	// stands under a name. Both members default to "", which NodesSection takes out again.
	return JsonSchema(Json::objectValue,
	                  "Credentials by node name: \"token\" (the salted hash that serverhub-default-config --new-token "
	                  "prints) and/or \"subject\" (of the node's client certificate, signed by \"cert-authority\")",
	                  Json::Value(Json::objectValue), false)
	    .SetChildSchema(JsonSchema(
	        {{"token", JsonSchema(Json::stringValue, "sha256$<salt>$<digest> of the node's bearer token", "", false)},
	         {"subject",
	          JsonSchema(Json::stringValue, "Subject of the node's client certificate, as in \"CN=node-a,O=Example\"",
	                     "", false)}},
	        "One node's credentials"));
}

// The member's type picks the conversion; an empty target matches none of the three branches and
// nothing is written.
void Assign(HubSettings& settings, const Field& target, const Json::Value& value)
{
	// field points to the pointer to member held in the variant: the right star fetches it, and .*
	// applies it to settings.
	if (const auto* field = std::get_if<uint64_t HubSettings::*>(&target))
		settings.** field = value.asUInt64();
	else if (const auto* flag = std::get_if<bool HubSettings::*>(&target))
		settings.** flag = value.asBool();
	else if (const auto* text = std::get_if<std::string HubSettings::*>(&target))
		settings.** text = value.asString();
}

// The "nodes" section without the "token" and "subject" the schema filled in as "": absent.
Json::Value NodesSection(const TConfiguration& config)
{
	// Works on a copy, so the configuration keeps its empty strings. An entry given only a subject
	// comes as token "" and subject "CN=node-a"; left in, the empty token would be handed on as if
	// it had been set. A "" written by hand counts as absent too.
	Json::Value nodes = config.GetConfigOptional(JsonPath("nodes"), Json::Value(Json::nullValue));
	if (nodes.isObject() && nodes["entries"].isObject())
		for (const std::string& name : nodes["entries"].getMemberNames())
			for (const char* key : {"token", "subject"})
				if (nodes["entries"][name][key].isString() && nodes["entries"][name][key].asString().empty())
					nodes["entries"][name].removeMember(key);
	return nodes;
}

// A digest from a key of the configuration; none when the text is empty.
std::optional<TokenDigest> DigestOf(const std::string& text, const std::string& error)
{
	if (text.empty())
		return std::nullopt;
	TokenDigest digest;
	TokenDigest::EParseError why = TokenDigest::EParseError::None;
	if (!TokenDigest::Parse(text, digest, why))
		throw SchemaError(VALUE_NOT_VALID, error);
	return digest;
}

void ReadCertAuthority(HubSettings& settings, const TConfiguration& config, const fs::path& file,
                       const logs::LoggingComponent& log)
{
	settings.CertAuthority = config.GetConfig(JsonPath("cert-authority")).asString();
	// A relative path is taken from the configuration file's directory, not the working directory:
	// "ca.pem" in /etc/hub/hub.json means /etc/hub/ca.pem. When the file's own path names no
	// directory, the path stays as it is.
	if (settings.CertAuthority.is_relative() && file.has_parent_path())
		settings.CertAuthority = file.parent_path() / settings.CertAuthority;
	std::error_code ec;
	if (!fs::exists(settings.CertAuthority, ec))
	{
		// A missing file gets only a warning here. The empty path records it, and
		// CheckSubjectsCanBeVerified turns it into an error when the credentials need the file.
		log.Log(logs::Warning, "Could not find certificate authority file at '%s'", settings.CertAuthority.c_str());
		settings.CertAuthority.clear();
	}
}

void ReadAccess(HubSettings& settings, const TConfiguration& config)
{
	try
	{
		settings.Credentials = NodeCredentials(NodesSection(config));
	}
	catch (const std::invalid_argument& e)
	{
		throw SchemaError(VALUE_NOT_VALID, e.what());
	}
	// Checked even when "metrics.enabled" is false, so a malformed token stops the reading; an
	// empty one leaves no digest.
	settings.MetricsToken = DigestOf(config.GetConfigOptional(JsonPath("metrics.token"), "").asString(),
	                                 "Member 'metrics.token' must be sha256$<salt hex>$<digest hex>, as "
	                                 "serverhub-default-config --new-token prints it");
	// Without a user the password is not looked at, not even for its form.
	if (!settings.StatusUser.empty())
	{
		// A user without a password is no way in.
		const std::string password = config.GetConfigOptional(JsonPath("status.password"), "").asString();
		const std::string error = "Member 'status.password' must be sha256$<salt hex>$<digest hex> when "
		                          "'status.user' is set, as serverhub-default-config --new-token prints it";
		// DigestOf takes an empty text for no digest and would let it pass, so it has to be
		// refused before.
		if (password.empty())
			throw SchemaError(VALUE_NOT_VALID, error);
		settings.StatusPassword = DigestOf(password, error);
	}
}

// Client certificates are checked against the CA file: one that cannot be used would refuse every
// certificate, connection after connection.
void CheckSubjectsCanBeVerified(const HubSettings& settings)
{
	if (!settings.Credentials.RequiresSubjects())
		return;
	if (settings.CertAuthority.empty())
		throw SchemaError(VALUE_NOT_VALID, "Member 'nodes.entries' names client certificate subjects, but "
		                                   "'cert-authority' names no file to verify them with");
	STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.CertAuthority.c_str());
	if (names == nullptr)
	{
		// The failed load leaves entries in this thread's OpenSSL error queue, where SSL_get_error
		// after a later SSL call could take them for that call's own.
		ERR_clear_error();
		throw SchemaError(VALUE_NOT_VALID, "Member 'cert-authority': " + settings.CertAuthority.string() +
		                                       " holds no certificate to verify client certificates with");
	}
	// The names were loaded only to see that there are some; the list and its elements belong to
	// the caller, so both are freed.
	sk_X509_NAME_pop_free(names, X509_NAME_free);
}
// A body of "max-body-size" crosses a link packed, in a message a node may be held to the hub's
// own limit for: answers at the body limit would otherwise close the link with 1009.
void CheckMessageFitsBody(const HubSettings& settings)
{
	// The default body limit of 16 MiB (16777216 bytes) needs about 19.17 million bytes packed and
	// 65536 more, which fits the default message limit of 20 MiB (20971520). As "max-message-size"
	// ends at 256 MiB, a body limit above about 224 MiB finds no message size that fits.
	const uint64_t needed = MinMessageSizeFor(settings.MaxBodySize);
	if (settings.MaxMessageSize < needed)
		throw SchemaError(VALUE_NOT_VALID,
		                  "Member 'max-message-size' (" + std::to_string(settings.MaxMessageSize) +
		                      ") is too small for 'max-body-size' (" + std::to_string(settings.MaxBodySize) +
		                      "): a body packed for a node link needs " + std::to_string(needed) +
		                      " bytes (8/7 of it and 64 KiB for the rest of the message); raise 'max-message-size' "
		                      "or lower 'max-body-size'");
}
} // namespace

const JsonSchema& HubSettings::Schema()
{
	// Function-local: constructors of static servers elsewhere may need it.
	static const JsonSchema schema = []
	{
		JsonSchema hub(Json::objectValue, "", Json::Value(), true);
		for (const Key& key : Keys())
			hub.AddMember(JsonPath(key.Path), SchemaOf(key));
		// Added after the loop, as its section "nodes" has to be there first.
		hub.AddMember(JsonPath("nodes.entries"), EntriesSchema());
		return hub;
	}();
	return schema;
}

std::shared_ptr<const HubSettings> HubSettings::Defaults()
{
	// Nothing is checked here, and members without a target in the table keep what HubSettings
	// itself gives them.
	auto settings = std::make_shared<HubSettings>();
	for (const Key& key : Keys())
		Assign(*settings, key.Target, key.Default);
	return settings;
}

std::shared_ptr<const HubSettings> HubSettings::Read(const TConfiguration& config, const fs::path& file,
                                                     const logs::LoggingComponent& log)
{
	// The order matters: ReadAccess looks at StatusUser from the loop, CheckSubjectsCanBeVerified
	// at the credentials and the certificate path, and CheckMessageFitsBody at the two sizes. A
	// throw on the way means that no settings are handed out.
	auto settings = std::make_shared<HubSettings>();
	for (const Key& key : Keys())
		Assign(*settings, key.Target, config.GetConfigOptional(JsonPath(key.Path), key.Default));
	ReadCertAuthority(*settings, config, file, log);
	ReadAccess(*settings, config);
	CheckSubjectsCanBeVerified(*settings);
	CheckMessageFitsBody(*settings);
	return settings;
}
} // namespace serverhub
