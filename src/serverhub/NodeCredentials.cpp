/*
 * Turns the "nodes" section of the configuration into a map from node name to the token digest,
 * the certificate subject or both that the node is known by, and answers whether a peer may act as
 * a given node. The constructor does all the parsing and throws std::invalid_argument at the first
 * mistake, so an object that exists holds only checked entries. The check methods are const and
 * read that map; a name it does not hold gets the verdict of Unlisted().
 */
#include "serverhub/NodeCredentials.h"

#include <stdexcept>

namespace serverhub
{
namespace
{
// A name as the error texts show it: quoted, control characters escaped.
std::string Quoted(const std::string& text)
{
	return Json::valueToQuotedString(text.c_str());
}

TokenDigest ReadToken(const std::string& name, const Json::Value& token)
{
	// Throws on every call, so what follows a failed check can rely on it: token.asString() below
	// sees only strings.
	const auto fail = [&](const std::string& what)
	{ throw std::invalid_argument("node " + Quoted(name) + ": " + what); };
	if (!token.isString())
		fail("\"token\" must be a string");
	TokenDigest digest;
	TokenDigest::EParseError why = TokenDigest::EParseError::None;
	if (!TokenDigest::Parse(token.asString(), digest, why))
	{
		switch (why)
		{
			case TokenDigest::EParseError::Salt:
				fail("the token's salt is not hexadecimal");
				break;
			case TokenDigest::EParseError::Digest:
				fail("the token's digest is not 64 hexadecimal digits");
				break;
			default:
				fail("\"token\" must be sha256$<salt hex>$<digest hex>");
		}
	}
	return digest;
}
} // namespace

// A null section leaves the map empty. Unknown keys are errors, so a misspelt key cannot pass
// unnoticed as an absent one.
NodeCredentials::NodeCredentials(const Json::Value& nodes)
{
	if (nodes.isNull())
		return;
	if (!nodes.isObject())
		throw std::invalid_argument("\"nodes\" must be an object");
	for (const std::string& key : nodes.getMemberNames())
		if (key != "require-credentials" && key != "entries" && key != "max-failures" && key != "failure-window")
			throw std::invalid_argument("\"nodes\": unknown key " + Quoted(key));
	const Json::Value& require = nodes["require-credentials"];
	if (!require.isNull() && !require.isBool())
		throw std::invalid_argument("\"nodes\": \"require-credentials\" must be true or false");
	// An absent key is null here, which asBool() turns into false.
	bRequire = require.asBool();
	const Json::Value& entries = nodes["entries"];
	if (entries.isNull())
		return;
	if (!entries.isObject())
		throw std::invalid_argument("\"nodes\": \"entries\" must be an object");
	for (const std::string& name : entries.getMemberNames())
	{
		const auto fail = [&](const std::string& what)
		{ throw std::invalid_argument("node " + Quoted(name) + ": " + what); };
		const Json::Value& value = entries[name];
		if (!value.isObject())
			fail("the entry must be an object");
		for (const std::string& key : value.getMemberNames())
			if (key != "token" && key != "subject")
				fail("unknown key " + Quoted(key));
		Entry entry;
		if (value.isMember("token"))
			entry.Token = ReadToken(name, value["token"]);
		if (value.isMember("subject"))
		{
			const Json::Value& subject = value["subject"];
			if (!subject.isString() || subject.asString().empty())
				fail("\"subject\" must be a non-empty string");
			entry.Subject = subject.asString();
			bRequiresSubjects = true;
		}
		// An entry with neither would be refused by both checks, so it is reported while loading
		// instead.
		if (!entry.Token && entry.Subject.empty())
			fail("needs a \"token\" or a \"subject\"");
		mEntries.emplace(name, std::move(entry));
	}
}

NodeCredentials::EVerdict NodeCredentials::CheckToken(const std::string& name, std::string_view bearerToken) const
{
	const auto found = mEntries.find(name);
	const bool bListed = found != mEntries.end();
	const TokenDigest& digest = bListed && found->second.Token ? *found->second.Token : mDummy;
	// Computed whatever the entry: the time taken does not tell which names have one.
	const bool bMatch = digest.Matches(bearerToken);
	if (!bListed)
		return Unlisted();
	// An entry with only a subject was compared with mDummy above, so a match alone must not
	// count.
	return found->second.Token && bMatch ? EVerdict::Allowed : EVerdict::Refused;
}

NodeCredentials::EVerdict NodeCredentials::CheckUnregistered(std::string_view bearerToken) const
{
	// The result is unused: the call does the digest work that CheckToken() does too, so a missing
	// registration is not answered sooner for want of it.
	mDummy.Matches(bearerToken);
	return Unlisted();
}

NodeCredentials::EVerdict NodeCredentials::CheckSubject(const std::string& name,
                                                        const std::string& verifiedSubject) const
{
	const auto found = mEntries.find(name);
	if (found == mEntries.end())
		return Unlisted();
	const std::string& expected = found->second.Subject;
	// An entry without a subject is refused even when verifiedSubject is empty; plain equality
	// would let two empty strings match.
	return !expected.empty() && expected == verifiedSubject ? EVerdict::Allowed : EVerdict::Refused;
}
} // namespace serverhub
