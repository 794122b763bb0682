#include "serverhub/NodeCredentials.h"

#include "common/Cryptography.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>
#include <vector>

namespace serverhub
{
namespace
{
constexpr size_t kSaltBytes = 16;
constexpr size_t kTokenBytes = 32;
constexpr size_t kDigestHexDigits = 64;
constexpr std::string_view kScheme = "sha256";

std::string RandomBytes(size_t count)
{
	std::string bytes(count, '\0');
	if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
		throw std::runtime_error("no random bytes to be had");
	return bytes;
}

// A name as the error texts show it: quoted, control characters escaped.
std::string Quoted(const std::string& text)
{
	return Json::valueToQuotedString(text.c_str());
}

int HexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Strict, unlike crypto::HexToBytes: false for an empty or odd text or any other character.
bool FromHex(std::string_view hex, std::string& out)
{
	if (hex.empty() || hex.size() % 2 != 0)
		return false;
	out.clear();
	for (size_t i = 0; i < hex.size(); i += 2)
	{
		const int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
		if (high < 0 || low < 0)
			return false;
		out.push_back(static_cast<char>(high * 16 + low));
	}
	return true;
}

void ReadToken(const std::string& name, const Json::Value& token, std::string& salt, std::string& digestHex)
{
	const auto fail = [&](const std::string& what)
	{ throw std::invalid_argument("node " + Quoted(name) + ": " + what); };
	if (!token.isString())
		fail("\"token\" must be a string");
	const std::string text = token.asString();
	const size_t first = text.find('$');
	const size_t second = first == std::string::npos ? first : text.find('$', first + 1);
	if (second == std::string::npos || text.compare(0, first, kScheme) != 0 || first != kScheme.size() ||
	    text.find('$', second + 1) != std::string::npos)
		fail("\"token\" must be sha256$<salt hex>$<digest hex>");
	if (!FromHex(std::string_view(text).substr(first + 1, second - first - 1), salt))
		fail("the token's salt is not hexadecimal");
	std::string digest;
	const std::string_view digestText = std::string_view(text).substr(second + 1);
	if (digestText.size() != kDigestHexDigits || !FromHex(digestText, digest))
		fail("the token's digest is not 64 hexadecimal digits");
	digestHex = crypto::BytesToHex(digest.data(), digest.size());
}

bool IsTokenCharacter(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
	       c == '_' || c == '~' || c == '+' || c == '/';
}
} // namespace

std::string HashToken(const std::string& token)
{
	const std::string salt = RandomBytes(kSaltBytes);
	const std::string digest = crypto::HashSHA256(token, salt);
	if (digest.empty())
		throw std::runtime_error("SHA-256 is not available");
	return std::string(kScheme) + "$" + crypto::BytesToHex(salt.data(), salt.size()) + "$" + digest;
}

std::string NewToken()
{
	const std::string bytes = RandomBytes(kTokenBytes);
	std::vector<unsigned char> encoded(4 * ((kTokenBytes + 2) / 3) + 1);
	const int length = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
	                                   static_cast<int>(bytes.size()));
	std::string token(encoded.begin(), encoded.begin() + length);
	while (!token.empty() && token.back() == '=')
		token.pop_back();
	for (char& c : token)
		c = c == '+' ? '-' : c == '/' ? '_' : c;
	return token;
}

std::string_view BearerToken(std::string_view header)
{
	constexpr std::string_view scheme = "bearer ";
	if (header.size() <= scheme.size())
		return {};
	for (size_t i = 0; i < scheme.size(); ++i)
		if (static_cast<char>(std::tolower(static_cast<unsigned char>(header[i]))) != scheme[i])
			return {};
	const std::string_view token = header.substr(scheme.size());
	// b64token: token characters, then only "=" padding.
	size_t end = 0;
	while (end < token.size() && IsTokenCharacter(token[end]))
		++end;
	if (end == 0)
		return {};
	for (size_t i = end; i < token.size(); ++i)
		if (token[i] != '=')
			return {};
	return token;
}

NodeCredentials::NodeCredentials(const Json::Value& nodes)
{
	mDummy.Salt = RandomBytes(kSaltBytes);
	mDummy.DigestHex = crypto::HashSHA256(RandomBytes(kTokenBytes), mDummy.Salt);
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
			ReadToken(name, value["token"], entry.Salt, entry.DigestHex);
		if (value.isMember("subject"))
		{
			const Json::Value& subject = value["subject"];
			if (!subject.isString() || subject.asString().empty())
				fail("\"subject\" must be a non-empty string");
			entry.Subject = subject.asString();
			bRequiresSubjects = true;
		}
		if (entry.DigestHex.empty() && entry.Subject.empty())
			fail("needs a \"token\" or a \"subject\"");
		mEntries.emplace(name, std::move(entry));
	}
}

NodeCredentials::EVerdict NodeCredentials::CheckToken(const std::string& name, std::string_view bearerToken) const
{
	const auto found = mEntries.find(name);
	const bool bListed = found != mEntries.end();
	const bool bHasToken = bListed && !found->second.DigestHex.empty();
	const Entry& entry = bHasToken ? found->second : mDummy;
	const std::string digest = crypto::HashSHA256(bearerToken.data(), bearerToken.size(), entry.Salt);
	const bool bMatch = digest.size() == entry.DigestHex.size() &&
	                    CRYPTO_memcmp(digest.data(), entry.DigestHex.data(), digest.size()) == 0;
	if (!bListed)
		return Unlisted();
	return bHasToken && bMatch && !bearerToken.empty() ? EVerdict::Allowed : EVerdict::Refused;
}

NodeCredentials::EVerdict NodeCredentials::CheckSubject(const std::string& name,
                                                        const std::string& verifiedSubject) const
{
	const auto found = mEntries.find(name);
	if (found == mEntries.end())
		return Unlisted();
	const std::string& expected = found->second.Subject;
	return !expected.empty() && expected == verifiedSubject ? EVerdict::Allowed : EVerdict::Refused;
}
} // namespace serverhub
