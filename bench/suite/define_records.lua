-- define_records, Python records handed in with define (see define_records.py).

function run(n, records)
  local groups = {}
  for _, r in ipairs(records) do
    local group = groups[r.dept]
    if not group then
      group = {}
      groups[r.dept] = group
    end
    group[#group + 1] = r
  end
  local summary = {}
  for dept, rs in pairs(groups) do
    local salary, bonus, active, best = 0, 0, 0, nil
    for _, r in ipairs(rs) do
      salary = salary + r.salary
      bonus = bonus + r.bonus
      if r.active then active = active + 1 end
      if best == nil or r.score > best then best = r.score end
    end
    summary[dept] = {#rs, salary, bonus, active, best}
  end
  return summary
end
