-- wrk script for the service benchmark: after the run, prints every latency wrk recorded (in µs)
-- with its count, so that runs can be pooled before a percentile is taken.

function done(summary, latency, requests)
  local pairs = {}
  for index = 1, #latency do
    local microseconds, count = latency(index)
    pairs[#pairs + 1] = string.format("%d %d", microseconds, count)
  end
  io.write("latencies: " .. table.concat(pairs, ",") .. "\n")
end
