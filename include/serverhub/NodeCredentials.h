#pragma once
// Who may register and link as a node. Off unless configured: a hub without a "nodes" section lets
// any name register and link, as it always did.
//
// The "nodes" section of the hub's configuration:
//   {
//     "require-credentials": false,           // true: a name without an entry is refused
//     "max-failures": 10, "failure-window": 60 // the hub's limit on failed checks (not used here)
//     "entries": {
//       "<node name>": {
//         "token": "sha256$<salt hex>$<digest hex>",  // HashToken of the node's token
//         "subject": "CN=..."                         // the verified client certificate's subject
//       }
//     }
//   }
// An entry has a token, a subject or both. The configuration holds only salted digests of tokens,
// never a token itself.

#include "serverhub/TokenDigest.h"

#include <json/json.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace serverhub
{
class NodeCredentials
{
public:
	enum class EVerdict
	{
		Allowed,
		Refused
	};

	// No entries: everyone is allowed.
	NodeCredentials() = default;
	// From the "nodes" section (null: none). Throws std::invalid_argument naming the node and what is
	// wrong with its entry, or the key of the section that is wrong.
	explicit NodeCredentials(const Json::Value& nodes);

	// Whether anything is checked at all: some entry exists or names without one are refused.
	bool Enabled() const { return bRequire || !mEntries.empty(); }
	// Whether the hub has to ask for client certificates.
	bool RequiresSubjects() const { return bRequiresSubjects; }

	// A bearer token (empty when none came) for a node name. A name with an entry needs its token (an
	// entry without one refuses every token); a name without one is refused only when credentials
	// are required. A digest is computed and compared in every case, so the time taken does not
	// tell which names have entries.
	EVerdict CheckToken(const std::string& name, std::string_view bearerToken) const;
	// The same for a peer that names no registered node: treated as a name without an entry.
	EVerdict CheckUnregistered(std::string_view bearerToken) const;

	// The subject of a client certificate that passed verification (empty when none did), in the
	// form the configuration writes it. A name with an entry needs that entry's subject.
	EVerdict CheckSubject(const std::string& name, const std::string& verifiedSubject) const;

private:
	struct Entry
	{
		std::optional<TokenDigest> Token;
		std::string Subject; // empty: no subject configured
	};

	EVerdict Unlisted() const { return bRequire ? EVerdict::Refused : EVerdict::Allowed; }

	bool bRequire = false;
	bool bRequiresSubjects = false;
	std::map<std::string, Entry> mEntries;
	TokenDigest mDummy; // compared against for names without a token
};
} // namespace serverhub
