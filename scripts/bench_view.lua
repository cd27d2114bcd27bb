-- wrk script for the service benchmark: every request GETs one of many notes, picked at random, whose
-- IDs are listed one a line in the file named after "--" on wrk's command line.

function init(args)
  prepared = {}
  for id in io.lines(args[1]) do
    prepared[#prepared + 1] = wrk.format("GET", "/api/v1/notes/" .. id)
  end
  assert(#prepared > 0, "no note IDs in " .. args[1])
end

function request()
  return prepared[math.random(#prepared)]
end
