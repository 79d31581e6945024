-- wrk script of mcp_bench.sh: POSTs one JSON-RPC request on the MCP session
-- the shell script opened, with the headers a real client sends, and counts
-- answers that are not a JSON-RPC result (wrk itself only counts non-2xx,
-- and /mcp answers a failed tool call with 200).
wrk.method = "POST"
wrk.body = os.getenv("MCP_BODY")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("MCP_TOKEN")
wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
wrk.headers["MCP-Protocol-Version"] = os.getenv("MCP_VERSION")
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

bad = 0

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"result"', 1, true) or string.find(body, '"isError":true', 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("bad")
  end
  io.write(string.format("Bad answers: %d\n", total))
end
