/*
 * Carries one HTTP request and its answer between a TLS session and the code that handles the
 * request. The constructor flattens the parsed fields into a list with one entry per name, which
 * Header() searches. Respond() queues the filling of the answer on the strand and then hands the
 * exchange back to the session. ConnectionEnded() closes the exchange instead: it sets bSent,
 * after which queued answers do nothing.
 */
#include "common/HTTPExchange.h"

#include "TLSSession.h"
#include "common/KelUtils.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>

HTTPExchange::HTTPExchange(std::weak_ptr<wsdetail::TLSSession> session, Strand strand, Request request,
                           std::string remote, PeerIdentity peer)
    : mSession(std::move(session)), mStrand(std::move(strand)), mRequest(std::move(request)),
      mRemote(std::move(remote)), mPeer(std::move(peer))
{
	// A chunked body arrives decoded: it is shown as a body of known length.
	const bool bDecoded = mRequest.chunked();
	for (const auto& field : mRequest)
	{
		const std::string_view name(field.name_string().data(), field.name_string().size());
		if (bDecoded &&
		    (kelutils::EqualsNoCase(name, "Transfer-Encoding") || kelutils::EqualsNoCase(name, "Content-Length")))
			continue;
		const std::string_view value(field.value().data(), field.value().size());
		// A repeated field is joined to the first one, whose spelling is kept: "Accept: a"
		// followed by "accept: b" gives one entry "Accept" with "a, b".
		const auto same =
		    std::find_if(mHeaders.begin(), mHeaders.end(),
		                 [name](const auto& header) { return kelutils::EqualsNoCase(header.first, name); });
		if (same == mHeaders.end())
			mHeaders.emplace_back(std::string(name), std::string(value));
		else
		{
			same->second += ", ";
			same->second += value;
		}
	}
	if (bDecoded)
		mHeaders.emplace_back("Content-Length", std::to_string(mRequest.body().size()));
}

std::string_view HTTPExchange::Header(std::string_view name) const
{
	for (const auto& [header, value] : mHeaders)
		if (kelutils::EqualsNoCase(header, name))
			return value;
	return {};
}

std::string_view HTTPExchange::Method() const
{
	const auto method = mRequest.method_string();
	return {method.data(), method.size()};
}

std::string_view HTTPExchange::Target() const
{
	const auto target = mRequest.target();
	return {target.data(), target.size()};
}

void HTTPExchange::SetStatus(unsigned code, std::string reason)
{
	mStatus = code;
	mReason = std::move(reason);
}

void HTTPExchange::AppendHeader(std::string name, std::string value)
{
	mAnswerHeaders.emplace_back(std::move(name), std::move(value));
}

bool HTTPExchange::Respond(std::function<void(HTTPExchange&)> fill)
{
	if (mSession.expired())
		return false;
	// The lambda holds a shared_ptr to the exchange, so the exchange lives until the work has run.
	// A result of true means that the work was queued, not that an answer went out.
	boost::asio::post(mStrand,
	                  [self = shared_from_this(), fill = std::move(fill)]
	                  {
		                  const auto session = self->mSession.lock();
		                  // The session may have ended, or another answer may have come first,
		                  // while this work waited on the strand.
		                  if (!session || self->bSent || self->bReady)
			                  return;
		                  try
		                  {
			                  if (fill)
				                  fill(*self);
		                  }
		                  catch (...)
		                  {
			                  // An exception from fill stays inside the strand, and the client
			                  // still gets an answer.
			                  self->SetStatus(500);
			                  self->SetBody({});
		                  }
		                  session->AnswerReady(self);
	                  });
	return true;
}

void HTTPExchange::ConnectionEnded()
{
	if (bSent)
		return;
	// Set before the handler runs, so a call from inside the handler returns at once.
	bSent = true;
	if (auto handler = std::move(mCloseHandler))
	{
		try
		{
			handler();
		}
		catch (...)
		{
			// The connection is gone either way; the handler's owner logs its own failures.
		}
	}
}
