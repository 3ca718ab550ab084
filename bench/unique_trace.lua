-- wrk script: every request carries its own trace, so that every request log line is unique.
-- WRK_DELAY_MS (default 0) spaces each connection's requests, to log at a chosen rate.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("tid", threads)
end

local counter = 0
request = function()
  counter = counter + 1
  local tp = string.format("00-%08x%08x%016x-%08x%08x-01", tid, os.time(), counter, tid, counter)
  return wrk.format(nil, nil, { ["traceparent"] = tp })
end

local pause = tonumber(os.getenv("WRK_DELAY_MS") or "0")
if pause > 0 then
  delay = function() return pause end
end
