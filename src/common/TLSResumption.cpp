#include "common/TLSResumption.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>

namespace
{
// Sessions carry it and resume only where it matches; without one, a context that asks for client
// certificates refuses every resumption.
const unsigned char SessionIdContext[] = "serverhub";

// The slot of each context that points back to its TLSResumption; -1 when OpenSSL has none left.
int ExDataIndex()
{
	static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
	return index;
}
} // namespace

struct TLSResumption::Key
{
	unsigned char Name[16];
	unsigned char Aes[32];
	unsigned char Hmac[32];
	std::chrono::steady_clock::time_point Created;

	~Key()
	{
		OPENSSL_cleanse(Name, sizeof Name);
		OPENSSL_cleanse(Aes, sizeof Aes);
		OPENSSL_cleanse(Hmac, sizeof Hmac);
	}

	// Null when the random generator fails.
	static std::unique_ptr<Key> Make(std::chrono::steady_clock::time_point now)
	{
		auto key = std::make_unique<Key>();
		if (RAND_bytes(key->Name, sizeof key->Name) != 1 || RAND_bytes(key->Aes, sizeof key->Aes) != 1 ||
		    RAND_bytes(key->Hmac, sizeof key->Hmac) != 1)
		{
			ERR_clear_error();
			return nullptr;
		}
		key->Created = now;
		return key;
	}
};

TLSResumption::TLSResumption(std::chrono::steady_clock::duration rotationInterval, Clock clock)
    : mInterval(rotationInterval), mClock(std::move(clock)), mCurrent(Key::Make(mClock()))
{
	if (!mCurrent)
		throw std::runtime_error("Could not draw a random session ticket key");
}

TLSResumption::~TLSResumption() = default;

std::string TLSResumption::Install(SSL_CTX* ctx)
{
	if (!ctx)
		return "No TLS context";
	std::string errors;
	auto failed = [&errors](const char* step)
	{
		ERR_clear_error();
		errors += (errors.empty() ? "Could not " : "; could not ") + std::string(step);
	};
	if (SSL_CTX_set_session_id_context(ctx, SessionIdContext, sizeof SessionIdContext - 1) != 1)
		failed("set the session ID context");
	SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
	SSL_CTX_sess_set_cache_size(ctx, SessionCacheSize);
	SSL_CTX_set_timeout(ctx, SessionTimeoutSeconds);
	SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
	// Without the link back to this object the callback would refuse every ticket: keep OpenSSL's
	// own keys for this context then (resumption within it only).
	if (ExDataIndex() < 0 || SSL_CTX_set_ex_data(ctx, ExDataIndex(), this) != 1)
		failed("attach the shared session ticket keys");
	else if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TLSResumption::TicketKeyCallback) != 1)
		failed("set the session ticket key callback");
	return errors;
}

void TLSResumption::RotateLocked()
{
	const auto now = mClock();
	auto tooOld = [&](const std::unique_ptr<Key>& key) { return key && now - key->Created >= 2 * mInterval; };
	if (tooOld(mPrevious))
		mPrevious.reset();
	if (tooOld(mCurrent))
		mCurrent.reset();
	if (mCurrent && now - mCurrent->Created < mInterval)
		return;
	// When no key can be drawn, the one we have keeps encrypting until it is too old.
	if (auto fresh = Key::Make(now))
	{
		if (mCurrent)
			mPrevious = std::move(mCurrent);
		mCurrent = std::move(fresh);
	}
}

// Returns 1 (key set), 2 (decrypted with the previous key: issue a new ticket) or 0 (no ticket, or a
// full handshake): never an error, which would fail the handshake instead.
int TLSResumption::TicketKeyCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                                     EVP_MAC_CTX* mac, int bEncrypt)
{
	auto* self = static_cast<TLSResumption*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExDataIndex()));
	if (!self)
		return 0;
	std::lock_guard<std::mutex> lock(self->mMutex);
	self->RotateLocked();
	const Key* key = nullptr;
	bool ok = false;
	if (bEncrypt)
	{
		key = self->mCurrent.get();
		ok = key && RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) == 1 &&
		     EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->Aes, iv) == 1;
		if (ok)
			std::memcpy(keyName, key->Name, sizeof key->Name);
	}
	else
	{
		for (const auto* candidate : {self->mCurrent.get(), self->mPrevious.get()})
			if (candidate && std::memcmp(keyName, candidate->Name, sizeof candidate->Name) == 0)
				key = candidate;
		ok = key && EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->Aes, iv) == 1;
	}
	if (ok)
	{
		char digest[] = "SHA256";
		OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
		                           OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key->Hmac), sizeof key->Hmac),
		                       OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
		                       OSSL_PARAM_construct_end()};
		ok = EVP_MAC_CTX_set_params(mac, params) == 1;
	}
	if (!ok)
	{
		ERR_clear_error();
		return 0;
	}
	return (bEncrypt || key == self->mCurrent.get()) ? 1 : 2;
}
