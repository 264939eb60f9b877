-- The network at a glance: what the wallet server says of itself and of the chain, the
-- coin supply curve by block height, and a footer line on the home page with the height.

NetworkHandler = { static = true, template_path = "templates" }

-- The curve runs from block 0 to HORIZON (further when the chain is past it) in STEPS steps.
local HORIZON = 3000000
local STEPS = 60
-- Where the supply formula changes: the curve shows both sides of the step.
local FORMULA_CHANGE = 1450000

-- The block height of a status map, or nil while the server has not told it.
local function height_of(status)
  local height = tonumber(type(status) == "table" and status.blocks or nil)
  if not height or height < 0 then return nil end
  return math.tointeger(height) or math.floor(height)
end

local function rounded(value)
  return math.floor(value * 100 + 0.5) / 100
end

-- 1234567.891 as "1,234,567.89".
local function grouped(value)
  local text = string.format("%.2f", value)
  local sign, whole, rest = text:match("^(%-?)(%d+)(.*)$")
  whole = whole:reverse():gsub("(%d%d%d)", "%1,"):reverse():gsub("^,", "")
  return sign .. whole .. rest
end

-- Points {x = height, y = supply} from block 0 to the horizon.
local function supply_curve(height)
  local top = HORIZON
  if height and height > top * 0.9 then top = math.ceil(height / 0.9) end
  local step = top // STEPS
  local heights = {}
  for i = 0, STEPS do heights[#heights + 1] = i * step end
  if top > FORMULA_CHANGE then
    heights[#heights + 1] = FORMULA_CHANGE
    heights[#heights + 1] = FORMULA_CHANGE + 1
    table.sort(heights)
  end
  local points = {}
  for i, h in ipairs(heights) do
    points[i] = { x = h, y = rounded(quarvel.height_to_supply(h)) }
  end
  return points
end

function NetworkHandler:get(path)
  if path ~= "" then
    return self:message(_("Error"), _("This page does not exist."), "warning")
  end
  -- the page state is fresh: the wallet asked the server at the start of this request
  local state = self:vars()
  local status = state.server_status or {}
  local height = height_of(status)
  local now = nil
  if height then
    local supply = quarvel.height_to_supply(height)
    now = { height = height, supply = grouped(supply), point = { x = height, y = rounded(supply) } }
  end
  local colors = quarvel.graph_colors()
  self:render("network.html", {
    server = state.server or {},
    status = status,
    now = now,
    chart = {
      curve = supply_curve(height),
      now = quarvel.list(now and { now.point } or {}),
      colors = { curve = colors[3], now = colors[1] },
      labels = { supply = _("Coin supply"), height = _("Block height"), now = _("Now") },
    },
  })
end

-- The home page's footer gets a line with the current block height.
function filter_home(map)
  local handler = map.request_handler
  local height = handler and height_of(handler:vars().server_status)
  if height then
    map.extra.footer = map.extra.footer
      .. '<div class="qv-network-footer" id="qv-network-footer"><span class="material-icons">lan</span> '
      .. quarvel.escape(_("Current block height")) .. ': <strong>' .. height .. '</strong> &middot; '
      .. '<a href="/crystal/network/">' .. quarvel.escape(_("Network")) .. '</a></div>'
  end
  return map
end
