-- optics_doc, an optics and xpath transformation of nested JSON-like data (see optics_doc.py).

local CITIES = {"oslo", "lima", "pune", "kyiv", "riga", "baku", "doha", "rome"}
local STATUSES = {"paid", "open", "void"}

local function next_seed(seed)
  return (seed * 1103515245 + 12345) % 2147483648
end

local function make_shop(n)
  local users = {}
  local seed = 42
  for i = 0, n - 1 do
    seed = next_seed(seed)
    local r = seed // 65536
    local orders = {}
    for j = 0, r % 6 - 1 do
      seed = next_seed(seed)
      local s = seed // 65536
      orders[#orders + 1] = {sku = "sku-" .. i .. "-" .. j, amount = 100 + s % 5000,
                             status = STATUSES[s // 5000 % 3 + 1]}
    end
    users[#users + 1] = {id = i, name = "user" .. i, age = 18 + r // 6 % 70,
                         active = r // 420 % 4 ~= 0,
                         address = {city = CITIES[r // 1680 % 8 + 1], zip = 10000 + r},
                         orders = orders}
  end
  return {shop = "main", users = users}
end

-- A copy of t with key k set to v: the original stays as it was.
local function with(t, k, v)
  local c = {}
  for key, value in pairs(t) do c[key] = value end
  c[k] = v
  return c
end

local function map(list, f)
  local out = {}
  for i, x in ipairs(list) do out[i] = f(x) end
  return out
end

local function find_by_id(node, wanted)
  if type(node) ~= "table" then return nil end
  if node.id == wanted then return node end
  for _, child in pairs(node) do
    local found = find_by_id(child, wanted)
    if found then return found end
  end
  return nil
end

function run(n)
  local original = make_shop(n)
  local users = map(original.users, function(u)
    return with(u, "orders", map(u.orders, function(o)
      return with(o, "amount", o.amount * 9 // 10)
    end))
  end)
  users = map(users, function(u)
    if u.age >= 65 then return with(u, "tier", "senior") end
    return u
  end)
  users = map(users, function(u)
    return with(u, "address", with(u.address, "city", u.address.city:upper()))
  end)
  users = map(users, function(u)
    if not u.active then return u end
    return with(u, "orders", map(u.orders, function(o)
      if o.status == "void" then return with(o, "amount", 0) end
      return o
    end))
  end)
  local shop = with(original, "users", users)

  local active, void, seniors, before = 0, 0, 0, 0
  for _, u in ipairs(shop.users) do
    for _, o in ipairs(u.orders) do
      if u.active then active = active + o.amount end
      if o.status == "void" then void = void + 1 end
    end
    if u.tier == "senior" then seniors = seniors + 1 end
  end
  for _, u in ipairs(original.users) do
    for _, o in ipairs(u.orders) do before = before + o.amount end
  end
  local cities = {}
  for i = 1, 3 do cities[i] = shop.users[i].address.city end
  return {active, void, seniors, cities, find_by_id(shop, n // 2).name, before}
end
