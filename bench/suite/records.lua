-- records, maps as records (see records.py).

local CITIES = {"Oslo", "Lima", "Pune", "Kyiv", "Riga", "Baku", "Doha", "Rome"}
local DEPTS = {"eng", "ops", "sales", "support", "legal"}

local function make_records(n)
  local records = {}
  local seed = 42
  for i = 0, n - 1 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    local r = seed // 65536
    seed = (seed * 1103515245 + 12345) % 2147483648
    records[#records + 1] = {
      id = i,
      name = "user" .. i,
      city = CITIES[r % 8 + 1],
      dept = DEPTS[r // 8 % 5 + 1],
      age = 20 + r // 40 % 45,
      salary = 30000 + seed // 32768,
    }
  end
  return records
end

local function count_by(records, key, keep)
  local counts = {}
  for _, r in ipairs(records) do
    if keep == nil or r[keep] then
      counts[r[key]] = (counts[r[key]] or 0) + 1
    end
  end
  return counts
end

function run(n)
  local records = make_records(n)
  for _, r in ipairs(records) do
    if r.dept == "ops" then r.salary = r.salary * 11 // 10 end
    r.band = r.age // 10 * 10
    r.senior = r.age >= 50
  end

  local by_city = {}
  for _, r in ipairs(records) do
    local group = by_city[r.city]
    if not group then
      group = {}
      by_city[r.city] = group
    end
    group[#group + 1] = r
  end
  local cities = {}
  for city, rs in pairs(by_city) do
    local total, oldest = 0, 0
    for _, r in ipairs(rs) do
      total = total + r.salary
      oldest = math.max(oldest, r.age)
    end
    cities[city] = {#rs, total, oldest}
  end

  local sorted = table.move(records, 1, #records, 1, {})
  table.sort(sorted, function(a, b)
    if a.salary ~= b.salary then return a.salary > b.salary end
    return a.id < b.id
  end)
  local top = {}
  for i = 1, 10 do top[i] = sorted[i].id end

  return {cities, count_by(records, "band"), count_by(records, "dept", "senior"), top}
end
