#pragma once
// TLS session resumption shared by every context of one server: a fixed session-ID context, a
// bounded server-side session cache and session-ticket keys held here rather than in each context,
// so that a ticket issued under one context resumes under any other (one context per connection
// included), for TLS 1.2 and 1.3 alike.
//
// Ticket keys rotate with the clock, checked at each ticket operation: the current key encrypts;
// after one interval a new key takes over and the previous one still decrypts (its tickets are
// renewed); a key two intervals old is forgotten. Keys are wiped when dropped.
//
// Thread-safe: handshakes on any thread use the keys under one mutex. The object must outlive
// every context it was installed on.

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TLSResumption
{
public:
	// Called inside OpenSSL's handshake: must not throw.
	using Clock = std::function<std::chrono::steady_clock::time_point()>;

	// Sessions per context's cache, and how long a session may be resumed (also the lifetime that
	// tickets advertise), whatever the age of the key that encrypted it.
	static constexpr long SessionCacheSize = 20000;
	static constexpr long SessionTimeoutSeconds = 2 * 60 * 60;

	// Throws std::runtime_error when no random key can be drawn.
	explicit TLSResumption(std::chrono::steady_clock::duration rotationInterval = std::chrono::hours(12),
	                       Clock clock = std::chrono::steady_clock::now);
	TLSResumption(const TLSResumption&) = delete;
	TLSResumption& operator=(const TLSResumption&) = delete;
	~TLSResumption();

	// Never throws; "" when every step applied, else the steps that failed ("; " between them).
	std::string Install(SSL_CTX* ctx);

private:
	struct Key;

	static int TicketKeyCallback(SSL* ssl, unsigned char* keyName, unsigned char* iv, EVP_CIPHER_CTX* cipher,
	                             EVP_MAC_CTX* mac, int bEncrypt);
	// Under mMutex: replaces or forgets keys that have grown too old.
	void RotateLocked();

	const std::chrono::steady_clock::duration mInterval;
	const Clock mClock;
	std::mutex mMutex;
	// The key that encrypts new tickets, and the one before it (decrypts only); null when none.
	std::unique_ptr<Key> mCurrent, mPrevious;
};
