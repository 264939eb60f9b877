-- Aliases: names registered on chain for addresses. The page looks up whether an alias is
-- taken, shows the aliases of the wallet's addresses, and registers a free alias for the
-- current address: a transaction to that address itself, of amount 0, whose data is
-- "alias=" followed by the name. The wallet's send pop-up confirms and signs it.

AliasHandler = { static = true, template_path = "templates" }

local PREFIX = "alias="
-- The longest alias the page registers, in characters (every character adds to the fee).
local MAX_LENGTH = 100

local function trimmed(value)
  return (value or ""):match("^%s*(.-)%s*$")
end

-- Why an alias cannot be registered, or nil when it can be asked for.
local function refusal(alias)
  local length = utf8.len(alias)
  if not length then return _("The alias is not valid text.") end
  if length > MAX_LENGTH then return _("The alias is too long.") end
  if alias:find("[%c]") then return _("The alias cannot hold control characters.") end
  return nil
end

-- What the node says of an alias: {taken}, with the registration's data and fee when free.
local function lookup(alias)
  local reason = refusal(alias)
  if reason then return { error = reason } end
  local ok, answer = pcall(quarvel.alias_exists, alias)
  if not ok then
    quarvel.log("warning", "alias lookup failed: " .. tostring(answer))
    return { error = _("The wallet server did not answer.") }
  end
  -- true when the wallet knows the alias already, else the node's answer
  local taken = answer == true or answer == "Alias registered"
  local result = { taken = taken }
  if not taken then
    result.data = PREFIX .. alias
    result.fee = quarvel.fee_for_tx(result.data, "")
  end
  return result
end

-- The wallet's addresses, each with its alias ("" when it has none).
local function my_aliases()
  local rows, addresses = {}, {}
  local current = quarvel.address()
  for i, record in ipairs(quarvel.addresses()) do
    addresses[i] = record.address
    rows[i] = { address = record.address, label = record.label, current = record.address == current, alias = "" }
  end
  if #addresses == 0 then return { rows = rows } end
  local ok, aliases = pcall(quarvel.aliases_of, addresses)
  if not ok then
    return { rows = rows, error = _("The wallet server did not answer.") }
  end
  for _i, row in ipairs(rows) do
    local alias = aliases[row.address]
    -- the node may give an address without an alias back as itself
    if type(alias) == "string" and alias ~= row.address then row.alias = alias end
  end
  return { rows = rows }
end

function AliasHandler:get(path)
  if path ~= "" then
    return self:message(_("Error"), _("This page does not exist."), "warning")
  end
  local alias = trimmed(self:argument("alias", ""))
  local vars = { alias = alias, address = quarvel.address(), mine = my_aliases() }
  if alias ~= "" then vars.lookup = lookup(alias) end
  self:render("alias.html", vars)
end
