-- textbuild, text building (see textbuild.py).

local CUSTOMERS = {"acme", "globex", "initech", "umbrella", "hooli", "vandelay",
                   "stark", "wayne", "tyrell", "wonka", "cyberdyne", "soylent"}
local ITEMS = {"bolt", "nut", "gear", "spring", "valve", "pipe", "lever"}

local function money(cents)
  return string.format("%d.%02d", cents // 100, cents % 100)
end

function run(n)
  local lines = {"<table>"}
  local log = {}
  local totals = {}
  local seed = 42
  for i = 0, n - 1 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    local r = seed // 65536
    seed = (seed * 1103515245 + 12345) % 2147483648
    local customer = CUSTOMERS[r % 12 + 1]
    local item = ITEMS[r // 12 % 7 + 1]
    local qty = 1 + r // 84 % 9
    local amount = qty * (199 + seed // 65536 % 9800)
    lines[#lines + 1] = "<tr><td>" .. i .. "</td><td>" .. customer .. "</td><td>" .. item ..
      "</td><td>" .. qty .. "</td><td>" .. money(amount) .. "</td></tr>"
    log[#log + 1] = string.format("order %d for %s: %d x %s", i, customer, qty, item)
    totals[customer] = (totals[customer] or 0) + amount
  end
  lines[#lines + 1] = "</table>"
  table.move(log, 1, #log, #lines + 1, lines)
  for _, c in ipairs(CUSTOMERS) do
    lines[#lines + 1] = string.format("%s: %s", c, money(totals[c] or 0))
  end
  return table.concat(lines, "\n") .. "\n"
end
