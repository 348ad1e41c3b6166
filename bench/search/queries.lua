-- wrk script: the fixed query set of bench/search/queries.txt (path in QUERIES), Russian queries
-- on /search and the others on /en/search, requested in order in a loop.
local paths = {}

local function encode(s)
  return (s:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", string.byte(c)) end))
end

for line in io.lines(os.getenv("QUERIES")) do
  if line ~= "" and line:sub(1, 1) ~= "#" then
    local page = line:find("[\208\209]") and "/search" or "/en/search"
    paths[#paths + 1] = page .. "?q=" .. encode(line)
  end
end

local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
