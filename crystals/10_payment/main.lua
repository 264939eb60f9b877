-- Payment requests: a page that makes qvl:// payment URLs and checks them, and a card on
-- the home page that leads there.

PaymentHandler = { static = true, template_path = "templates" }

local function trimmed(value)
  return (value or ""):match("^%s*(.-)%s*$")
end

-- The amount as the payment URL carries it: a plain decimal number, at most 8 decimals.
local function amount_text(value)
  local text = trimmed(value)
  if not text:match("^%d+$") and not text:match("^%d+%.%d+$") then return nil end
  local decimals = text:match("%.(%d+)$")
  if decimals and #decimals > 8 then return nil end
  return text
end

-- The request that the form asks for: {url, fee} or {error}.
local function make_request(recipient, amount, operation, data, version)
  if not quarvel.valid_address(recipient) then
    return { error = _("The recipient is not a valid address.") }
  end
  local amount_value = amount_text(amount)
  if not amount_value then
    return { error = _("The amount must be a number with at most 8 decimals.") }
  end
  local ok, url = pcall(quarvel.create_qvl_url, recipient, amount_value, operation, data, version ~= "2")
  if not ok then return { error = url } end
  local fee_ok, fee = pcall(quarvel.fee_for_tx, data, operation)
  return { url = url, fee = fee_ok and fee or nil }
end

-- What a payment URL asks for: the fields, or {error}.
local function check_url(url)
  local fields = quarvel.read_url(url)
  if fields.Error then return { error = _("This payment URL does not check out.") } end
  fields.valid_recipient = quarvel.valid_address(fields.recipient or "")
  return fields
end

function PaymentHandler:get(path)
  if path ~= "" then
    return self:message(_("Error"), _("This page does not exist."), "warning")
  end
  local form = {
    recipient = trimmed(self:argument("recipient", quarvel.address() or "")),
    amount = trimmed(self:argument("amount", "")),
    operation = trimmed(self:argument("operation", "")),
    data = self:argument("data", ""),
    version = self:argument("version", "1"),
    url = trimmed(self:argument("url", "")),
  }
  local vars = { form = form }
  if self:argument("make") then
    vars.made = make_request(form.recipient, form.amount, form.operation, form.data, form.version)
  end
  if form.url ~= "" then
    vars.checked = check_url(form.url)
  end
  self:render("payment.html", vars)
end

-- The home page gets a card with the current address and a link to the page.
function filter_home(map)
  local address = map.address
  if type(address) ~= "string" or not quarvel.valid_address(address) then return map end
  map.content = map.content
    .. '<div class="card qv-card mt-3" id="qv-payment-card"><div class="card-body d-flex flex-wrap'
    .. ' align-items-center justify-content-between gap-2"><div><div class="fw-medium">'
    .. quarvel.escape(_("Ask for a payment")) .. '</div><div class="small text-muted">'
    .. quarvel.escape(_("Make a payment URL that asks for an amount, and share it.")) .. '</div></div>'
    .. '<a class="btn btn-outline-primary" href="/crystal/payment/">'
    .. quarvel.escape(_("Payment request")) .. '</a></div></div>'
  return map
end
