#pragma once
// Salted digests of secrets the hub checks (node tokens, the metrics token, the status password):
// the configuration holds "sha256$<salt hex>$<digest hex>", SHA-256 over a random 16-byte salt
// followed by the secret, never the secret itself.

#include <string>
#include <string_view>

namespace serverhub
{
// A digest of a fresh random salt and token, in the configuration's form.
std::string HashToken(const std::string& token);

// A new token: 32 random bytes, base64url without padding (43 characters).
std::string NewToken();

class TokenDigest
{
public:
	// A digest of a random token, which nothing matches: compared against where no digest is
	// configured, so that the time taken does not tell.
	TokenDigest();
	enum class EParseError
	{
		None,
		Form,   // not sha256$<salt hex>$<digest hex>
		Salt,   // the salt is not hexadecimal
		Digest, // the digest is not 64 hexadecimal digits
	};
	// False, with why, when text is not a digest in the configuration's form.
	static bool Parse(std::string_view text, TokenDigest& out, EParseError& why);

	// Digests token with this salt and compares in constant time. An empty token never matches.
	bool Matches(std::string_view token) const;

private:
	std::string mSalt;      // raw bytes
	std::string mDigestHex; // lower case
};
} // namespace serverhub
