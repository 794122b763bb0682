#pragma once
// TLS straight on a non-blocking TCP descriptor: OpenSSL reads and writes the socket itself through
// a BIO of ours (send with MSG_NOSIGNAL, so that a peer's reset is an error and never a signal), and
// the caller waits for the readiness each call asks for. No buffers sit between OpenSSL and the
// socket; OpenSSL's own record buffers can be handed back while the connection is idle.
//
// Not thread-safe: one caller at a time (a connection's strand). A write that asked for a wait is
// retried with the same bytes, from any address (moving-buffer mode); a write may take fewer bytes
// than offered (partial-write mode).

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

class TLSSocket
{
public:
	enum class EStatus
	{
		Done,
		// Call again once the socket is readable / writable.
		WantRead,
		WantWrite,
		// The peer ended the stream: close_notify, or an end of the TCP stream without one.
		Closed,
		Failed
	};
	struct Result
	{
		EStatus Status;
		size_t Bytes = 0;
	};

	TLSSocket() = default;
	~TLSSocket() { Free(); }
	TLSSocket(const TLSSocket&) = delete;
	TLSSocket& operator=(const TLSSocket&) = delete;

	// A new TLS connection over fd, which stays the caller's (never closed here). False when OpenSSL
	// could not make one (Error says why).
	bool Open(SSL_CTX* context, int fd, bool bServer);
	bool IsOpen() const { return mSSL != nullptr; }
	SSL* Native() const { return mSSL; }

	EStatus Handshake();
	Result Read(char* data, size_t size);
	Result Write(const char* data, size_t size);
	// Sends nothing: the session stays resumable without waiting for the peer's close_notify.
	void QuietShutdown();
	// Hands OpenSSL's record buffers back when none holds pending data; they return with the next
	// read or write.
	void FreeBuffers();
	// Frees the SSL (the descriptor stays open).
	void Free();

	// What the last Failed was.
	const std::string& Error() const { return mError; }

private:
	static int BioWrite(BIO* bio, const char* data, int size);
	static int BioRead(BIO* bio, char* data, int size);
	static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);
	static BIO_METHOD* Method();
	EStatus Judge(int ret);
	EStatus NotOpen();

	SSL* mSSL = nullptr;
	int mFd = -1;
	// The peer's end of the TCP stream was read.
	bool bEof = false;
	// errno of the socket call that failed.
	int mErrno = 0;
	std::string mError;
};
