-- wrk script of the upload benchmark: every request POSTs the bytes of one file.
--
--   wrk -t2 -c4 -d10s -s bench/upload.lua <url> -- <body file>
-- Prints one JSON line at the end: {"requests", "seconds", "bodyBytes", "ok", "mbps" (MB/s of the
-- bodies of 2xx answers, 1 MB = 10^6 bytes), "statuses": {"<status>": count}, "p50", "p99" (ms),
-- "connectErrors", "readErrors", "writeErrors", "timeouts", "sample" (status and start of the
-- body of the first answer that was not 2xx, empty when all were)}.

local threads = {}

function setup(thread)
	table.insert(threads, thread)
end

function init(args)
	local file = assert(io.open(args[1], "rb"), "cannot open the body file " .. tostring(args[1]))
	wrk.method = "POST"
	wrk.body = file:read("*a")
	file:close()
	wrk.headers["Content-Type"] = "application/octet-stream"
	bodyBytes = #wrk.body
	-- Per thread; the keys are strings so that the table crosses to the main state whole.
	statuses = {}
	sample = ""
end

function response(status, headers, body)
	local key = tostring(status)
	statuses[key] = (statuses[key] or 0) + 1
	if (status < 200 or status > 299) and sample == "" then
		sample = key .. " " .. string.sub(body or "", 1, 200)
	end
end

local function quote(text)
	return '"' .. text:gsub('[%c"\\\128-\255]', function(c)
		return string.format("\\u%04x", string.byte(c))
	end) .. '"'
end

function done(summary, latency, requests)
	local mix, ok, size, first = {}, 0, 0, ""
	for _, thread in ipairs(threads) do
		size = thread:get("bodyBytes") or size
		for key, count in pairs(thread:get("statuses") or {}) do
			mix[key] = (mix[key] or 0) + count
			local status = tonumber(key)
			if status >= 200 and status <= 299 then
				ok = ok + count
			end
		end
		local s = thread:get("sample") or ""
		if first == "" then
			first = s
		end
	end
	local parts = {}
	for key, count in pairs(mix) do
		table.insert(parts, string.format('"%s":%d', key, count))
	end
	table.sort(parts)
	local seconds = summary.duration / 1e6
	local e = summary.errors
	io.write(string.format('{"requests":%d,"seconds":%.3f,"bodyBytes":%d,"ok":%d,"mbps":%.2f,"statuses":{%s},' ..
		'"p50":%.2f,"p99":%.2f,"connectErrors":%d,"readErrors":%d,"writeErrors":%d,"timeouts":%d,"sample":%s}\n',
		summary.requests, seconds, size, ok, ok * size / seconds / 1e6, table.concat(parts, ","),
		latency:percentile(50) / 1000, latency:percentile(99) / 1000, e.connect, e.read, e.write, e.timeout,
		quote(first)))
end
