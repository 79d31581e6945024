-- wrk script of mcp_bench.sh: POSTs one JSON-RPC request on the MCP session
-- the shell script opened, with the headers a real client sends. A
-- per-response check would make wrk copy every body into Lua and measure the
-- client instead of the server; the mean answer size printed at the end lets
-- the shell script compare each run against one full answer instead.
wrk.method = "POST"
wrk.body = os.getenv("MCP_BODY")
wrk.headers["Authorization"] = "Bearer " .. os.getenv("MCP_TOKEN")
wrk.headers["Mcp-Session-Id"] = os.getenv("MCP_SESSION")
wrk.headers["MCP-Protocol-Version"] = os.getenv("MCP_VERSION")
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Content-Type"] = "application/json"

function done(summary, latency, requests)
  if summary.requests > 0 then
    io.write(string.format("Bytes per answer: %d\n", math.floor(summary.bytes / summary.requests)))
  end
end
