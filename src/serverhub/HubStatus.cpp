/*
 * Makes the live status page, its Content-Security-Policy and the list of recent errors. The page
 * is fixed text: its script fetches status.json, fills the table from it and asks again two
 * seconds later, so nothing about the nodes is in the HTML itself. The policy allows the inline
 * style and script by the hashes of their text, taken from the same constants as the page.
 * RecentErrors guards its list with a mutex, as adding and reading may overlap.
 */
#include "serverhub/HubStatus.h"

#include "common/KelUtils.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <ctime>

namespace serverhub
{
namespace
{
constexpr size_t MaxPathShown = 256;

// The line break after the opening parenthesis is part of the text and so of its hash.
const char* const Style = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border-bottom: 1px solid #ddd; padding: 4px 10px; text-align: left; vertical-align: top; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
#errors li { font-family: monospace; white-space: pre-wrap; }
.muted { color: #777; }
)css";

// Peers' names reach the page only through textContent.
const char* const Script = R"js(
'use strict';
let last = null;
function cell(row, text, numeric) {
  const td = document.createElement('td');
  td.textContent = text;
  if (numeric) td.className = 'n';
  row.appendChild(td);
  return td;
}
function render(data, now) {
  document.getElementById('summary').textContent =
    'Version ' + data.version + ', up ' + Math.floor(data.uptime) + ' s, ' + data.nodes.length +
    ' node(s) linked, ' + data.clients + ' client(s).';
  const body = document.getElementById('nodes');
  const rows = [];
  for (const node of data.nodes) {
    const row = document.createElement('tr');
    cell(row, node.name);
    const names = node.subnodes.map((s) => s.name + (s.group ? ' (' + s.group + ')' : ''));
    cell(row, names.join(', '));
    cell(row, String(node.clients), true);
    let rate = '';
    if (last && last.requests[node.id] !== undefined && now > last.time)
      rate = ((node.requests - last.requests[node.id]) * 1000 / (now - last.time)).toFixed(1);
    cell(row, rate, true);
    rows.push(row);
  }
  body.replaceChildren(...rows);
  const errors = document.getElementById('errors');
  const items = data.errors.slice().reverse().map((e) => {
    const li = document.createElement('li');
    li.textContent = e.time + '  ' + e.text;
    return li;
  });
  errors.replaceChildren(...items);
  document.getElementById('none').hidden = items.length > 0;
  const requests = {};
  for (const node of data.nodes) requests[node.id] = node.requests;
  last = { time: now, requests };
}
async function poll() {
  try {
    const answer = await fetch('status.json', { cache: 'no-store', credentials: 'same-origin' });
    if (!answer.ok) throw new Error('status.json: ' + answer.status);
    render(await answer.json(), Date.now());
    document.getElementById('state').textContent = 'Updated ' + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById('state').textContent = 'Not updated: ' + e.message;
  }
  setTimeout(poll, 2000);
}
poll();
)js";

std::string Base64(const unsigned char* data, size_t size)
{
	// Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44.
	// EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator and is not in
	// its count.
	std::string out(4 * ((size + 2) / 3), '\0');
	const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
	out.resize(written > 0 ? static_cast<size_t>(written) : 0);
	return out;
}

// The CSP source of an inline element's text: 'sha256-<base64 of its digest>'.
std::string HashSource(const char* text)
{
	unsigned char digest[SHA256_DIGEST_LENGTH];
	SHA256(reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text), digest);
	return "'sha256-" + Base64(digest, sizeof digest) + "'";
}

std::string Iso8601(std::chrono::system_clock::time_point when)
{
	const std::time_t t = std::chrono::system_clock::to_time_t(when);
	// gmtime_r fills the caller's struct, where gmtime would share one between threads. Fractions
	// of a second are dropped.
	std::tm utc{};
	gmtime_r(&t, &utc);
	char text[32];
	std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
	return text;
}
} // namespace

const std::string& StatusPage()
{
	// Style and Script must stand alone inside their tags, without even an added line break: the
	// browser hashes all of the element's text and refuses it when the policy names another hash.
	// The ids here are those the script looks up.
	static const std::string page =
	    std::string("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
	                "<title>Server hub status</title>\n<style>") +
	    Style +
	    "</style>\n</head>\n<body>\n<h1>Server hub</h1>\n<p id=\"summary\"></p>\n"
	    "<table>\n<thead><tr><th>Node</th><th>Subnodes</th><th>Clients</th>"
	    "<th>Requests/s</th></tr></thead>\n<tbody id=\"nodes\"></tbody>\n</table>\n"
	    "<h2>Recent errors</h2>\n<p id=\"none\" class=\"muted\">None.</p>\n"
	    "<ul id=\"errors\"></ul>\n<p id=\"state\" class=\"muted\"></p>\n<script>" +
	    Script + "</script>\n</body>\n</html>\n";
	return page;
}

const std::string& StatusPagePolicy()
{
	// With 'none' as the default, what the page needs is named one by one: its script, its style
	// and, through connect-src, the fetch of status.json from the same origin. An image or a
	// second inline script would need a source of its own here.
	static const std::string policy = "default-src 'none'; script-src " + HashSource(Script) + "; style-src " +
	                                  HashSource(Style) +
	                                  "; connect-src 'self'; base-uri 'none'; form-action 'none'; "
	                                  "frame-ancestors 'none'";
	return policy;
}

void RecentErrors::Add(std::string text)
{
	std::lock_guard<std::mutex> lock(mMutex);
	// Dropping the oldest before adding keeps the list from growing past Capacity.
	if (mErrors.size() == Capacity)
		mErrors.pop_front();
	mErrors.emplace_back(std::chrono::system_clock::now(), std::move(text));
}

Json::Value RecentErrors::ToJson() const
{
	Json::Value errors(Json::arrayValue);
	std::lock_guard<std::mutex> lock(mMutex);
	// Goes from oldest to newest; the page's script reverses the list to show the newest on top.
	for (const auto& [when, text] : mErrors)
	{
		Json::Value error(Json::objectValue);
		error["time"] = Iso8601(when);
		error["text"] = text;
		errors.append(std::move(error));
	}
	return errors;
}

std::string PathForDisplay(std::string_view target)
{
	// Cut at the first '?' or '#', so no query value is shown: "/a?key=1" gives "/a".
	std::string_view path = target.substr(0, target.find_first_of("?#"));
	// The limit counts bytes: a path of 300 gives its first 256 and three dots, 259 in all.
	if (path.size() <= MaxPathShown)
		return std::string(path);
	return std::string(path.substr(0, MaxPathShown)) + "...";
}
} // namespace serverhub
