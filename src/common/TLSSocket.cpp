/*
 * Runs TLS straight on a socket descriptor: Handshake, Read and Write call OpenSSL, which reaches
 * the socket through a custom BIO whose data pointer is the owning object. The BIO callbacks leave
 * the system error and the end of the stream in that object, and Judge joins them with OpenSSL's
 * verdict into one status. Open must succeed first; until then these operations fail. Free
 * releases the SSL with its BIO but leaves the descriptor open.
 */
#include "common/TLSSocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace
{
TLSSocket* Owner(BIO* bio)
{
	return static_cast<TLSSocket*>(BIO_get_data(bio));
}

// Empties the thread's OpenSSL error queue, oldest entry first; an empty result means that nothing
// was queued.
std::string TakeErrors()
{
	std::string text;
	while (const unsigned long code = ERR_get_error())
	{
		char line[256];
		ERR_error_string_n(code, line, sizeof line);
		if (!text.empty())
			text += "; ";
		text += line;
	}
	return text;
}
} // namespace

BIO_METHOD* TLSSocket::Method()
{
	static BIO_METHOD* const method = []
	{
		BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "serverhub socket");
		BIO_meth_set_write(m, &TLSSocket::BioWrite);
		BIO_meth_set_read(m, &TLSSocket::BioRead);
		BIO_meth_set_ctrl(m, &TLSSocket::BioCtrl);
		BIO_meth_set_create(m,
		                    [](BIO* bio)
		                    {
			                    // OpenSSL refuses I/O on a BIO that is not marked initialised.
			                    BIO_set_init(bio, 1);
			                    return 1;
		                    });
		return m;
	}();
	return method;
}

int TLSSocket::BioWrite(BIO* bio, const char* data, int size)
{
	TLSSocket* self = Owner(bio);
	BIO_clear_retry_flags(bio);
	// Without MSG_NOSIGNAL, writing to a connection the peer has closed could end the process with
	// SIGPIPE instead of returning EPIPE.
	const ssize_t sent = ::send(self->mFd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
	if (sent >= 0)
		return static_cast<int>(sent);
	// The retry flag is what makes SSL_get_error answer WANT_WRITE; any other errno is saved at
	// once, as later calls may overwrite it.
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
		BIO_set_retry_write(bio);
	else
		self->mErrno = errno;
	return -1;
}

int TLSSocket::BioRead(BIO* bio, char* data, int size)
{
	TLSSocket* self = Owner(bio);
	BIO_clear_retry_flags(bio);
	const ssize_t got = ::recv(self->mFd, data, static_cast<size_t>(size), 0);
	if (got > 0)
		return static_cast<int>(got);
	if (got == 0)
	{
		self->bEof = true;
		return 0;
	}
	if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
		BIO_set_retry_read(bio);
	else
		self->mErrno = errno;
	return -1;
}

long TLSSocket::BioCtrl(BIO* bio, int cmd, long, void*)
{
	switch (cmd)
	{
		// This BIO buffers nothing, so a flush is already done; the handshake flushes too and
		// would not get on with a 0.
		case BIO_CTRL_FLUSH:
			return 1;
		case BIO_CTRL_EOF:
			// What lets an end without close_notify be a normal end.
			return Owner(bio)->bEof ? 1 : 0;
		default:
			return 0;
	}
}

bool TLSSocket::Open(SSL_CTX* context, int fd, bool bServer)
{
	Free();
	mError.clear();
	bEof = false;
	mErrno = 0;
	mFd = fd;
	ERR_clear_error();
	mSSL = SSL_new(context);
	BIO* bio = mSSL ? BIO_new(Method()) : nullptr;
	if (bio == nullptr)
	{
		mError = "could not create the TLS connection: " + TakeErrors();
		Free();
		return false;
	}
	// The callbacks find the object through this pointer, so it must keep its address while the
	// SSL exists.
	BIO_set_data(bio, this);
	// With the same BIO for both directions the SSL takes over its single reference, and SSL_free
	// releases it.
	SSL_set_bio(mSSL, bio, bio);
	// A refused write may be repeated from another address, as long as the bytes are the same.
	SSL_set_mode(mSSL, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
	SSL_set_options(mSSL, SSL_OP_IGNORE_UNEXPECTED_EOF);
	// Whole records and what follows them in one receive: fewer system calls per message.
	SSL_set_read_ahead(mSSL, 1);
	if (bServer)
		SSL_set_accept_state(mSSL);
	else
		SSL_set_connect_state(mSSL);
	return true;
}

TLSSocket::EStatus TLSSocket::NotOpen()
{
	mError = "no TLS connection";
	return EStatus::Failed;
}

// Must directly follow the failed call on the same thread, because SSL_get_error also looks at the
// thread's error queue.
TLSSocket::EStatus TLSSocket::Judge(int ret)
{
	const int error = SSL_get_error(mSSL, ret);
	switch (error)
	{
		case SSL_ERROR_WANT_READ:
			return EStatus::WantRead;
		case SSL_ERROR_WANT_WRITE:
			return EStatus::WantWrite;
		case SSL_ERROR_ZERO_RETURN:
			return EStatus::Closed;
		case SSL_ERROR_SYSCALL:
			if (mErrno != 0)
			{
				mError = std::strerror(mErrno);
				ERR_clear_error();
				return EStatus::Failed;
			}
			// With no saved errno and no queued error, a seen end of stream counts as a normal
			// close; without one it is a failure.
			mError = TakeErrors();
			if (mError.empty() && bEof)
				return EStatus::Closed;
			if (mError.empty())
				mError = "unexpected end of the stream";
			return EStatus::Failed;
		default:
			mError = TakeErrors();
			if (mError.empty())
				mError = "TLS error " + std::to_string(error);
			return EStatus::Failed;
	}
}

TLSSocket::EStatus TLSSocket::Handshake()
{
	if (mSSL == nullptr)
		return NotOpen();
	ERR_clear_error();
	mErrno = 0;
	mErrno = 0;
	const int ret = SSL_do_handshake(mSSL);
	return ret == 1 ? EStatus::Done : Judge(ret);
}

TLSSocket::Result TLSSocket::Read(char* data, size_t size)
{
	if (mSSL == nullptr)
		return {NotOpen(), 0};
	ERR_clear_error();
	mErrno = 0;
	size_t got = 0;
	const int ret = SSL_read_ex(mSSL, data, size, &got);
	if (ret == 1)
		return {EStatus::Done, got};
	return {Judge(ret), 0};
}

TLSSocket::Result TLSSocket::Write(const char* data, size_t size)
{
	if (mSSL == nullptr)
		return {NotOpen(), 0};
	ERR_clear_error();
	mErrno = 0;
	size_t written = 0;
	// May take only part: of 40000 bytes one call can report 16384, a full record, and the caller
	// goes on from there.
	const int ret = SSL_write_ex(mSSL, data, size, &written);
	if (ret == 1)
		return {EStatus::Done, written};
	return {Judge(ret), 0};
}

void TLSSocket::QuietShutdown()
{
	if (mSSL == nullptr)
		return;
	SSL_set_quiet_shutdown(mSSL, 1);
	ERR_clear_error();
	// With the quiet flag this only marks the SSL as shut down and does not touch the socket, so
	// it cannot block.
	SSL_shutdown(mSSL);
	ERR_clear_error();
}

void TLSSocket::FreeBuffers()
{
	if (mSSL != nullptr)
		SSL_free_buffers(mSSL);
}

void TLSSocket::Free()
{
	if (mSSL == nullptr)
		return;
	SSL_free(mSSL);
	mSSL = nullptr;
}
