-- The chain at a glance: what the wallet server says of the chain, the coin supply now and
-- ahead, a fee calculator, alias lookups, and the aliases of the addresses you dealt with
-- lately. The home page gets a line with the block height and the supply.

ChainHandler = { static = true, template_path = "templates" }

-- Heights ahead of the current one for which the page shows the supply.
local AHEAD = { 10000, 100000, 1000000 }
-- How many of the latest transactions the correspondents come from.
local RECENT = 20

-- 1234567.891 as "1,234,567.89".
local function grouped(value, decimals)
  local text = string.format("%." .. decimals .. "f", value)
  local sign, whole, rest = text:match("^(%-?)(%d+)(.*)$")
  whole = whole:reverse():gsub("(%d%d%d)", "%1,"):reverse():gsub("^,", "")
  return sign .. whole .. rest
end

-- The chain as the wallet server sees it, or nil while there is no answer.
local function chain_state()
  local status = quarvel.status()
  local height = tonumber(status.blocks)
  if not height then return nil end
  return {
    height = math.tointeger(height) or height,
    supply = grouped(quarvel.height_to_supply(height), 2),
    difficulty = status.difficulty,
    connections = status.connections,
    consensus = status.consensus_percent,
    protocol = status.protocolversion,
  }
end

local function supply_ahead(height)
  local rows = {}
  for i, ahead in ipairs(AHEAD) do
    rows[i] = { height = height + ahead, supply = grouped(quarvel.height_to_supply(height + ahead), 2) }
  end
  return rows
end

-- The other addresses of the latest transactions with their aliases.
local function correspondents()
  local mine = quarvel.address()
  local seen, addresses = {}, {}
  for i, tx in ipairs(quarvel.latest_transactions(RECENT)) do
    for j, party in ipairs({ tx.address, tx.recipient }) do
      if type(party) == "string" and party ~= mine and not seen[party] and quarvel.valid_address(party) then
        seen[party] = true
        addresses[#addresses + 1] = party
      end
    end
  end
  if #addresses == 0 then return {} end
  local aliases = quarvel.aliases_of(addresses)
  local rows = {}
  for i, address in ipairs(addresses) do
    local alias = aliases[address]
    rows[i] = { address = address, alias = (alias ~= address) and alias or "" }
  end
  return rows
end

local function fee_of(data, operation)
  local ok, fee = pcall(quarvel.fee_for_tx, data, operation)
  if ok then return { fee = fee } end
  return { error = _("The data is not valid text.") }
end

local function alias_state(alias)
  local ok, taken = pcall(quarvel.alias_exists, alias)
  if not ok then return { error = _("The wallet server did not answer.") } end
  -- the node answers "Alias registered" or "Alias free"; an alias the wallet knows is true
  return { taken = taken == true or taken == "Alias registered" }
end

function ChainHandler:get(path)
  if path ~= "" then
    return self:message(_("Error"), _("This page does not exist."), "warning")
  end
  local form = {
    data = self:argument("data", ""),
    operation = self:argument("operation", ""),
    alias = self:argument("alias", ""),
  }
  local vars = { form = form }
  local ok, chain = pcall(chain_state)
  if ok and chain then
    vars.chain = chain
    vars.ahead = supply_ahead(chain.height)
  end
  if self:argument("fee") then vars.fee = fee_of(form.data, form.operation) end
  if form.alias ~= "" then vars.alias = alias_state(form.alias) end
  local found, rows = pcall(correspondents)
  vars.correspondents = found and rows or {}
  self:render("chain.html", vars)
end

-- A line above the home page's content: block height and coin supply.
function filter_home(map)
  local ok, chain = pcall(chain_state)
  if ok and chain then
    map.extra.header = map.extra.header
      .. '<div class="alert alert-light d-flex flex-wrap gap-3 mt-3 mb-0" id="qv-chain-strip">'
      .. '<span><span class="material-icons">insights</span> ' .. quarvel.escape(_("Block")) .. ' '
      .. quarvel.escape(tostring(chain.height)) .. '</span><span>' .. quarvel.escape(_("Supply")) .. ' '
      .. quarvel.escape(chain.supply) .. ' QVL</span><a href="/crystal/chain/">'
      .. quarvel.escape(_("More about the chain")) .. '</a></div>'
  end
  return map
end
