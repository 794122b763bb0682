/*
 * Answers small questions about HTTP syntax: whether a text is a token or bearer token, which
 * headers concern framing or a single hop, which phrase belongs to a status code and what number a
 * Content-Length holds. The functions keep no state and read constant tables, so they can be
 * called in any order. Unfit input gives a plain result such as false, 0, "Unknown" or nullopt,
 * not an exception.
 */
#include "common/HTTPRules.h"

#include "common/KelUtils.h"

#include <algorithm>
#include <iterator>

namespace
{
struct HeaderRule
{
	std::string_view Name;
	// A set of bits: one header can be framing and hop-by-hop at once, so test it with & and not
	// with ==.
	unsigned Kind;
};

// The one list of headers that are not the message's own content (RFC 9110 7.6.1, RFC 9112 6).
constexpr HeaderRule HeaderRules[] = {
    {"Content-Length", httprules::Framing},
    {"Transfer-Encoding", httprules::Framing | httprules::HopByHop},
    {"Connection", httprules::Framing | httprules::HopByHop},
    {"Keep-Alive", httprules::HopByHop},
    {"Upgrade", httprules::HopByHop},
    {"TE", httprules::HopByHop},
    {"Trailer", httprules::HopByHop},
};
// Proxy-Connection, Proxy-Authenticate, Proxy-Authorization...: meant for the next hop only.
constexpr std::string_view ProxyPrefix = "Proxy-";

struct Reason
{
	unsigned Code;
	std::string_view Text;
};

// The phrases our peers have always seen; ordered by code.
constexpr Reason Reasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
} // namespace

bool httprules::IsToken(std::string_view text)
{
	// The ranges are compared directly, so the result does not depend on the locale and bytes
	// outside ASCII are refused.
	constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
	return !text.empty() && std::all_of(text.begin(), text.end(),
	                                    [marks](char c)
	                                    {
		                                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		                                           (c >= '0' && c <= '9') || marks.find(c) != std::string_view::npos;
	                                    });
}

bool httprules::IsBearerToken(std::string_view text)
{
	const auto character = [](char c)
	{
		return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
		       c == '_' || c == '~' || c == '+' || c == '/';
	};
	size_t end = 0;
	while (end < text.size() && character(text[end]))
		++end;
	// Padding may stand only at the end and needs a character before it: "ab==" passes with end at
	// 2, while "==" (end 0) and "a=b" fail.
	return end > 0 && text.find_first_not_of('=', end) == std::string_view::npos;
}

unsigned httprules::HeaderKind(std::string_view name)
{
	for (const HeaderRule& rule : HeaderRules)
		if (kelutils::EqualsNoCase(name, rule.Name))
			return rule.Kind;
	// Just the first six characters are compared, so a longer name with this prefix counts
	// whatever follows it.
	if (name.size() >= ProxyPrefix.size() && kelutils::EqualsNoCase(name.substr(0, ProxyPrefix.size()), ProxyPrefix))
		return HopByHop;
	return 0;
}

std::string_view httprules::ReasonPhrase(unsigned code)
{
	// The binary search needs the table in ascending order; an entry out of place could go
	// unfound. For 306 it stops at 307, whose code differs, so the answer is "Unknown".
	const auto found = std::lower_bound(std::begin(Reasons), std::end(Reasons), code,
	                                    [](const Reason& reason, unsigned value) { return reason.Code < value; });
	return found != std::end(Reasons) && found->Code == code ? found->Text : "Unknown";
}

std::optional<uint64_t> httprules::ContentLengthValue(std::string_view text)
{
	// The loop below has no overflow check of its own and relies on this limit: 19 digits fit in
	// 64 bits, 20 may not. Leading zeros count as digits.
	if (text.empty() || text.size() > MaxLengthDigits)
		return std::nullopt;
	uint64_t value = 0;
	for (const char c : text)
	{
		// Signs and spaces are refused too, so "+5" and "5 " give nullopt.
		if (c < '0' || c > '9')
			return std::nullopt;
		value = value * 10 + static_cast<uint64_t>(c - '0');
	}
	return value;
}
