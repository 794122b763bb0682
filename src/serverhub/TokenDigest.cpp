/*
 * Makes random tokens and salted SHA-256 digests of them, and checks a candidate token against
 * such a digest. The text form is sha256$salt$digest, with salt and digest in hex. HashToken
 * writes it and Parse reads it into a TokenDigest. Matches then hashes the candidate with the
 * stored salt and compares the hex texts.
 */
#include "serverhub/TokenDigest.h"

#include "common/Cryptography.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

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
	// EVP_EncodeBlock writes 4 characters for every 3 bytes or part of them, plus a NUL: 32 bytes
	// need 4 * 11 + 1 = 45. The text is 44 long with one '=' at its end, so 43 characters remain
	// without the padding.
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

// The hashed bytes are random and dropped at once, so no caller learns a token for a
// default-constructed object.
TokenDigest::TokenDigest() : mSalt(RandomBytes(kSaltBytes))
{
	mDigestHex = crypto::HashSHA256(RandomBytes(kTokenBytes), mSalt);
}

// On failure out keeps its old value; why is set on every path.
bool TokenDigest::Parse(std::string_view text, TokenDigest& out, EParseError& why)
{
	const size_t first = text.find('$');
	// Without a first '$', first + 1 would wrap to 0, so npos is passed on instead.
	const size_t second = first == std::string_view::npos ? first : text.find('$', first + 1);
	std::string salt, digest;
	const std::string_view digestText = second == std::string_view::npos ? "" : text.substr(second + 1);
	if (second == std::string_view::npos || text.substr(0, first) != kScheme ||
	    digestText.find('$') != std::string_view::npos)
		why = EParseError::Form;
	else if (!FromHex(text.substr(first + 1, second - first - 1), salt))
		why = EParseError::Salt;
	else if (digestText.size() != kDigestHexDigits || !FromHex(digestText, digest))
		why = EParseError::Digest;
	else
	{
		why = EParseError::None;
		out.mSalt = std::move(salt);
		// Encoding the decoded bytes again gives one letter case whatever the text used, as
		// Matches compares character by character.
		out.mDigestHex = crypto::BytesToHex(digest.data(), digest.size());
		return true;
	}
	return false;
}

bool TokenDigest::Matches(std::string_view token) const
{
	const std::string digest = crypto::HashSHA256(token.data(), token.size(), mSalt);
	// The sizes must agree first, because CRYPTO_memcmp reads digest.size() bytes from both sides.
	// Its running time does not depend on where they differ.
	const bool bSame =
	    digest.size() == mDigestHex.size() && CRYPTO_memcmp(digest.data(), mDigestHex.data(), digest.size()) == 0;
	return bSame && !token.empty();
}
} // namespace serverhub
