-- wrk script for the service benchmark: every request POSTs the same create-note body, read
-- from the file named after "--" on wrk's command line.

function init(args)
  local file = assert(io.open(args[1], "rb"))
  local body = file:read("*a")
  file:close()
  prepared = wrk.format("POST", "/api/v1/notes", { ["content-type"] = "application/json" }, body)
end

function request()
  return prepared
end
